#!/usr/bin/env bash
# Fails when an #include points against the one-way order of the areas:
#   platform <- proto <- store <- runtime, term, net <- live <- daemon <- apps
# (live builds on runtime and net, as CMakeLists.txt links it). src/platform/async and src/platform/quic
# are part of platform. Tests of an area may include what the area may, plus tests/support; the support
# code itself is shared by every area's tests and is not checked.
# Usage: scripts/check-layout.sh [REPO_ROOT]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# The areas each area may include, itself included.
allowed() {
  case "$1" in
    platform) echo "platform" ;;
    ipc) echo "platform ipc" ;;
    client) echo "platform ipc client" ;;
    proto) echo "platform proto" ;;
    store) echo "platform proto store" ;;
    runtime) echo "platform proto store runtime" ;;
    term) echo "platform proto store term" ;;
    net) echo "platform proto store net" ;;
    live) echo "platform proto store runtime net live" ;;
    daemon) echo "platform ipc client proto store runtime term net live daemon" ;;
    apps) echo "platform ipc client proto store runtime term net live daemon" ;;
    *) return 1 ;;
  esac
}
AREAS=" platform ipc client proto store runtime term net live daemon "

bad=0
check_file() {
  local file="$1" area="$2" extra="${3:-}"
  local ok
  ok=" $(allowed "$area") $extra "
  local line target
  while IFS= read -r line; do
    target="${line#*:}"
    target="${target#*\"}"
    target="${target%%/*}"
    # Only includes that name an area are checked; a file's own directory ("caserunner.hpp") is local.
    [[ "$AREAS" == *" $target "* ]] || continue
    if [[ "$ok" != *" $target "* ]]; then
      echo "layout: $file:${line%%:*}: $area must not include $target" >&2
      bad=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' "$file" || true)
}

while IFS= read -r f; do
  case "$f" in
    src/*) area="${f#src/}"; area="${area%%/*}"; check_file "$f" "$area" ;;
    apps/*) check_file "$f" apps ;;
    tests/support/*) ;;
    tests/*)
      area="${f#tests/}"; area="${area%%/*}"
      if allowed "$area" >/dev/null; then check_file "$f" "$area" support; fi ;;
  esac
done < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')

if [[ $bad -ne 0 ]]; then
  echo "layout: includes must point down platform <- proto <- store <- runtime, term, net <- live <- daemon <- apps" >&2
  exit 1
fi
echo "layout: ok"
