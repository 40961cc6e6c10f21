#!/usr/bin/env bash
# Builds every libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, coverage hooks in all the code under test),
# replays each target's seed corpus, then fuzzes each target for a bounded
# time, several targets side by side. Targets are taken from the build's
# fuzz-targets.tsv, so a new fuzz/<name>_fuzz.cpp needs nothing here.
#
#   KQ_FUZZ_SECONDS  fuzzing time per target (default 30; 0 replays only)
#   KQ_JOBS          build jobs and targets run at once (default 16)
# A fault leaves its input in build-fuzz/artifacts/ and fails the script.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${KQ_JOBS:-16}"
seconds="${KQ_FUZZ_SECONDS:-30}"
build="${KQ_FUZZ_BUILD_DIR:-build-fuzz}"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "== fuzz build (clang)" >&2
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKQ_FUZZ=ON \
  -DKQ_BUILD_BENCH=OFF -DKQ_ONLY_TOOLS=none "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$jobs" --target fuzzers

list="$build/fuzz-targets.tsv"
[[ -s "$list" ]] || { echo "no fuzz targets in $list" >&2; exit 1; }
mkdir -p "$build/artifacts" "$build/corpus" "$build/logs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One target: replay every seed, then fuzz from the seeds and what earlier
# runs found (kept in $build/corpus/<name>/, never in the source tree).
run_target() {
  local name="$1" program="$2" seeds="$3"
  local log="$build/logs/$name.log" work="$build/corpus/$name"
  mkdir -p "$work"
  local common=(-rss_limit_mb=2048 -timeout=25 -artifact_prefix="$build/artifacts/$name-" -print_final_stats=1)
  if ! "$program" "${common[@]}" -runs=0 "$seeds" >"$log" 2>&1; then
    echo "FAIL $name: replaying $seeds (see $log)" >&2
    tail -n 30 "$log" >&2
    return 1
  fi
  if (( seconds > 0 )); then
    if ! "$program" "${common[@]}" -max_total_time="$seconds" "$work" "$seeds" >>"$log" 2>&1; then
      echo "FAIL $name: fuzzing found a fault (see $log and $build/artifacts/)" >&2
      tail -n 40 "$log" >&2
      return 1
    fi
  fi
  local execs
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || true)"
  echo "ok   $name (${execs:-0} inputs run in ${seconds} s)" >&2
}

count="$(wc -l <"$list")"
echo "== fuzzing $count targets, ${seconds} s each, $jobs at a time" >&2
rm -f "$build"/logs/*.failed
while IFS=$'\t' read -r name program seeds; do
  [[ -n "$name" ]] || continue
  # Keep at most $jobs targets running.
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done
  ( run_target "$name" "$program" "$seeds" || touch "$build/logs/$name.failed" ) &
done <"$list"
wait
if compgen -G "$build/logs/*.failed" >/dev/null; then
  echo "== fuzzing found faults in: $(cd "$build/logs" && ls -- *.failed | sed 's/\.failed$//' | tr '\n' ' ')" >&2
  exit 1
fi
echo "== fuzzing: no faults" >&2
