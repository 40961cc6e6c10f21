#!/usr/bin/env python3
"""Writes a marketplace catalog of 200,000 entries (20,000 plugin names with
ten versions each, in shuffled file order), about 50 MB, to the given path."""
import json
import random
import sys

NAMES = 20_000
VERSIONS = 10
rng = random.Random(42)
words = ("render physics audio input network sprite tile mesh shader light camera save "
         "inventory quest dialog combat path ai particle ui menu locale theme debug").split()


def sentence(n):
    return " ".join(rng.choice(words) for _ in range(n))


entries = []
for i in range(NAMES):
    name = f"{rng.choice(words)}-{i:05d}"
    author = f"author{i % 997}"
    tags = rng.sample(words, 2)
    for v in range(VERSIONS):
        version = f"{1 + v // 4}.{v * 3 % 11}.{v}"
        entries.append({
            "name": name,
            "version": version,
            "description": sentence(rng.randint(2, 6)).capitalize() + ".",
            "author": author,
            "wasm_url": f"https://kq.example/{i}/{version}.wasm",
            "skill_url": f"https://kq.example/{i}/{version}.md",
            "tags": tags,
            "downloads": rng.randint(0, 5_000_000),
            "published_at": f"2024-{1 + v:02d}-{1 + i % 28:02d}",
        })
        if v == VERSIONS - 1:
            entries[-1]["marketplace"] = {"title": name.replace("-", " ").title(),
                                          "price": rng.choice(["Free", "4.99", None]), "tags": tags[:1]}
rng.shuffle(entries)
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump({"schema_version": "1", "updated_at": "2025-01-01T00:00:00Z", "plugins": entries}, f,
              ensure_ascii=False, separators=(",", ":"))
