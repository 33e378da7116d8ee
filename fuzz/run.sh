#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for FUZZ_SECONDS each (default 60) over a working copy of
# its seed corpus, and fails when any finds a crash, a sanitizer report, a leak or a slow input (over
# FUZZ_TIMEOUT seconds, default 10). Inputs that fail are kept as build/asan/fuzz-artifacts/NAME-*.
# FUZZ_JOBS targets run at once (default: the number of cores).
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

# One target; its report goes to standard output, and a failure also leaves NAME.failed beside its log.
run_one() {
  local name=$1 exe="$BIN/kiv-fuzz-$1" log="$ART/$1.log"
  rm -f "$ART/$name.failed"
  if [[ ! -x "$exe" ]]; then
    echo "fuzz: $exe missing (cmake --build --preset fuzz)"
    touch "$ART/$name.failed"
    return
  fi
  mkdir -p "$WORK/$name"
  if "$exe" -max_total_time="$SECONDS_EACH" -timeout="$TIMEOUT" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$ART/$name-" "$WORK/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "fuzz: $name for ${SECONDS_EACH}s: $(grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec' "$log" | tr '\n' ' ')"
  else
    echo "fuzz: $name FAILED; the end of $log:"
    tail -40 "$log"
    touch "$ART/$name.failed"
  fi
}

# The targets run side by side, FUZZ_JOBS at a time (default: one a core); each still gets its whole
# budget of one core.
JOBS="${FUZZ_JOBS:-$(nproc)}"
for name in "${names[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $JOBS ]]; do wait -n; done
  run_one "$name" >"$ART/$name.report" 2>&1 &
done
wait

failed=()
for name in "${names[@]}"; do
  if [[ -e "$ART/$name.failed" ]]; then
    cat "$ART/$name.report" >&2
    failed+=("$name")
  else
    cat "$ART/$name.report"
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ok (${#names[@]} targets, ${SECONDS_EACH}s each)"
