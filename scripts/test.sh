#!/usr/bin/env bash
# Installs what is missing, builds the project twice (normal, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test with CTest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${KQ_JOBS:-16}"
bash scripts/setup.sh --browser-tests

echo "== normal build" >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
echo "== sanitizer build" >&2
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKQ_SANITIZE=ON -DKQ_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
echo "== tests (normal build)" >&2
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 300
echo "== tests (sanitizer build)" >&2
ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 600
# A clang build of the fuzz targets: each replays its seeds, then fuzzes for
# a short bounded time (KQ_FUZZ_SECONDS, default 30), several side by side.
echo "== fuzzing (clang)" >&2
KQ_JOBS="$jobs" bash scripts/fuzz.sh
