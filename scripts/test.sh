#!/usr/bin/env bash
# The whole test run: installs what is missing, builds every configuration
# and runs every suite. Used by the README's test command and by CI.
#   0. the format check: every C++ file as clang-format-19 writes it
#      (.clang-format; run scripts/format.sh to format the tree);
#      then the page's script linted (ESLint, scripts/lint_page.sh);
#      then clang-19's thread-safety analysis (scripts/thread_safety.sh):
#      every GUARDED_BY member is touched only under its lock;
#   1. native, AddressSanitizer + UndefinedBehaviorSanitizer (preset asan,
#      warnings as errors): the whole suite; the agent and zrnsim that the
#      end-to-end tests start are sanitized too;
#      then the short forms of the reliability campaigns on those binaries;
#   2. native, ThreadSanitizer (preset tsan): the whole suite;
#   3. a short fuzz run of every reader of outside input (scripts/fuzz.sh,
#      FUZZ_SECONDS per target; its clang build takes about three minutes);
#   4. the Windows builds, the i686 suite and the installer test of the MSI
#      package under 32-bit Wine (scripts/windows.sh).
# A sanitizer report in any process, test or child, fails the run: every
# report goes to a file under build/<preset>/sanitizer-reports, and that
# folder must stay empty.
# Environment: JOBS; FUZZ_SECONDS (per target, default 15; 0: no fuzz run);
# ZRN_SKIP_WINDOWS=1 skips step 4.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
start=$(date +%s)
bash scripts/deps.sh
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-15}

TIMES=()
step_name=""
step_start=0
step() {
  step_done
  step_name=$*
  step_start=$(date +%s)
  echo
  echo "==== $* ($((step_start - start))s)"
}
step_done() {
  [[ -n $step_name ]] && TIMES+=("$(printf '%-60s %5ss' "$step_name" "$(($(date +%s) - step_start))")")
  step_name=""
}

# sanitized PRESET COMMAND...: runs the command with every sanitizer report
# (of the command and of every program it starts) written to a file in
# build/PRESET/sanitizer-reports; fails when there is one.
sanitized() {
  local preset=$1 reports=$ROOT/build/$1/sanitizer-reports
  shift
  mkdir -p "$reports"
  local common="halt_on_error=1:log_path=$reports/report"
  local rc=0
  ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1" \
  UBSAN_OPTIONS="$common:print_stacktrace=1" \
  LSAN_OPTIONS="suppressions=$ROOT/scripts/sanitizers/lsan.supp" \
  TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$ROOT/scripts/sanitizers/tsan.supp" \
    "$@" || rc=$?
  if compgen -G "$reports/report*" >/dev/null; then
    echo "error: sanitizer reports in $reports:" >&2
    for f in "$reports"/report*; do echo "---- $f" >&2; head -80 "$f" >&2; done
    return 1
  fi
  return $rc
}
build_preset() {
  step "native $1: configure and build"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$JOBS"
  rm -rf "build/$1/sanitizer-reports"
}

step "format check (clang-format-19)"
bash scripts/format.sh --check

step "page script lint (ESLint)"
bash scripts/lint_page.sh

step "thread-safety analysis (clang-19, preset thread-safety)"
JOBS=$JOBS bash scripts/thread_safety.sh

build_preset asan
step "native asan: tests"
sanitized asan ctest --preset asan -j "$JOBS"
step "native asan: reliability campaigns, short forms"
export ZRN_BUILD=$ROOT/build/asan
sanitized asan python3 scripts/campaigns/crash.py --files 40 --kills 6 --work build/campaigns/ci-crash
sanitized asan python3 scripts/campaigns/faults.py --short --work build/campaigns/ci-faults
sanitized asan python3 scripts/campaigns/badinput.py --short --work build/campaigns/ci-badinput
sanitized asan python3 scripts/campaigns/stop.py --short --work build/campaigns/ci-stop
sanitized asan python3 scripts/campaigns/powercut.py --cuts 6 --work build/campaigns/ci-powercut

build_preset tsan
step "native tsan: tests"
sanitized tsan ctest --preset tsan -j "$JOBS"

if [[ $FUZZ_SECONDS != 0 ]]; then
  step "fuzz: ${FUZZ_SECONDS}s per target"
  bash scripts/fuzz.sh "$FUZZ_SECONDS"
fi

if [[ -f cmake/windows.cmake && "${ZRN_SKIP_WINDOWS:-0}" != 1 ]]; then
  step "windows (scripts/windows.sh)"
  # The Windows tests reach the native zrnsim of the asan build.
  ZRN_NATIVE_PRESET=asan bash scripts/windows.sh
fi
step_done
echo
echo "==== times"
for t in "${TIMES[@]}"; do echo "  $t"; done
echo "==== all suites passed ($(( $(date +%s) - start ))s)"
