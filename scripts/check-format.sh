#!/usr/bin/env bash
# Lists the C++ files that differ from .clang-format and exits 1 when there is one.
#   scripts/check-format.sh            every C++ file git tracks
#   scripts/check-format.sh FILE...    only these
# Needs clang-format-14 (Debian package clang-format-14); $CLANG_FORMAT names another binary.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${CLANG_FORMAT:-clang-format-14}
command -v "$tool" >/dev/null || { echo "check-format: $tool is missing (apt-get install clang-format-14)" >&2; exit 2; }

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp')
fi

unformatted=0
for file in "${files[@]}"; do
  if ! "$tool" --dry-run --Werror --style=file -- "$file" >/dev/null 2>&1; then
    echo "$file"
    unformatted=$((unformatted + 1))
  fi
done
if [ "$unformatted" -gt 0 ]; then
  echo "check-format: $unformatted of ${#files[@]} files differ from .clang-format (fix: $tool -i FILE)" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
