#!/bin/bash
# Scanner throughput next to wasm-objdump -x on the same generated module.
#   bench/wasm_scan/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build=${1:-build}
bench="$build/bench/kq_wasm_scan_bench"
[ -x "$bench" ] || { echo "build the kq_wasm_scan_bench target first ($bench)" >&2; exit 1; }
runs=10
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
module="$tmp/plugin.wasm"

"$bench" --write-module "$module"
size=$(stat -c %s "$module")
echo
"$bench" --benchmark_min_time=0.5 --benchmark_counters_tabular=true
echo
echo "Same file, best of $runs runs each:"
"$bench" --time-file "$module" "$runs"
if command -v wasm-objdump > /dev/null; then
    best=""
    for _ in $(seq "$runs"); do
        start=$(date +%s%N)
        wasm-objdump -x "$module" > /dev/null
        end=$(date +%s%N)
        ns=$((end - start))
        if [ -z "$best" ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
    done
    awk -v ns="$best" -v size="$size" -v runs="$runs" \
        'BEGIN { printf "%-28s best of %d: %9.3f ms  %9.1f MB/s\n", "wasm-objdump -x", runs, ns / 1e6, size / 1e6 / (ns / 1e9) }'
else
    echo "wasm-objdump not found (Debian package wabt)"
fi
