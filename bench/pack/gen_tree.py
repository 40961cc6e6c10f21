#!/usr/bin/env python3
"""Writes a game to pack: pack.toml, a kernel, plugin modules and an assets
tree of text, PNG-like images and one large binary (about 2,000 files and
500 MB in all, the same bytes every time).

    gen_tree.py <dir> [kernel]
"""
import os
import random
import struct
import sys
import zlib

MB = 1 << 20


def text_pool(rng, size):
    words = ("player enemy sprite tile level score health mana quest door key chest gold "
             "dialogue says the a of to and in is that it for on with as at by from "
             "north south east west open close take drop look inventory map room hall "
             "dragon castle forest river bridge tower knight wizard potion sword shield").split()
    parts = []
    n = 0
    line_no = 0
    while n < size:
        line_no += 1
        kind = rng.random()
        if kind < 0.3:
            line = '{"id": %d, "name": "%s_%d", "x": %d, "y": %d, "tags": ["%s", "%s"]},' % (
                line_no, rng.choice(words), rng.randrange(1000), rng.randrange(4096), rng.randrange(4096),
                rng.choice(words), rng.choice(words))
        elif kind < 0.5:
            line = "%s = %d  # %s %s" % (rng.choice(words), rng.randrange(100000), rng.choice(words), rng.choice(words))
        else:
            line = " ".join(rng.choice(words) for _ in range(rng.randrange(4, 16))).capitalize() + "."
        parts.append(line)
        n += len(line) + 1
    return ("\n".join(parts) + "\n").encode()


def png_like(rng, size):
    # Signature, IHDR, then IDAT chunks of deflated pixel rows (as real images
    # hold: already compressed, so barely compressible again).
    width = 256
    out = bytearray(b"\x89PNG\r\n\x1a\n")
    ihdr = struct.pack(">IIBBBBB", width, max(1, size // (width * 4)), 8, 6, 0, 0, 0)
    out += struct.pack(">I", len(ihdr)) + b"IHDR" + ihdr + struct.pack(">I", zlib.crc32(b"IHDR" + ihdr))
    while len(out) < size:
        rows = b"".join(b"\x00" + rng.randbytes(width // 2) * 2 for _ in range(64))
        data = zlib.compress(rows, 6)
        out += struct.pack(">I", len(data)) + b"IDAT" + data + struct.pack(">I", zlib.crc32(b"IDAT" + data))
    return bytes(out[:size])


def big_binary(rng, size):
    # Sections of machine-code-like words, zero runs, text and random data.
    opcodes = [rng.randbytes(4) for _ in range(200)]
    code = b"".join(rng.choice(opcodes) if rng.random() < 0.8 else rng.randbytes(4) for _ in range(MB // 4))
    text = text_pool(rng, MB)
    out = bytearray()
    i = 0
    while len(out) < size:
        kind = i % 4
        if kind == 0:
            block = code[rng.randrange(MB // 2):] + code[:rng.randrange(MB // 2)]
        elif kind == 1:
            block = rng.randbytes(MB)
        elif kind == 2:
            block = text
        else:
            block = bytes(MB // 4) + code[: 3 * MB // 4]
        out += block
        i += 1
    return bytes(out[:size])


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    root = sys.argv[1]
    kernel = sys.argv[2] if len(sys.argv) > 2 else None
    rng = random.Random(20240601)
    pool = text_pool(rng, 8 * MB)
    total = 0
    files = 0

    if kernel:
        with open(kernel, "rb") as f:
            write(os.path.join(root, "bin/kq-kernel"), f.read())
    else:
        write(os.path.join(root, "bin/kq-kernel"), big_binary(rng, 4 * MB))
    os.chmod(os.path.join(root, "bin/kq-kernel"), 0o755)
    plugins = []
    for i in range(8):
        name = "plugin_%d" % i
        write(os.path.join(root, "build/%s.wasm" % name), b"\x00asm\x01\x00\x00\x00" + big_binary(rng, 512 * 1024))
        plugins.append(name)
        files += 1
        total += 512 * 1024

    # About 1,300 text files (130 MB).
    for i in range(1300):
        size = rng.randrange(20 * 1024, 180 * 1024)
        start = rng.randrange(len(pool) - size)
        path = os.path.join(root, "assets/data/%02d/%s_%04d.%s" % (i % 40, "level" if i % 2 else "dialogue", i,
                                                                   "json" if i % 3 else "txt"))
        write(path, pool[start:start + size])
        files += 1
        total += size

    # About 700 PNG-like images (170 MB).
    for i in range(700):
        size = rng.randrange(60 * 1024, 420 * 1024)
        write(os.path.join(root, "assets/sprites/%02d/sprite_%04d.png" % (i % 25, i), ), png_like(rng, size))
        files += 1
        total += size

    # One large binary (200 MB).
    write(os.path.join(root, "assets/world.pak"), big_binary(rng, 200 * MB))
    files += 1
    total += 200 * MB

    with open(os.path.join(root, "pack.toml"), "w") as f:
        f.write('[game]\nname = "BenchGame"\nversion = "1.0.0"\n\n[kernel]\nbinary = "bin/kq-kernel"\n\n')
        for name in plugins:
            f.write('[[plugins]]\npath = "build/%s.wasm"\nname = "%s"\n\n' % (name, name))
        f.write('[assets]\npath = "assets"\n')
    print("generated %d files, %.1f MB" % (files + 1, total / MB))


if __name__ == "__main__":
    main()
