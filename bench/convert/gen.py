#!/usr/bin/env python3
"""Writes the benchmark inputs: an RGBA PNG of the given size with smooth
gradients and some noise (so it compresses like a real texture), or a 16-bit
stereo WAV of the given length."""
import random
import struct
import sys
import zlib


def png(path, w, h):
    rnd = random.Random(7)
    rows = []
    noise = bytes(rnd.getrandbits(8) & 15 for _ in range(w * 4 + 64))
    for y in range(h):
        row = bytearray(w * 4)
        for x in range(w):
            i = x * 4
            row[i] = (x * 255 // max(1, w - 1)) ^ noise[(i + y) % len(noise)]
            row[i + 1] = (y * 255 // max(1, h - 1))
            row[i + 2] = ((x + y) * 3) & 255
            row[i + 3] = 255 - noise[(i + 3 * y) % len(noise)]
        rows.append(b"\0" + bytes(row))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))

    data = zlib.compress(b"".join(rows), 6)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", data) + chunk(b"IEND", b""))


def wav(path, seconds, rate=44100):
    import math
    frames = int(seconds * rate)
    samples = bytearray()
    for i in range(frames):
        v = int(9000 * math.sin(i * 2 * math.pi * 440 / rate) + 3000 * math.sin(i * 0.013))
        samples += struct.pack("<hh", v, -v)
    fmt = struct.pack("<HHIIHH", 1, 2, rate, rate * 4, 4, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(samples)) + samples
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "png":
        png(path, int(sys.argv[3]), int(sys.argv[4]))
    else:
        wav(path, float(sys.argv[3]))
