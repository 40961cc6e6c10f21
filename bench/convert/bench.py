#!/usr/bin/env python3
"""kq-convert against what a user would run instead, process against process.

Cases (each side's output checked first, then timed in interleaved rounds:
every round runs every side of a case once, the order rotating from round to
round, so a busy machine weighs on all sides alike):
  down    4096x4096 RGBA PNG to width 1024: `vips resize ... --kernel lanczos3`,
          `vipsthumbnail -s 1024`, ImageMagick `convert -filter Lanczos -resize`
  up      1024x1024 RGBA PNG to width 4096: the same peers
  wav     a 10 s stereo WAV to OGG Vorbis: ffmpeg alone with the arguments
          kq-convert gives it (its output discarded, as kq-convert does); the
          two files must decode to the same samples
  batch   a directory of 50 one-second WAV files: a shell loop of that command
  probe   `ffmpeg -version` alone (the cost of kq-convert's presence probe)

Every command runs pinned to the same CPUs (taskset). Prints each side's
median, the ratio peer/kq-convert (above 1: kq-convert is faster) and the
load average before and after.

Usage: bench.py [--build DIR] [--rounds N] [--cpus LIST] [--cases down,up,wav,batch,probe]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(cmd, cwd, check=True):
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, shell=isinstance(cmd, str))
    if check and r.returncode != 0:
        sys.exit(f"failed ({r.returncode}): {cmd}\n{r.stderr.decode(errors='replace')}")
    return r


def timed(cmd, cwd):
    start = time.perf_counter()
    run(cmd, cwd)
    return time.perf_counter() - start


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def pixel_difference(a, b, cwd):
    """Largest and mean absolute sample difference of two images (through vips)."""
    run(["vips", "subtract", a, b, "diff.v"], cwd)
    run(["vips", "abs", "diff.v", "absdiff.v"], cwd)
    top = subprocess.run(["vips", "max", "absdiff.v"], cwd=cwd, capture_output=True, text=True).stdout.strip()
    mean = subprocess.run(["vips", "avg", "absdiff.v"], cwd=cwd, capture_output=True, text=True).stdout.strip()
    for f in ("diff.v", "absdiff.v"):
        os.remove(os.path.join(cwd, f))
    return float(top), float(mean)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cpus", default=f"0-{os.cpu_count() - 1}")
    ap.add_argument("--cases", default="down,up,wav,batch,probe")
    args = ap.parse_args()
    kq = os.path.join(os.path.abspath(args.build), "bin", "kq-convert")
    cases = args.cases.split(",")
    for tool in (kq, "vips", "vipsthumbnail", "ffmpeg", "taskset", "/usr/bin/convert"):
        if not shutil.which(tool):
            sys.exit(f"missing: {tool}")
    pin = ["taskset", "-c", args.cpus]
    pin_text = " ".join(pin)
    work = tempfile.mkdtemp(prefix="kq_convert_bench_")
    try:
        gen = [sys.executable, os.path.join(ROOT, "bench", "convert", "gen.py")]
        run(gen + ["png", "big.png", "4096", "4096"], work)
        run(gen + ["png", "small.png", "1024", "1024"], work)
        run(gen + ["wav", "ten.wav", "10"], work)
        os.mkdir(os.path.join(work, "batch"))
        run(gen + ["wav", "batch/clip00.wav", "1"], work)
        for i in range(1, 50):
            shutil.copy(os.path.join(work, "batch", "clip00.wav"), os.path.join(work, "batch", f"clip{i:02}.wav"))
        ff = "ffmpeg -nostdin -loglevel error -y -i {} -c:a libvorbis -q:a 4 {}"

        # name -> list of (side, command); the first side is kq-convert.
        table = {
            "down": [
                ("kq-convert", pin + [kq, "big.png", "-o", "kq_down.png", "--width", "1024"]),
                ("vips resize", pin + ["vips", "resize", "big.png", "vips_down.png", "0.25", "--kernel", "lanczos3"]),
                ("vipsthumbnail", pin + ["vipsthumbnail", "big.png", "-s", "1024", "-o", "thumb_down.png"]),
                ("ImageMagick", pin + ["/usr/bin/convert", "big.png", "-filter", "Lanczos", "-resize", "1024x",
                                       "im_down.png"]),
            ],
            "up": [
                ("kq-convert", pin + [kq, "small.png", "-o", "kq_up.png", "--width", "4096"]),
                ("vips resize", pin + ["vips", "resize", "small.png", "vips_up.png", "4", "--kernel", "lanczos3"]),
                ("vipsthumbnail", pin + ["vipsthumbnail", "small.png", "-s", "4096", "-o", "thumb_up.png"]),
                ("ImageMagick", pin + ["/usr/bin/convert", "small.png", "-filter", "Lanczos", "-resize", "4096x",
                                       "im_up.png"]),
            ],
            "wav": [
                ("kq-convert", pin + [kq, "ten.wav", "-o", "kq_ten.ogg"]),
                ("ffmpeg alone", pin + ["ffmpeg", "-y", "-i", "./ten.wav", "-c:a", "libvorbis", "-q:a", "4",
                                        "./ff_ten.ogg"]),
            ],
            "batch": [
                ("kq-convert", pin + [kq, "--batch", "batch"]),
                ("shell loop", pin_text + " bash -c 'for f in batch/*.wav; do " +
                 ff.format('"$f"', '"${f%.wav}.ogg"') + "; done'"),
            ],
            "probe": [
                ("ffmpeg -version", pin + ["ffmpeg", "-version"]),
            ],
        }
        print(f"machine: {os.cpu_count()} cores, pinned to CPUs {args.cpus}, load average {loadavg()}")
        print(f"work directory: {work}, {args.rounds} rounds")

        # Results first: each side runs once and its output is checked.
        for case in cases:
            for side, cmd in table[case]:
                run(cmd, work)
        if "down" in cases or "up" in cases:
            for case, want in (("down", (1024, 1024)), ("up", (4096, 4096))):
                if case not in cases:
                    continue
                outs = {"kq-convert": f"kq_{case}.png", "vips resize": f"vips_{case}.png",
                        "vipsthumbnail": f"thumb_{case}.png", "ImageMagick": f"im_{case}.png"}
                for side, out in outs.items():
                    got = png_size(os.path.join(work, out))
                    if got != want:
                        sys.exit(f"{case}: {side} wrote {got}, not {want}")
                for side in ("vips resize", "vipsthumbnail"):
                    top, mean = pixel_difference(outs["kq-convert"], outs[side], work)
                    print(f"check {case}: kq-convert vs {side}: same size, samples differ by at most {top:.0f} "
                          f"(mean {mean:.3f})")
        if "wav" in cases:
            for out in ("kq_ten.ogg", "ff_ten.ogg"):
                with open(os.path.join(work, out), "rb") as f:
                    if f.read(4) != b"OggS":
                        sys.exit(f"{out} is not an Ogg file")
            sizes = [os.path.getsize(os.path.join(work, o)) for o in ("kq_ten.ogg", "ff_ten.ogg")]
            pcm = [subprocess.run(["ffmpeg", "-v", "error", "-i", o, "-f", "s16le", "-"], cwd=work,
                                  capture_output=True, check=True).stdout for o in ("kq_ten.ogg", "ff_ten.ogg")]
            if pcm[0] != pcm[1] or not pcm[0]:
                sys.exit("wav: kq-convert's and ffmpeg's files decode to different samples")
            print(f"check wav: both Ogg, {sizes[0]} and {sizes[1]} bytes, the same {len(pcm[0])} bytes of samples")
        if "batch" in cases:
            oggs = [f for f in os.listdir(os.path.join(work, "batch")) if f.endswith(".ogg")]
            if len(oggs) != 50:
                sys.exit(f"batch: {len(oggs)} Ogg files, not 50")
            print("check batch: 50 Ogg files")

        times = {(case, side): [] for case in cases for side, _ in table[case]}
        for r in range(args.rounds):
            for case in cases:
                sides = table[case]
                k = r % len(sides)
                for side, cmd in sides[k:] + sides[:k]:
                    times[(case, side)].append(timed(cmd, work))
        print()
        print(f"{'case (median ms)':<10}", end="")
        print("".join(f"{side:>18}" for side in ("kq-convert", "peer 1", "peer 2", "peer 3")))
        for case in cases:
            sides = table[case]
            medians = [statistics.median(times[(case, side)]) * 1000 for side, _ in sides]
            line = f"{case:<10}" + "".join(f"{m:>18.1f}" for m in medians)
            if len(sides) > 1:
                line += "   " + ", ".join(f"{side} {m / medians[0]:.2f}x" for (side, _), m in
                                        zip(sides[1:], medians[1:]))
            else:
                line += f"   ({sides[0][0]})"
            print(line)
        print(f"load average after: {loadavg()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
