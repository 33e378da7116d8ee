#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for FUZZ_SECONDS each (default 60) over a working copy of
# its seed corpus, and fails when any finds a crash, a sanitizer report, a leak or a slow input (over
# FUZZ_TIMEOUT seconds, default 10). Inputs that fail are kept as build/asan/fuzz-artifacts/NAME-*.
# Usage: fuzz/run.sh [NAME...]   (after `cmake --build --preset fuzz`)
set -uo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${FUZZ_SECONDS:-60}"
TIMEOUT="${FUZZ_TIMEOUT:-10}"
BIN=build/asan/bin
WORK=build/asan/fuzz-corpus
ART=build/asan/fuzz-artifacts
mkdir -p "$WORK" "$ART"

if [[ $# -gt 0 ]]; then
  names=("$@")
else
  names=()
  for d in fuzz/corpus/*/; do names+=("$(basename "$d")"); done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

failed=()
for name in "${names[@]}"; do
  exe="$BIN/kiv-fuzz-$name"
  if [[ ! -x "$exe" ]]; then
    echo "fuzz: $exe missing (cmake --build --preset fuzz)" >&2
    failed+=("$name")
    continue
  fi
  mkdir -p "$WORK/$name"
  log="$ART/$name.log"
  echo "fuzz: $name for ${SECONDS_EACH}s"
  if "$exe" -max_total_time="$SECONDS_EACH" -timeout="$TIMEOUT" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$ART/$name-" "$WORK/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec' "$log" | tr '\n' ' '
    echo
  else
    echo "fuzz: $name FAILED; the end of $log:" >&2
    tail -40 "$log" >&2
    failed+=("$name")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ok (${#names[@]} targets, ${SECONDS_EACH}s each)"
