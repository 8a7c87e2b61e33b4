#!/usr/bin/env bash
# Clang's thread-safety analysis over the sources that build on Linux: a
# member declared GUARDED_BY a lock (base/mutex.h) is read and written only
# with that lock held, a REQUIRES function called only with it held. A
# syntax-only pass (no code generation), about three CPU seconds a file.
# Tests are left out: they hold no annotated locks and reach no guarded
# member, and they double the time. The Windows sources build only with
# MinGW.
# Usage: scripts/thread_safety.sh [FILE...]   (default: src, tools, fuzz)
# Environment: JOBS; CLANGXX (default clang++-19).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
CLANGXX=${CLANGXX:-clang++-19}
if [[ $# -gt 0 ]]; then
  files=("$@")
else
  mapfile -t files < <(find src tools fuzz -name '*.cpp' -not -name '*_test.cpp' \
    -not -path 'src/platform/windows/*' | sort)
fi
# core/version.h reads the version from a header that the build generates
# (cmake/version.h.in); the analysis needs the header, not the number.
generated=$(mktemp -d)
trap 'rm -rf "$generated"' EXIT
sed 's/@PROJECT_VERSION@/0/' cmake/version.h.in >"$generated/build_version.h"
rc=0
printf '%s\n' "${files[@]}" |
  xargs -P "$JOBS" -n 4 "$CLANGXX" -std=c++23 -fsyntax-only -Isrc -Ifuzz -I"$generated" \
    -Wthread-safety -Werror=thread-safety || rc=$?
if [[ $rc != 0 ]]; then
  echo "thread-safety: FAILED (the analysis above names each access without its lock)" >&2
  exit 1
fi
echo "thread-safety: ${#files[@]} files, no access without its lock"
