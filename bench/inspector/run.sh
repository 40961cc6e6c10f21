#!/usr/bin/env bash
# kq-inspector --scene (text and --json) on a ~10 MiB scene answer, against
# `curl -s URL | jq -S .` on the same answer; medians of 7 (hyperfine).
# The answer is served by Python's http.server from a directory laid out like
# the editor shell's API. Usage: bench/inspector/run.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
insp="$build/bin/kq-inspector"
for tool in "$insp" curl jq hyperfine python3; do command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }; done
work="$(mktemp -d)"
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/www/api/scene"
python3 "$root/bench/inspector/gen.py" "$work/www/api/scene/nodes"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work/www" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
server_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/scene/nodes" -o /dev/null && break; sleep 0.1; done
size=$(stat -c %s "$work/www/api/scene/nodes")
echo "answer: $size bytes, $(python3 -c "import json;print(len(json.load(open('$work/www/api/scene/nodes'))['nodes']))") nodes; machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
base="http://127.0.0.1:$port"
hyperfine --runs 7 --warmup 2 --style basic \
  -n "kq-inspector --scene" "$insp --scene --url $base > /dev/null" \
  -n "kq-inspector --scene --json" "$insp --scene --json --url $base > /dev/null" \
  -n "curl | jq -S ." "curl -s $base/api/scene/nodes | jq -S . > /dev/null" \
  --export-json "$work/r.json" >/dev/null
python3 - "$work/r.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
jq = r["curl | jq -S ."]
for name, ms in r.items():
    print(f"{name:30s} median {ms:8.1f} ms   ({jq / ms:.2f}x of curl|jq)")
PY
