#!/usr/bin/env python3
"""Writes a scene-nodes answer of about 10 MiB: ~150,000 nodes in a few trees
with deep chains and wide levels, as a running editor shell would serve it."""
import json
import random
import sys

rnd = random.Random(11)
nodes = []
children = {}
parent = {}
depth = {}
next_id = 1


def add(p):
    global next_id
    i = next_id
    next_id += 1
    parent[i] = p
    depth[i] = 0 if p is None else depth[p] + 1
    children[i] = []
    if p is not None:
        children[p].append(i)
    return i


target = 150_000
while next_id <= target:
    root = add(None)
    # a deep chain
    tip = root
    for _ in range(2000):
        tip = add(tip)
    # wide levels under the root
    level = [root]
    while next_id <= target and len(level) < 20000:
        nxt = []
        for p in level:
            for _ in range(rnd.randint(2, 6)):
                if next_id > target:
                    break
                nxt.append(add(p))
        level = nxt
for i in range(1, next_id):
    nodes.append({"entity_id": i, "parent": parent[i], "depth": depth[i], "children": children[i]})
json.dump({"count": len(nodes), "nodes": nodes}, open(sys.argv[1], "w"), separators=(",", ":"))
