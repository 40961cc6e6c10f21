#!/usr/bin/env bash
# kq-convert against the tools a user would otherwise reach for, one run, medians of 5:
#  (a) PNG resizing: a 4096x4096 RGBA PNG down to width 1024, and a 1024x1024 PNG up to
#      width 4096, against `vips resize` (Lanczos3) and ImageMagick's `convert -filter
#      Lanczos -resize`;
#  (b) WAV to OGG Vorbis: a 60 s stereo WAV against the same ffmpeg command alone, the
#      cost of the presence probe, and a batch of 50 one-second files against a shell loop
#      of ffmpeg.
# Usage: bench/convert/run.sh [build-dir]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
kq="$build/bin/kq-convert"
im=/usr/bin/convert
for tool in "$kq" vips "$im" ffmpeg hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$root/bench/convert/gen.py" png big.png 4096 4096
python3 "$root/bench/convert/gen.py" png small.png 1024 1024
python3 "$root/bench/convert/gen.py" wav long.wav 60
mkdir batch
python3 "$root/bench/convert/gen.py" wav batch/clip0.wav 1
for i in $(seq 1 49); do cp batch/clip0.wav "batch/clip$i.wav"; done

median() {  # hyperfine's median of the exported run, in ms
  python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][0]["median"]*1000))' "$1"
}
measure() {  # name command...
  local name="$1"; shift
  hyperfine --runs 5 --warmup 1 --style none --export-json "$work/$name.json" "$*" >/dev/null 2>&1
  median "$work/$name.json"
}
row() {  # label ours peer...
  printf '%-34s' "$1"; shift
  for v in "$@"; do printf '%12s' "$v"; done; echo
}

echo
row "PNG (median ms)" kq-convert "vips resize" ImageMagick
down_kq=$(measure down_kq "$kq big.png -o out_kq.png --width 1024")
down_vips=$(measure down_vips "vips resize big.png out_vips.png 0.25 --kernel lanczos3")
down_im=$(measure down_im "$im big.png -filter Lanczos -resize 1024x out_im.png")
row "4096² → 1024" "$down_kq" "$down_vips" "$down_im"
up_kq=$(measure up_kq "$kq small.png -o up_kq.png --width 4096")
up_vips=$(measure up_vips "vips resize small.png up_vips.png 4 --kernel lanczos3")
up_im=$(measure up_im "$im small.png -filter Lanczos -resize 4096x up_im.png")
row "1024² → 4096" "$up_kq" "$up_vips" "$up_im"
python3 - "$down_kq" "$down_vips" "$down_im" "$up_kq" "$up_vips" "$up_im" <<'PY'
import sys
d, dv, di, u, uv, ui = map(float, sys.argv[1:])
print(f"ratios: down {d/dv:.2f}x of vips, {di/d:.2f}x faster than ImageMagick; "
      f"up {u/uv:.2f}x of vips, {ui/u:.2f}x faster than ImageMagick")
PY

echo
row "Audio (median ms)" kq-convert "ffmpeg alone"
long_kq=$(measure long_kq "$kq long.wav -o long_kq.ogg")
long_ff=$(measure long_ff "ffmpeg -y -i long.wav -c:a libvorbis -q:a 4 long_ff.ogg -loglevel quiet")
row "60 s stereo WAV → OGG" "$long_kq" "$long_ff"
probe=$(measure probe "ffmpeg -version")
row "presence probe (ffmpeg -version)" "$probe"
batch_kq=$(measure batch_kq "$kq --batch batch")
batch_ff=$(measure batch_ff "bash -c 'for f in batch/*.wav; do ffmpeg -y -i \"\$f\" -c:a libvorbis -q:a 4 \"\${f%.wav}.ogg\" -loglevel quiet; done'")
row "batch of 50 × 1 s" "$batch_kq" "$batch_ff"
python3 - "$long_kq" "$long_ff" "$batch_kq" "$batch_ff" <<'PY'
import sys
l, lf, b, bf = map(float, sys.argv[1:])
print(f"ratios: single {l/lf:.3f}x of ffmpeg alone; batch {b/bf:.2f}x of the shell loop")
PY
