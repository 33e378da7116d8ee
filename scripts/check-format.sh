#!/usr/bin/env bash
# Fails when a C++ file differs from what clang-format 14 makes of it with the repository's .clang-format.
# Usage: scripts/check-format.sh [FILE...]   (default: every tracked *.cpp and *.hpp)
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT="${CLANG_FORMAT:-clang-format-14}"
if [[ $# -gt 0 ]]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
fi
[[ ${#files[@]} -gt 0 ]] || exit 0
if ! "$CLANG_FORMAT" --dry-run -Werror "${files[@]}"; then
  echo "format: run $CLANG_FORMAT -i on the files above" >&2
  exit 1
fi
echo "format: ok"
