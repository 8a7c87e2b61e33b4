#!/usr/bin/env bash
# The Windows half of the test run (scripts/test.sh calls it; it also runs
# alone, from any folder):
#   1. the 32-bit product executable build/win32/zrnagent.exe (MinGW-w64
#      i686, release, static, warnings as errors), checked to be a PE32 i386
#      image that imports system DLLs only;
#   2. the x86_64 Windows test build build/win64 and the whole suite under
#      wine64, in a Wine prefix of its own inside the build folder;
#   3. where this machine can execute i386 programs and 32-bit Wine is
#      installed, the suite as i686 (build/win32) as well.
# Environment: JOBS (parallel jobs, default: all cores); ZRN_NATIVE_PRESET
# (the native preset that provides zrnsim, default debug).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
WINE64=/usr/lib/wine/wine64
WINE32=/usr/lib/wine/wine
WINESERVER=/usr/lib/wine/wineserver
WIN32_DIR=$ROOT/build/win32
WIN64_DIR=$ROOT/build/win64
# The native build whose zrnsim the Windows tests reach (scripts/test.sh
# passes asan, the build it has made already).
NATIVE_PRESET=${ZRN_NATIVE_PRESET:-debug}
NATIVE_DIR=$ROOT/build/$NATIVE_PRESET

bash scripts/deps.sh

