#!/usr/bin/env bash
# Fails when an #include points against the layout:
# - the areas include one way: platform <- ipc <- client, and platform <- proto <- store <- runtime, term,
#   net <- live; the daemon builds on all of them, the sync drivers on client, net and store, apps on top
#   (src/platform/async and src/platform/quic are part of platform);
# - src/daemon holds only room folders, and a room sees another only through the headers that room
#   offers (the session and nethost rooms build on the broker, the nethost room also on the pairing
#   host); inside the daemon only the node start-up may use the brain client;
# - no loop of includes: no two areas, no two rooms and no two modules (a header and its source) include
#   each other, directly or around a loop; a loop is named with an include of each of its steps.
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
    nethost) echo "nethost/nethost.hpp nethost/netcmd.hpp" ;;
    pairhost) echo "pairhost/pairhost.hpp pairhost/pairfailure.hpp" ;;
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

# Include edges "FROM TO WHERE" between modules, rooms and areas; WHERE is one include that makes the edge.
edges=$(mktemp)
room_edges=$(mktemp)
area_edges=$(mktemp)
trap 'rm -f "$edges" "$room_edges" "$area_edges"' EXIT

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
    from_area="${from%%/*}"
    from_room=""
    if [[ "$f" == src/daemon/*/* ]]; then
      from_room="${f#src/daemon/}"
      from_room="${from_room%%/*}"
    fi
    while read -r ln target; do
      [[ -n "$target" ]] || continue
      where="$f:$ln includes $target"
      tarea="${target%%/*}"
      if [[ "$AREAS" == *" $tarea "* && "$tarea" != "$from_area" ]]; then
        echo "$from_area $tarea $where" >>"$area_edges"
      fi
      if [[ -n "$from_room" && "$target" == daemon/*/* ]]; then
        troom="${target#daemon/}"
        troom="${troom%%/*}"
        [[ "$troom" != "$from_room" ]] && echo "$from_room $troom $where" >>"$room_edges"
      fi
      [[ -f "src/$target" ]] || continue
      to=$(module_of "src/$target")
      [[ "$to" != "$from" ]] && echo "$from $to $where" >>"$edges"
    done < <(includes_of "$f")
  fi
done < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')

# Complains of every loop in the edges of file $2 (between $1), naming its members and, for each step
# between them, one include that makes it. tsort finds the loops: it prints each as a line "...: input
# contains a loop:" followed by the members, one a line.
check_loops() {
  local what="$1" file="$2" found
  if found=$(cut -d' ' -f1,2 "$file" | sort -u | tsort 2>&1 >/dev/null); then return; fi
  bad=1
  awk -v what="$what" '
    NR == FNR {
      if ($0 ~ /input contains a loop/) { n++; next }
      sub(/^tsort: /, ""); member[n, $0] = 1; names[n] = names[n] " " $0; next
    }
    { edge[++m] = $0 }
    END {
      for (i = 1; i <= n; i++) {
        print "layout: include loop between " what ":" names[i]
        delete shown
        for (j = 1; j <= m; j++) {
          split(edge[j], e, " ")
          if (!((i, e[1]) in member) || !((i, e[2]) in member) || (e[1] SUBSEP e[2]) in shown) continue
          shown[e[1], e[2]] = 1
          where = edge[j]
          sub(/^[^ ]+ [^ ]+ /, "", where)
          print "  " e[1] " -> " e[2] ": " where
        }
      }
    }' <(echo "$found") "$file" >&2
}
check_loops areas "$area_edges"
check_loops rooms "$room_edges"
check_loops modules "$edges"

if [[ $bad -ne 0 ]]; then
  echo "layout: includes must point down platform <- ipc <- client, platform <- proto <- store <- runtime, term, net <- live; daemon rooms see each other only through their offered headers; no loops between areas, rooms or modules" >&2
  exit 1
fi
echo "layout: ok"
