#!/bin/bash
# `kq-qa --multi N` on a three-step spec against the stand-in kernel, next to
# two ways of running the same spec through N separate kq-qa processes at
# once: GNU parallel with -j N, and xargs -P N (the lighter of the two: no
# per-job bookkeeping). N = 1, 16, 64, 256 (NS to change). The three commands
# take turns round by round; each figure is the median wall time of RUNS runs
# (default 7), and each ratio is the peer's time over kq-qa --multi's.
#   bench/qa_stress/run.sh [BUILD_DIR]   (default: build)
# On a shared machine, pin it: taskset -c 0-7 bench/qa_stress/run.sh build
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
qa="$build/bin/kq-qa"
[ -x "$qa" ] && [ -x "$build/testbin/kq-kernel" ] || { echo "build kq-qa and kq-kernel-standin first" >&2; exit 1; }
command -v parallel > /dev/null || { echo "GNU parallel not found (Debian package parallel)" >&2; exit 1; }
runs=${RUNS:-7}
ns=${NS:-"1 16 64 256"}
tmp=$(mktemp -d /tmp/kq_qa_stress_bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export PATH="$build/testbin:$PATH"

cat > "$tmp/game.wasm" <<'GAME'
# kq-kernel script
open You stand before a door.
reply open => The door creaks open.
reply north => A dragon sleeps here.
reply sneak => You sneak past. You win!
GAME
cat > "$tmp/spec.toml" <<TOML
[spec]
name = "door"
game = "$tmp/game.wasm"

[[steps]]
input = "open"
expect_output_contains = "creaks"

[[steps]]
input = "north"
expect_output_contains = "dragon"

[[steps]]
input = "sneak"
expect_output_contains = "you win"

[win]
condition = "output_contains"
output_contains = "you win"
TOML

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
multi() { "$qa" --multi "$1" "$tmp/spec.toml" > "$tmp/multi.out" 2> /dev/null; }
with_parallel() { seq "$1" | parallel --will-cite -j "$1" -N0 "$qa" "$tmp/spec.toml" > /dev/null 2>&1; }
# One kq-qa per input line, N at a time; "{}" is not used, so each runs the spec alone.
with_xargs() { seq "$1" | xargs -P "$1" -I{} "$qa" "$tmp/spec.toml" > /dev/null 2>&1; }

# All three must pass before anything is timed.
multi 4 && grep -q '^\[STABLE\] door' "$tmp/multi.out" || { cat "$tmp/multi.out"; echo "kq-qa --multi did not pass" >&2; exit 1; }
with_parallel 2 || { echo "kq-qa under parallel did not pass" >&2; exit 1; }
with_xargs 2 || { echo "kq-qa under xargs did not pass" >&2; exit 1; }

printf 'cores: %s; load average before: %s; median of %d runs each\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$runs"
printf '%6s %16s %16s %8s %16s %8s\n' "N" "kq-qa --multi ms" "parallel -j N ms" "ratio" "xargs -P N ms" "ratio"
for n in $ns; do
    : > "$tmp/m"; : > "$tmp/p"; : > "$tmp/x"
    for _ in $(seq "$runs"); do
        start=$(now); multi "$n" || true; echo $(( ($(now) - start) / 1000 )) >> "$tmp/m"
        start=$(now); with_parallel "$n" || true; echo $(( ($(now) - start) / 1000 )) >> "$tmp/p"
        start=$(now); with_xargs "$n" || true; echo $(( ($(now) - start) / 1000 )) >> "$tmp/x"
    done
    m=$(median < "$tmp/m"); p=$(median < "$tmp/p"); x=$(median < "$tmp/x")
    awk -v n="$n" -v m="$m" -v p="$p" -v x="$x" \
        'BEGIN { printf "%6d %16.1f %16.1f %7.1fx %16.1f %7.1fx\n", n, m / 1000, p / 1000, p / m, x / 1000, x / m }'
    printf '       load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
done
printf 'load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