# ---------------------------------------------------------------- timing
TIMES=()
part_start=0
part() {
  part_name=$1
  part_start=$(date +%s.%N)
  echo
  echo "==== windows: $part_name"
}
part_done() {
  local secs
  secs=$(awk -v a="$part_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  echo "---- $part_name: ${secs}s"
  TIMES+=("$(printf '%-66s %7ss' "$part_name" "$secs")")
}
summary() {
  echo
  echo "==== windows: times"
  local t
  for t in "${TIMES[@]}"; do echo "  $t"; done
  echo "==== windows: ${#SECOND_RUN[@]} tests passed only on their second run"
  for t in "${SECOND_RUN[@]}"; do echo "  $t"; done
}

# ---------------------------------------------------------------- Wine
# The prefix and its server belong to one build folder; the server is ended
# on every way out of this script, so no wineserver outlives the run.
WINE_PREFIXES=()
stop_wine() {
  local p
  for p in "${WINE_PREFIXES[@]}"; do
    WINEPREFIX=$p "$WINESERVER" -k 2>/dev/null || true
  done
  # Simulators that a crashed Windows test left behind (under Wine they
  # cannot follow their test's end themselves).
  pkill -f -- "$NATIVE_DIR/zrnsim --port [0-9]+ --instance " 2>/dev/null || true
}
trap stop_wine EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start_wine PREFIX: creates the prefix when missing (a few seconds) and starts
# a persistent server for it, so that each test does not pay Wine's start-up.
start_wine() {
  local prefix=$1
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  WINE_PREFIXES+=("$prefix")
  if [[ ! -f $prefix/system.reg ]]; then
    echo "creating Wine prefix $prefix"
    rm -rf "$prefix"
    WINEPREFIX=$prefix "$WINE64" wineboot --init >/dev/null 2>&1 || true
    WINEPREFIX=$prefix "$WINESERVER" -w
    [[ -f $prefix/system.reg ]] || { echo "error: Wine could not create $prefix" >&2; exit 1; }
  fi
  WINEPREFIX=$prefix "$WINESERVER" -p
  # The first program of a server session starts Wine's own services, which
  # keep the standard handles they inherit; start them here, away from the
  # pipes through which CTest reads a test's output and waits for its end.
  WINEPREFIX=$prefix "$WINE64" cmd.exe /c exit </dev/null >/dev/null 2>&1
}

# print_skips BUILD_DIR: every test that the last CTest run there skipped,
# with the reason it gave (GTEST_SKIP), so that no skip goes unseen.
print_skips() {
  local log=$1/Testing/Temporary/LastTest.log
  [[ -f $log ]] || return 0
  awk '
    { sub(/\r$/, "") }
    /: Skipped$/ { reason = ""; inside = 1; next }
    inside && /^\[  SKIPPED \] / {
      name = $4
      print "  skipped " name ": " reason
      inside = 0
      next
    }
    inside { reason = reason (reason == "" ? "" : " ") $0 }
  ' "$log" | sort -u
}

# run_wine_suite BUILD_DIR: the whole suite under Wine. Wine itself now and
# then fails a test that has nothing to do with the code under test (a
# program that does not start under a loaded wineserver, its service manager
# stuck in stop-pending, a file it keeps locked a moment too long); the native
# suites have already run the same tests strictly. So the tests that fail here
# run once more, alone and one at a time; they are named, and one that fails
# again fails the run.
# A test that passes only on that second run is counted and named in the
# summary (SECOND_RUN), so that a test that Wine makes flaky stays visible.
SECOND_RUN=()
run_wine_suite() {
  local dir=$1
  local status=0
  local failed=$dir/Testing/Temporary/LastTestsFailed.log
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure || status=$?
  print_skips "$dir"
  if [[ $status != 0 ]]; then
    echo
    echo "==== windows: failed under Wine, run once more one at a time:"
    sed 's/^[0-9]*:/  /' "$failed"
    local first
    first=$(sed 's/^[0-9]*://' "$failed" | sort)
    status=0
    ctest --test-dir "$dir" --rerun-failed --output-on-failure || status=$?
    # CTest rewrites the list with the failures of the second run (and
    # removes it when there are none).
    local again=""
    [[ $status == 0 || ! -f $failed ]] || again=$(sed 's/^[0-9]*://' "$failed" | sort)
    local t
    while IFS= read -r t; do
      SECOND_RUN+=("$(basename "$dir"): $t")
    done < <(comm -23 <(printf '%s\n' "$first") <(printf '%s\n' "$again") | sed '/^$/d')
    return $status
  fi
}

# ---------------------------------------------------------------- i386 support
# 32-bit Wine needs a kernel that executes i386 programs and the wine32
# package; detect both instead of assuming.
I386_REASON=""
detect_i386() {
  local probe
  probe=$(mktemp)
  # The smallest i386 ELF program: exit(0) through int 0x80.
  python3 - "$probe" <<'EOF'
import struct, sys
code = bytes([0x31, 0xdb, 0xb8, 0x01, 0x00, 0x00, 0x00, 0xcd, 0x80])  # xor ebx,ebx; mov eax,1; int 0x80
base = 0x08048000
ehdr_size, phdr_size = 52, 32
entry = base + ehdr_size + phdr_size
ehdr = b"\x7fELF" + bytes([1, 1, 1, 0]) + bytes(8)
ehdr += struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, entry, ehdr_size, 0, 0, ehdr_size, phdr_size, 1, 0, 0, 0)
size = ehdr_size + phdr_size + len(code)
phdr = struct.pack("<IIIIIIII", 1, 0, base, base, size, size, 5, 0x1000)
open(sys.argv[1], "wb").write(ehdr + phdr + code)
EOF
  chmod +x "$probe"
  if ! "$probe" 2>/dev/null; then
    I386_REASON="this machine cannot execute i386 programs (kernel without 32-bit support)"
  elif [[ ! -x $WINE32 ]]; then
    I386_REASON="32-bit Wine is not installed ($WINE32, Debian package wine32:i386)"
  elif ! "$WINE32" --version >/dev/null 2>&1; then
    I386_REASON="32-bit Wine ($WINE32) does not start"
  fi
  rm -f "$probe"
  [[ -z $I386_REASON ]]
}
RUN_I386=0
if detect_i386; then RUN_I386=1; fi

# ---------------------------------------------------------------- 1. i686 product
part "i686 product executable: configure and build (release, static)"
# The preset win32 (CMakePresets.json) builds the product; where its tests
# can run, the same folder builds them too.
cmake --preset win32 \
  -DZRN_BUILD_TESTS=$([[ $RUN_I386 == 1 ]] && echo ON || echo OFF) \
  -DZRN_WINE=$([[ $RUN_I386 == 1 ]] && echo "$WINE32") >/dev/null
