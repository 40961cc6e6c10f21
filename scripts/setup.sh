#!/usr/bin/env bash
# Installs every Debian package the project needs, and with --browser-tests
# the browser tests' driver too. Idempotent: when everything is present it
# only checks and returns.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
browser_tests=0
for arg in "$@"; do
  case "$arg" in
    --browser-tests) browser_tests=1 ;;
    *) echo "setup: unknown argument: $arg" >&2; exit 2 ;;
  esac
done
mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# The browser-test driver (npm registry) only for the test command, which
# passes --browser-tests; starting the editor needs nothing from npm.
if ((browser_tests)) && [ -f "$here/../tests/browser/package.json" ]; then
  if [ ! -d "$here/../tests/browser/node_modules/playwright-core" ]; then
    (cd "$here/../tests/browser" && npm ci --no-audit --no-fund --silent 2>/dev/null || npm install --no-audit --no-fund --silent)
  fi
fi
