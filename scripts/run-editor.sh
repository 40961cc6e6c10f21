#!/usr/bin/env bash
# Builds the editor shell and starts it on the example project at
# http://127.0.0.1:4242/ (Ctrl-C stops it). Extra arguments go to the editor
# shell and win over the defaults (for example --port 4243 or --plugins-dir <dir>).
# Beside it, the demo's plugin panel page is served on http://localhost:5173/
# (the level editor's panel_url), when that port is free.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j"$(nproc)" --target kq-editor-shell

panel_pid=""
cleanup() { if [ -n "$panel_pid" ]; then kill "$panel_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT
if python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", 5173))' 2>/dev/null; then
  python3 -m http.server 5173 --bind 127.0.0.1 --directory "$root/examples/demo-game/panels" >/dev/null 2>&1 &
  panel_pid=$!
else
  echo "run-editor: port 5173 is in use, so the demo's panel page is not served; the Levels panel stays empty" >&2
fi

"$root/build/bin/kq-editor-shell" --port 4242 --plugins-dir "$root/examples/demo-game/plugins" "$@"
