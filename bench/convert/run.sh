#!/usr/bin/env bash
# kq-convert against what a user would run instead (vips resize, vipsthumbnail,
# ImageMagick; ffmpeg alone; a shell loop of ffmpeg), interleaved round by
# round, every command pinned to the same CPUs. See bench.py for the cases.
# Usage: bench/convert/run.sh [build-dir] [bench.py options, e.g. --rounds 9 --cpus 0-7]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
[[ $# -gt 0 ]] && shift
exec python3 "$root/bench/convert/bench.py" --build "$build" "$@"