cmake --build --preset win32 -j "$JOBS"
part_done

part "i686 product executable: check"
EXE=$WIN32_DIR/zrnagent.exe
header=$(i686-w64-mingw32-objdump -f "$EXE")
if ! grep -q "file format pei-i386" <<<"$header" || ! grep -q "architecture: i386" <<<"$header"; then
  echo "error: $EXE is not a PE32 Intel 80386 image:" >&2
  echo "$header" >&2
  exit 1
fi
# DLLs that every Windows installation has; anything else (libstdc++-6.dll,
# libgcc_s_dw2-1.dll, libwinpthread-1.dll, ...) would have to ship beside the
# executable. Extend the list when the code starts using another system DLL.
SYSTEM_DLLS='^(kernel32|user32|advapi32|shell32|ole32|oleaut32|msvcrt|ws2_32|mswsock|winhttp|bcrypt|crypt32|iphlpapi|secur32|userenv|rpcrt4|shlwapi|version|wtsapi32|netapi32|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'
imports=$(i686-w64-mingw32-objdump -p "$EXE" | awk '/DLL Name:/ { print $3 }')
bad=$(tr 'A-Z' 'a-z' <<<"$imports" | grep -Ev "$SYSTEM_DLLS" || true)
if [[ -n $bad ]]; then
  echo "error: $EXE imports DLLs that are not part of Windows:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "PE32 Intel 80386 console executable, imports: $(echo $imports)"
echo "Windows executable: $EXE ($(stat -c %s "$EXE") bytes)"
part_done

# ---------------------------------------------------------------- the simulator
# Windows tests reach the native zrnsim on 127.0.0.1; reuse the native build
# of scripts/test.sh, building only zrnsim when it is missing.
ZRNSIM_ARG=()
if compgen -G "tools/zrnsim/*.cpp" >/dev/null; then
  part "native zrnsim for the Windows tests"
  if [[ ! -f $NATIVE_DIR/build.ninja ]]; then cmake --preset "$NATIVE_PRESET" >/dev/null; fi
  cmake --build --preset "$NATIVE_PRESET" -j "$JOBS" --target zrnsim
  ZRNSIM_ARG=(-DZRN_ZRNSIM="$NATIVE_DIR/zrnsim")
  part_done
fi

# ---------------------------------------------------------------- 2. x86_64 tests under wine64
# The preset win64 (CMakePresets.json): -Og without debug information
# compiles in about half the time of -O2 (the optimised code is built and
# checked as the product). Not -O0: there GCC 12
# emits C++23's inline std::type_info::operator== out of line, which then
# clashes with the copy in the static libstdc++ at link time. At -Og GCC's
# flow analysis is partial and reports false "may be used uninitialized"
# inside libstdc++ (std::stop_source); the -O2 product build keeps the check.
part "x86_64 test build: configure and build (-Og, no debug information)"
cmake --preset win64 "${ZRNSIM_ARG[@]}" >/dev/null
cmake --build --preset win64 -j "$JOBS"
part_done

part "x86_64 suite under wine64: Wine prefix and server"
start_wine "$WIN64_DIR/wineprefix"
part_done

part "x86_64 suite under wine64: tests"
run_wine_suite "$WIN64_DIR"
part_done

# ---------------------------------------------------------------- 3. i686 tests under 32-bit Wine
if [[ $RUN_I386 == 1 ]]; then
  part "i686 suite under 32-bit Wine: build"
  cmake --build "$WIN32_DIR" -j "$JOBS"
  part_done
  part "i686 suite under 32-bit Wine: tests"
  start_wine "$WIN32_DIR/wineprefix"
  run_wine_suite "$WIN32_DIR"
  part_done
else
  echo
  echo "==== windows: i686 suite skipped: $I386_REASON"
fi

summary
echo "Windows executable: $EXE"
