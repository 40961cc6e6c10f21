#!/usr/bin/env bash
# Builds the editor shell and starts it on the example project at
# http://127.0.0.1:4242/ (Ctrl-C stops it). Extra arguments go to the editor
# shell (for example --port 5000 or --plugins-dir <dir>).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j16 --target kq-editor-shell
exec "$root/build/bin/kq-editor-shell" --port 4242 --plugins-dir "$root/examples/demo-game/plugins" "$@"
