#!/usr/bin/env bash
# Clang's thread-safety analysis: a member declared GUARDED_BY a lock
# (base/mutex.h) is read and written only with that lock held, a REQUIRES
# function called only with it held. Builds the preset thread-safety
# (build/thread-safety): every source of src/ (the Windows ones compiled for
# i686 MinGW), tools/, fuzz/ and bench/, checked without code generation
# (-fsyntax-only); a second run checks only what changed since the first.
# Tests are left out: they hold no annotated locks and reach no guarded
# member.
# Environment: JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
rc=0
cmake --preset thread-safety >/dev/null
cmake --build --preset thread-safety -j "$JOBS" || rc=$?
if [[ $rc != 0 ]]; then
  echo "thread-safety: FAILED (the analysis above names each access without its lock)" >&2
  exit 1
fi
echo "thread-safety: no access without its lock"
