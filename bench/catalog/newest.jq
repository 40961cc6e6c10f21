# The catalog's newest entry per name (the earlier among equal versions),
# filtered by an optional query on name, description and tags, exact names
# first, then by name: what `kq-registry catalog search [query]` selects.
# jq has only ASCII lower-casing, so the query match is ASCII-only here.
def vkey: split(".") | map(tonumber? // 0);
($q | ascii_downcase) as $lq
| .plugins
| reduce .[] as $e ({}; if .[$e.name] == null or (($e.version | vkey) > (.[$e.name].version | vkey))
                       then .[$e.name] = $e else . end)
| [.[]]
| if $lq == "" then sort_by(.name)
  else map(select((.name | ascii_downcase | contains($lq)) or (.description | ascii_downcase | contains($lq))
                  or any(.tags[]?; ascii_downcase | contains($lq))))
       | sort_by([(.name | ascii_downcase) != $lq, .name])
  end
| .[] | "\(.name)  \(.version)  \(.description)  \(.author)"
