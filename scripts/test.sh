#!/usr/bin/env bash
# The whole test run: installs what is missing, builds every configuration
# and runs every suite. Used by the README's test command and by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash scripts/deps.sh
JOBS=${JOBS:-$(nproc)}

step() { echo; echo "==== $* ($(( $(date +%s) - start ))s)"; }

step "native: configure and build (debug, warnings as errors)"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$JOBS"
step "native: tests"
ctest --preset debug -j "$JOBS"

if [[ -f cmake/windows.cmake && "${ZRN_SKIP_WINDOWS:-0}" != 1 ]]; then
  bash scripts/windows.sh
fi
step "all suites passed"
