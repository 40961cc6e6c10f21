#!/usr/bin/env bash
# `kq-registry catalog` on a generated catalog of 200,000 entries (20,000
# names, about 50 MB) against jq doing the same newest-per-name selection and
# sort on the same file, side by side in one hyperfine run (medians of 7):
# search without a query, search with a query, and one plugin's versions.
# Usage: bench/catalog/run.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
reg="$build/bin/kq-registry"
for tool in "$reg" jq hyperfine python3; do command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }; done
work="$(mktemp -d /tmp/kq_catalog_bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
cat="$work/catalog.json"
python3 "$here/gen.py" "$cat"
export KQ_REGISTRY_CATALOG="$cat"
name=$(python3 -c "import json;print(json.load(open('$cat'))['plugins'][0]['name'])")
query="shader"

# The two sides select the same entries.
"$reg" catalog search | tail -n +3 | awk '{print $1, $2}' > "$work/ours"
jq -r --arg q "" -f "$here/newest.jq" "$cat" | awk '{print $1, $2}' > "$work/theirs"
cmp -s "$work/ours" "$work/theirs" || { echo "search results differ from jq's" >&2; exit 1; }
"$reg" catalog search "$query" | tail -n +3 | awk '{print $1, $2}' > "$work/ours"
jq -r --arg q "$query" -f "$here/newest.jq" "$cat" | awk '{print $1, $2}' > "$work/theirs"
cmp -s "$work/ours" "$work/theirs" || { echo "query results differ from jq's" >&2; exit 1; }
cmp -s <("$reg" catalog versions "$name") <(jq -r --arg n "$name" -f "$here/versions.jq" "$cat") ||
    { echo "version histories differ from jq's" >&2; exit 1; }

size=$(stat -c %s "$cat")
echo "catalog: $size bytes, $(wc -l < "$work/theirs") query matches; machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine --runs 7 --warmup 1 --style basic \
  -n "kq-registry catalog search" "$reg catalog search > /dev/null" \
  -n "jq search" "jq -r --arg q '' -f $here/newest.jq $cat > /dev/null" \
  -n "kq-registry catalog search $query" "$reg catalog search $query > /dev/null" \
  -n "jq search $query" "jq -r --arg q $query -f $here/newest.jq $cat > /dev/null" \
  -n "kq-registry catalog versions" "$reg catalog versions $name > /dev/null" \
  -n "jq versions" "jq -r --arg n $name -f $here/versions.jq $cat > /dev/null" \
  --export-json "$work/r.json" >/dev/null
python3 - "$work/r.json" "$size" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
mb = int(sys.argv[2]) / 1e6
names = list(r)
for ours, theirs in zip(names[0::2], names[1::2]):
    print(f"{ours:34s} {r[ours] * 1000:8.1f} ms {mb / r[ours]:7.1f} MB/s | {theirs:16s} {r[theirs] * 1000:8.1f} ms "
          f"{mb / r[theirs]:6.1f} MB/s | {r[theirs] / r[ours]:.1f}x faster")
PY
