#!/usr/bin/env bash
# Formats every C++ file of the tree with clang-format-19 (.clang-format).
# --check: changes nothing, lists what differs and fails when anything does.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ ${1:-} == --check ]]; then
  clang-format-19 --dry-run -Werror "${files[@]}"
  echo "format: ${#files[@]} files as clang-format-19 writes them"
else
  clang-format-19 -i "${files[@]}"
fi
