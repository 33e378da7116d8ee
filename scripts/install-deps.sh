#!/usr/bin/env bash
# Installs the Debian packages listed in deps/debian-packages.txt that are missing: those every build
# needs, and those of each FLAVOUR named (clang, format; `all` for every one).
# Usage: scripts/install-deps.sh [FLAVOUR...]
# Non-interactive; needs root or sudo only when something is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavours=" $* "
wanted=()
while read -r pkg flavour _; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  if [[ -z "$flavour" || "$flavours" == *" all "* || "$flavours" == *" $flavour "* ]]; then
    wanted+=("$pkg")
  fi
done <"$here/deps/debian-packages.txt"
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
