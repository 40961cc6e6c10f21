#!/bin/bash
# kq-pack against `zip -r -6 -q` on the same generated game (about 2,000
# files, 500 MB: text, PNG-like images, one large binary), best of a few runs
# each, reported as a time ratio and a size ratio.
#   bench/pack/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
pack="$build/bin/kq-pack"
[ -x "$pack" ] || { echo "build the kq-pack target first ($pack)" >&2; exit 1; }
command -v zip > /dev/null || { echo "zip not found (Debian package zip)" >&2; exit 1; }
runs=${RUNS:-3}
tmp=$(mktemp -d /tmp/kq_pack_bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

echo "Generating the game under $tmp ..."
python3 "$here/gen_tree.py" "$tmp/game"

now() { date +%s%N; }
best_pack=""
for _ in $(seq "$runs"); do
    rm -rf "$tmp/dist"
    start=$(now)
    "$pack" --manifest "$tmp/game/pack.toml" --output "$tmp/dist" > /dev/null
    ns=$(( $(now) - start ))
    if [ -z "$best_pack" ] || [ "$ns" -lt "$best_pack" ]; then best_pack=$ns; fi
done
pack_size=$(stat -c %s "$tmp/dist/BenchGame.zip")
files=$(find "$tmp/dist/BenchGame" -type f | wc -l)
bytes=$(du -sb "$tmp/dist/BenchGame" | cut -f1)

# zip on the very tree the packer archived (the packed game directory).
best_zip=""
for _ in $(seq "$runs"); do
    rm -f "$tmp/zip.zip"
    start=$(now)
    (cd "$tmp/dist" && zip -r -6 -q "$tmp/zip.zip" BenchGame)
    ns=$(( $(now) - start ))
    if [ -z "$best_zip" ] || [ "$ns" -lt "$best_zip" ]; then best_zip=$ns; fi
done
zip_size=$(stat -c %s "$tmp/zip.zip")

unzip -t -q "$tmp/dist/BenchGame.zip" > /dev/null && echo "kq-pack archive tests clean (unzip -t)"
awk -v files="$files" -v bytes="$bytes" -v cores="$(nproc)" -v runs="$runs" \
    -v pt="$best_pack" -v zt="$best_zip" -v ps="$pack_size" -v zs="$zip_size" 'BEGIN {
    printf "tree: %d files, %.1f MB; %d cores; best of %d runs each\n", files, bytes / 1048576, cores, runs
    printf "%-26s %9.3f s  archive %12d bytes\n", "kq-pack (copy + archive)", pt / 1e9, ps
    printf "%-26s %9.3f s  archive %12d bytes\n", "zip -r -6 -q", zt / 1e9, zs
    printf "speed: kq-pack is %.2fx faster than zip; size: kq-pack archive is %.4fx zip'"'"'s\n", zt / pt, ps / zs
}'
