#!/bin/bash
# kq-qa playing one scripted step whose expected text comes at the end of
# about 30 MB of game output (mostly ASCII, one line in eight with accented,
# Greek or Cyrillic letters), against `grep -ci` over the same bytes: from the
# file, and from the same stand-in kernel's pipe. Best of a few runs each.
#   bench/qa_match/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
qa="$build/bin/kq-qa"
kernel="$build/testbin/kq-kernel"
[ -x "$qa" ] && [ -x "$kernel" ] || { echo "build kq-qa and kq-kernel-standin first" >&2; exit 1; }
runs=${RUNS:-5}
mb=${MB:-30}
tmp=$(mktemp -d /tmp/kq_qa_match_bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

python3 - "$tmp/output.txt" "$mb" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
words = ["The", "Goblin", "SWINGS", "its", "club", "at", "you", "and", "MISSES", "torch", "flickers",
         "North", "door", "is", "LOCKED", "gold", "coins", "glitter"]
extra = ["Ärger über Öl", "ΟΔΟΣ ΤΕΛΟΣ", "Дверь заперта", "Café Déjà Vu"]
out, size, n = [], 0, 0
while size < mb * 1_000_000:
    line = f"Turn {n}: " + " ".join(words[(n + i) % len(words)] for i in range(9))
    if n % 8 == 0:
        line += " - " + extra[n // 8 % len(extra)]
    line += "\n"
    out.append(line)
    size += len(line.encode())
    n += 1
out.append("You Have Escaped The Dungeon!\n")
open(path, "w", encoding="utf-8").write("".join(out))
PY
printf '# kq-kernel script\nfile %s\n' "$tmp/output.txt" > "$tmp/game.wasm"
cat > "$tmp/spec.toml" <<TOML
[spec]
name = "escape"
game = "$tmp/game.wasm"

[[steps]]
expect_output_contains = "you have escaped the dungeon"

[win]
condition = "output_contains"
output_contains = "ESCAPED THE DUNGEON"
TOML
bytes=$(stat -c %s "$tmp/output.txt")

now() { date +%s%N; }
# best <command...>: the best wall time of $runs runs, in nanoseconds.
best() {
    local b="" ns start
    for _ in $(seq "$runs"); do
        start=$(now)
        "$@" > /dev/null
        ns=$(( $(now) - start ))
        if [ -z "$b" ] || [ "$ns" -lt "$b" ]; then b=$ns; fi
    done
    echo "$b"
}
run_qa() { PATH="$build/testbin:$PATH" "$qa" "$tmp/spec.toml" 2> /dev/null; }
grep_file() { LC_ALL=$1 grep -ci 'you have escaped the dungeon' "$tmp/output.txt"; }
grep_pipe() { "$kernel" --interactive "$tmp/game.wasm" < /dev/null | LC_ALL=C.UTF-8 grep -ci 'you have escaped the dungeon'; }

# The verdict first: the step must pass, and grep must find the one line.
run_qa > "$tmp/report.txt" || { cat "$tmp/report.txt"; echo "kq-qa did not pass the step" >&2; exit 1; }
[ "$(grep_file C.UTF-8)" = 1 ] || { echo "grep found no match" >&2; exit 1; }

qa_ns=$(best run_qa)
utf8_ns=$(best grep_file C.UTF-8)
c_ns=$(best grep_file C)
pipe_ns=$(best grep_pipe)
awk -v bytes="$bytes" -v runs="$runs" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" -v cores="$(nproc)" \
    -v qa="$qa_ns" -v u="$utf8_ns" -v c="$c_ns" -v p="$pipe_ns" 'BEGIN {
    printf "output: %.1f MB; %d cores, load average %s; best of %d runs each\n", bytes / 1e6, cores, load, runs
    row("kq-qa, one step (stand-in kernel pipe)", qa)
    row("stand-in kernel | grep -ci (C.UTF-8)", p)
    row("grep -ci file (C.UTF-8)", u)
    row("grep -ci file (C)", c)
    printf "kq-qa takes %.2fx the time of grep -ci on the same pipe, %.2fx of grep -ci (C.UTF-8) on the file\n", qa / p, qa / u
}
function row(name, ns) { printf "%-42s %8.3f s  %7.1f MB/s\n", name, ns / 1e9, bytes / 1e6 / (ns / 1e9) }'
