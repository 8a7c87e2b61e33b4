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
step "native: reliability campaigns, short forms"
python3 scripts/campaigns/crash.py --files 40 --kills 6 --work build/campaigns/ci-crash
python3 scripts/campaigns/faults.py --short --work build/campaigns/ci-faults
python3 scripts/campaigns/badinput.py --short --work build/campaigns/ci-badinput

if [[ -f cmake/windows.cmake && "${ZRN_SKIP_WINDOWS:-0}" != 1 ]]; then
  bash scripts/windows.sh
fi
step "all suites passed"
