# Every entry of one name, newest version first, equal versions in file
# order: what `kq-registry catalog versions <name>` prints.
def vkey: split(".") | map(tonumber? // 0);
.plugins | to_entries | map(select(.value.name == $n))
| sort_by([(.value.version | vkey), -.key]) | reverse
| .[] | .value | "v\(.version)  \(.published_at)  \(.author)"
