#!/usr/bin/env bash
# Fails on a hand-written forward of an error in src/ and apps/: a return or co_return whose value is
# nothing but the error of another result, e.g.
#   return tl::make_unexpected(std::move(r.error()));
#   co_return tl::unexpected(w.error());
#   return R(tl::unexpect, std::move(r).error());
# KIV_TRY passes such an error up in a function, KIV_CO_TRY in a coroutine (platform/ioerror.hpp).
# The forwards below stay written out, each for its reason; an entry is a file and its statement with
# the spaces squeezed, once for each time the statement may stand in that file. An entry that no longer
# matches fails too, so the list cannot outlive its forwards.
# Usage: scripts/check-forwards.sh [REPO_ROOT]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

ALLOWED=(
  # The failed attempt is first booked with the rate limiter (released or counted).
  "src/net/pairing/ceremony.cpp|co_return tl::unexpected(r.error());"
  # The shared point is a secret wiped in place; the macro would leave a copy of it in its hidden result.
  "src/net/pairing/spake.cpp|return tl::unexpected(k.error());"
  "src/net/pairing/spake.cpp|return tl::unexpected(k.error());"
  # Only when no time-out, cut or overflow already says why the child's status is missing.
  "src/platform/process.cpp|return tl::unexpected(status.error());"
  # The network host is shut down first.
  "src/daemon/node/node.cpp|return tl::unexpected(b.error());"
  # The operation's running entry is settled first.
  "src/daemon/broker/effect.cpp|return tl::unexpected(w.error());"
  # The translation program is killed and reaped first.
  "src/daemon/session/translation.cpp|return tl::unexpected(r.error());"
  # Only an error other than a time-out; a time-out goes to the serve machine.
  "src/sync/syncdrive.cpp|return tl::unexpected(ev.error());"
  # After the idle check, which gives a time-out past the deadline its own text.
  "src/sync/syncdrive.cpp|return tl::unexpected(std::move(next.error()));"
  # Only a read failure other than an absent file, which reads as 0.
  "src/store/epoch.cpp|return tl::unexpected(std::move(text.error()));"
  # The channel is marked ended first.
  "src/client/brain.cpp|return tl::unexpected(env.error());"
  # The unsent rest is dropped first (it may point into the caller's bytes).
  "src/term/pty.cpp|return tl::unexpected(n.error());"
  "src/term/pty.cpp|return tl::unexpected(ready.error());"
)

# Prints "FILE|LINE|STATEMENT" for each forward in the files given on standard input.
forwards() {
  # shellcheck disable=SC2016
  xargs -r perl -0777 -ne '
    my $id = qr/[A-Za-z_]\w*(?:(?:\.|->)[A-Za-z_]\w*)*/;
    my $of = qr/(?:\.|->)\s*error\s*\(\s*\)/;
    # The error of a result: r.error(), r->error(), (*r).error(), std::move(r.error()), std::move(*r).error().
    my $err = qr/(?:std::move\s*\(\s*(?:$id|\(\s*\*\s*$id\s*\))\s*$of\s*\)|std::move\s*\(\s*\*?\s*$id\s*\)\s*$of|(?:$id|\(\s*\*\s*$id\s*\))\s*$of)/;
    my $wrap = qr/(?:(?:::)?tl::(?:make_)?unexpected\s*(?:<[^;()]*>)?\s*[({]\s*$err\s*[)}]|[A-Za-z_][\w:]*\s*(?:<[^;()]*>)?\s*\(\s*(?:::)?tl::unexpect\s*,\s*$err\s*\))/;
    my $text = $_;
    $text =~ s{//[^\n]*}{ " " x length($&) }ge;  # comments say what they like
    while ($text =~ /\b((?:co_)?return\s+$wrap\s*;)/g) {
      my ($stmt, $at) = ($1, $-[1]);
      my $line = 1 + (substr($text, 0, $at) =~ tr/\n//);
      $stmt =~ s/\s+/ /g;
      $stmt =~ s/\( /(/g;
      $stmt =~ s/ \)/)/g;
      print "$ARGV|$line|$stmt\n";
    }
  '
}

found=$(git ls-files 'src/*.cpp' 'src/*.hpp' 'src/*.h' 'src/*.cc' 'apps/*.cpp' 'apps/*.hpp' 'apps/*.h' 'apps/*.cc' |
  forwards)

bad=0
declare -A room=()
for entry in "${ALLOWED[@]}"; do room[$entry]=$((${room[$entry]:-0} + 1)); done
while IFS='|' read -r file line stmt; do
  [[ -n "$file" ]] || continue
  key="$file|$stmt"
  if [[ ${room[$key]:-0} -gt 0 ]]; then
    room[$key]=$((room[$key] - 1))
  else
    echo "forwards: $file:$line: $stmt: pass the error up with KIV_TRY (KIV_CO_TRY in a coroutine)" >&2
    bad=1
  fi
done <<<"$found"
for key in "${!room[@]}"; do
  if [[ ${room[$key]} -gt 0 ]]; then
    echo "forwards: allowed forward no longer found: ${key/|/: }" >&2
    bad=1
  fi
done

if [[ $bad -ne 0 ]]; then
  echo "forwards: an error is passed up with KIV_TRY or KIV_CO_TRY; a forward written out needs its reason in scripts/check-forwards.sh" >&2
  exit 1
fi
echo "forwards: ok"
