#!/usr/bin/env bash
# Fails when an #include points against the layout:
# - the areas include one way: platform <- ipc <- client, and platform <- proto <- store <- runtime, term,
#   net <- live; the daemon builds on all of them, the sync drivers on client, net and store, apps on top
#   (src/platform/async and src/platform/quic are part of platform);
# - src/daemon holds only room folders, and a room sees another only through the headers that room
#   offers (the broker sees nethost/nethost.hpp, never the QUIC host); only the sync drivers and the
#   node start-up inside the daemon use the brain client;
# - no two modules (a header and its source) include each other, directly or around a loop.
# Tests of an area may include what the area may, plus tests/support; a daemon test may include any
# room's headers and the brain client, a sync test the daemon's headers. The support code itself is
# shared by every area's tests and is not checked.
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
    daemon) echo "platform ipc proto store runtime term net live daemon" ;;
    sync) echo "platform ipc client proto store net sync" ;;
    apps) echo "platform ipc client proto store runtime term net live daemon sync" ;;
    *) return 1 ;;
  esac
}
AREAS=" platform ipc client proto store runtime term net live daemon sync "

# The rooms of the daemon, and what each offers to the other rooms. The node start-up composes the
# daemon and may see every room.
ROOMS=" broker session nethost pairhost node "
offers() {
  case "$1" in
    broker) echo "broker/broker.hpp broker/command.hpp broker/connwriter.hpp broker/effect.hpp" ;;
    session) echo "session/session_cmd.hpp session/sessionroom.hpp" ;;
    nethost) echo "nethost/nethost.hpp" ;;
    pairhost) echo "pairhost/pairhost.hpp" ;;
    node) echo "node/node.hpp" ;;
  esac
}
# Rooms that may use the brain client.
CLIENT_ROOMS=" node "

bad=0
complain() {
  echo "layout: $1" >&2
  bad=1
}

# Prints "LINE TARGET" for each quoted include with a folder in it.
includes_of() {
  grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' "$1" | sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1 \2/' || true
}

check_file() {
  local file="$1" area="$2" extra="${3:-}"
  local ok room="" ln target tarea troom
  ok=" $(allowed "$area") $extra "
  if [[ "$file" == src/daemon/* ]]; then
    room="${file#src/daemon/}"
    room="${room%%/*}"
  fi
  while read -r ln target; do
    [[ -n "$target" ]] || continue
    tarea="${target%%/*}"
    # Only includes that name an area are checked; a file's own directory ("caserunner.hpp") is local.
    [[ "$AREAS" == *" $tarea "* ]] || continue
    if [[ "$ok" != *" $tarea "* ]]; then
      if [[ "$tarea" == client && -n "$room" && "$CLIENT_ROOMS" == *" $room "* ]]; then
        :
      else
        complain "$file:$ln: $area${room:+/$room} must not include $target"
        continue
      fi
    fi
    if [[ -n "$room" && "$tarea" == daemon ]]; then
      troom="${target#daemon/}"
      troom="${troom%%/*}"
      if [[ "$troom" != "$room" && "$room" != node && " $(offers "$troom") " != *" ${target#daemon/} "* ]]; then
        complain "$file:$ln: the $room room sees the $troom room only through $(offers "$troom"), not $target"
      fi
    fi
  done < <(includes_of "$file")
}

# Module of a file: its path without the extension.
module_of() {
  local f="${1#src/}"
  echo "${f%.*}"
}

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

while IFS= read -r f; do
  case "$f" in
    src/daemon/*/*) check_file "$f" daemon ;;
    src/daemon/*) complain "$f: src/daemon holds only room folders" ;;
    src/*)
      area="${f#src/}"
      area="${area%%/*}"
      check_file "$f" "$area"
      ;;
    apps/*) check_file "$f" apps ;;
    tests/support/*) ;;
    tests/*)
      area="${f#tests/}"
      area="${area%%/*}"
      # Daemon tests drive brokers through the brain client, as the programs do; sync tests drive the
      # drivers against running brokers.
      extra=support
      [[ "$area" == daemon ]] && extra="support client"
      [[ "$area" == sync ]] && extra="support daemon"
      if allowed "$area" >/dev/null; then check_file "$f" "$area" "$extra"; fi
      ;;
  esac
  if [[ "$f" == src/* ]]; then
    from=$(module_of "$f")
    while read -r _ target; do
      [[ -n "$target" && -f "src/$target" ]] || continue
      to=$(module_of "src/$target")
      [[ "$to" != "$from" ]] && echo "$from $to" >>"$edges"
    done < <(includes_of "$f")
  fi
done < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')

# tsort names the members of every loop it meets.
if ! loops=$(tsort "$edges" 2>&1 >/dev/null); then
  complain "include loop between modules:"
  echo "$loops" | grep -v 'input contains a loop' | sed 's/^tsort: /  /' >&2
fi

if [[ $bad -ne 0 ]]; then
  echo "layout: includes must point down platform <- ipc <- client, platform <- proto <- store <- runtime, term, net <- live; daemon rooms see each other only through their offered headers; no module loops" >&2
  exit 1
fi
echo "layout: ok"
