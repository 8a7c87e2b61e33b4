#!/usr/bin/env bash
# The Windows half of the test run (scripts/test.sh calls it; it also runs
# alone, from any folder):
#   1. the 32-bit product executable build/win32/zrnagent.exe (MinGW-w64
#      i686, release, static, warnings as errors), checked to be a PE32 i386
#      image that imports system DLLs only;
#   2. the i686 test build build/win32-test and the whole suite under 32-bit
#      Wine, the Windows suite of record. Debian's wine32 runs in a Debian 12
#      i386 tree made with debootstrap in build/i386-root (kept between runs),
#      entered through a private mount namespace and chroot that binds in
#      /proc, /dev, the source tree with its build folder and the host's
#      amd64 libraries and CTest, so that CTest and the native zrnsim the
#      tests start run there too. Needs root (mounts and chroot).
#      Where the kernel cannot execute i386 programs, the x86_64 test build
#      build/win64 runs under the host's wine64 instead, and the run says
#      what it did not test;
#   3. the MSI package build/msi/zrnagent.msi (wixl, installer/zrnagent.wxs)
#      and the installer test under 32-bit Wine (scripts/msi_test.sh).
# A Wine run is judged by the count of tests that ran, never by its exit
# status alone: Wine can exit 0 without running a program at all.
# Environment: JOBS (parallel jobs, default: all cores); ZRN_NATIVE_PRESET
# (the native preset that provides zrnsim, default debug).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
WINE64=/usr/lib/wine/wine64
WINESERVER64=/usr/lib/wine/wineserver
# Inside the i386 tree.
WINE32=/usr/lib/wine/wine
WINESERVER32=/usr/lib/wine/wineserver
TREE=$ROOT/build/i386-root
WIN32_DIR=$ROOT/build/win32
WIN32_TEST_DIR=$ROOT/build/win32-test
WIN64_DIR=$ROOT/build/win64
MSI_DIR=$ROOT/build/msi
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

# ---------------------------------------------------------------- the i386 tree
# in_tree COMMAND...: runs a command inside the i386 tree, in a mount
# namespace of its own (the binds vanish with it), as the same paths: the
# source tree with its build folder, and the host's amd64 libraries, loader,
# cmake and ctest, which the tree has none of.
HOST_BINDS=(/usr/lib/x86_64-linux-gnu /usr/lib64 /usr/bin/cmake /usr/bin/ctest)
for d in /usr/share/cmake-*; do HOST_BINDS+=("$d"); done
in_tree() {
  # Mount points, made anew each time: the host's cmake may have moved on.
  mkdir -p "$TREE$ROOT"
  local b
  for b in "${HOST_BINDS[@]}"; do
    if [[ -d $b ]]; then mkdir -p "$TREE$b"; elif [[ ! -e $TREE$b ]]; then : >"$TREE$b"; fi
  done
  unshare -m --propagation private -- /bin/sh -ec '
    tree=$1 root=$2 n=$3
    shift 3
    mount --bind /proc "$tree/proc"
    mount --rbind /dev "$tree/dev"
    mount --bind "$root" "$tree$root"
    while [ "$n" -gt 0 ]; do
      mount --bind "$1" "$tree$1"
      shift
      n=$((n - 1))
    done
    exec chroot "$tree" "$@"
  ' in_tree "$TREE" "$ROOT" "${#HOST_BINDS[@]}" "${HOST_BINDS[@]}" "$@"
}

# The mirror of this machine's own apt sources (deb822 .sources or one-line
# .list files), so that nothing names a host here.
apt_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk '
      /^[ \t]*$/ { if (deb && debian && uri != "") { print uri; exit } deb = debian = 0; uri = ""; next }
      /^Types:/ && / deb( |$)/ { deb = 1 }
      /^URIs:/ { uri = $2 }
      /^Suites:/ && /(^| )bookworm( |$)/ { debian = 1 }
      END { if (deb && debian && uri != "") print uri }
    ' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk '$1 == "deb" && $0 ~ / bookworm / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$f"
  done
}

# make_tree: the Debian 12 i386 tree with wine32, when it is not there yet
# (the marker file is written last, so a broken attempt is made anew).
make_tree() {
  local marker=$TREE/.zrn-tree-ready
  if [[ -f $marker ]]; then
    echo "i386 tree $TREE is there"
    return
  fi
  local mirror
  mirror=$(apt_mirror | head -1)
  [[ -n $mirror ]] || { echo "error: no bookworm mirror in this machine's apt sources" >&2; exit 1; }
  rm -rf "$TREE"
  mkdir -p "$TREE"
  debootstrap --arch=i386 --variant=minbase bookworm "$TREE" "$mirror" >"$TREE.log" 2>&1 ||
    { tail -20 "$TREE.log" >&2; echo "error: debootstrap failed ($TREE.log)" >&2; exit 1; }
  # The amd64 loader's path (in_tree binds the host's /usr/lib64 there).
  ln -sfn usr/lib64 "$TREE/lib64"
  in_tree /bin/sh -c 'export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends wine32 tzdata' \
    >>"$TREE.log" 2>&1 ||
    { tail -20 "$TREE.log" >&2; echo "error: wine32 did not install in $TREE ($TREE.log)" >&2; exit 1; }
  touch "$marker"
}

# ---------------------------------------------------------------- Wine
# A prefix and its server belong to one build folder; the servers are ended
# on every way out of this script, so no wineserver outlives the run.
# WINE_RUNNERS: how to run a program of that prefix ("host" or "tree").
WINE_PREFIXES=()
WINE_RUNNERS=()
wine_cmd() {
  local runner=$1
  shift
  if [[ $runner == tree ]]; then in_tree "$@"; else "$@"; fi
}
stop_wine() {
  local i server
  for i in "${!WINE_PREFIXES[@]}"; do
    server=$WINESERVER64
    [[ ${WINE_RUNNERS[$i]} == tree ]] && server=$WINESERVER32
    WINEPREFIX=${WINE_PREFIXES[$i]} wine_cmd "${WINE_RUNNERS[$i]}" "$server" -k 2>/dev/null || true
  done
  # Simulators that a crashed Windows test left behind (under Wine they
  # cannot follow their test's end themselves).
  pkill -f -- "$NATIVE_DIR/zrnsim --port [0-9]+ --instance " 2>/dev/null || true
}
trap stop_wine EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start_wine RUNNER WINE WINESERVER PREFIX: creates the prefix when missing (a
# few seconds) and starts a persistent server for it, so that each test does
# not pay Wine's start-up.
start_wine() {
  local runner=$1 wine=$2 server=$3 prefix=$4
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  WINE_PREFIXES+=("$prefix")
  WINE_RUNNERS+=("$runner")
  export WINEPREFIX=$prefix
  if [[ ! -f $prefix/system.reg ]]; then
    echo "creating Wine prefix $prefix"
    rm -rf "$prefix"
    wine_cmd "$runner" "$wine" wineboot --init >/dev/null 2>&1 || true
    wine_cmd "$runner" "$server" -w
    [[ -f $prefix/system.reg ]] || { echo "error: Wine could not create $prefix" >&2; exit 1; }
  fi
  wine_cmd "$runner" "$server" -p
  # The first program of a server session starts Wine's own services, which
  # keep the standard handles they inherit; start them here, away from the
  # pipes through which CTest reads a test's output and waits for its end.
  wine_cmd "$runner" "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1
  unset WINEPREFIX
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

# ran_tests LOG: the names of the tests in a LastTest.log whose program
# really ran: a test of a Windows test executable counts only when its output
# holds GoogleTest's closing line ("[==========] N tests from M test suites
# ran."); one of another program (a cmake script) when it passed.
ran_tests() {
  awk '
    { sub(/\r$/, "") }
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; gtest = 0; ran = 0; next }
    /^Command: / { gtest = ($0 ~ /wine-run/) }
    /^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\./ { ran = 1 }
    /^Test (Passed|Failed)\.?$/ || /^Test Skipped/ || /^"[^"]*" end time:/ {
      if (name != "" && (ran || (!gtest && $0 ~ /Passed/))) print name
      name = ""
    }
  ' "$1" | sort -u
}

# run_wine_suite RUNNER BUILD_DIR: the whole suite under Wine. Wine itself now
# and then fails a test that has nothing to do with the code under test (a
# program that does not start under a loaded wineserver, its service manager
# stuck in stop-pending, a file it keeps locked a moment too long); the native
# suites have already run the same tests strictly. So the tests that fail here
# run once more, alone and one at a time; they are named, and one that fails
# again fails the run.
# A test that passes only on that second run is counted and named in the
# summary (SECOND_RUN), so that a test that Wine makes flaky stays visible.
# Then the count: every test that CTest knows must have run (ran_tests), and
# each test executable must have listed tests at all; otherwise the run fails,
# whatever the exit statuses said.
SECOND_RUN=()
run_wine_suite() {
  local runner=$1 dir=$2
  local status=0
  local tmp=$dir/Testing/Temporary
  local failed=$tmp/LastTestsFailed.log
  wine_cmd "$runner" ctest --test-dir "$dir" -j "$JOBS" --output-on-failure || status=$?
  cp "$tmp/LastTest.log" "$tmp/FirstRun.log" 2>/dev/null || true
  print_skips "$dir"
  local retried=""
  if [[ $status != 0 && -f $failed ]]; then
    echo
    echo "==== windows: failed under Wine, run once more one at a time:"
    sed 's/^[0-9]*:/  /' "$failed"
    local first
    first=$(sed 's/^[0-9]*://' "$failed" | sort)
    status=0
    wine_cmd "$runner" ctest --test-dir "$dir" --rerun-failed --output-on-failure || status=$?
    retried=$tmp/LastTest.log
    # CTest rewrites the list with the failures of the second run (and
    # removes it when there are none).
    local again=""
    [[ $status == 0 || ! -f $failed ]] || again=$(sed 's/^[0-9]*://' "$failed" | sort)
    local t
    while IFS= read -r t; do
      SECOND_RUN+=("$(basename "$dir"): $t")
    done < <(comm -23 <(printf '%s\n' "$first") <(printf '%s\n' "$again") | sed '/^$/d')
  fi
  count_suite "$runner" "$dir" "$tmp/FirstRun.log" "$retried" || status=1
  return $status
}

# count_suite RUNNER BUILD_DIR FIRST_LOG [RETRY_LOG]: compares the tests that
# ran with the tests that the build has; prints "N of N tests ran".
count_suite() {
  local runner=$1 dir=$2 first=$3 retry=$4
  local known ran missing
  known=$(wine_cmd "$runner" ctest --test-dir "$dir" -N | awk '/^ *Test +#[0-9]+: / { print $3 }' | sort -u)
  ran=$( { ran_tests "$first"; [[ -z $retry ]] || ran_tests "$retry"; } | sort -u)
  missing=$(comm -23 <(printf '%s\n' "$known") <(printf '%s\n' "$ran") | sed '/^$/d')
  local nknown nran
  nknown=$(sed '/^$/d' <<<"$known" | wc -l)
  nran=$(comm -12 <(printf '%s\n' "$known") <(printf '%s\n' "$ran") | sed '/^$/d' | wc -l)
  echo "==== windows: $(basename "$dir"): $nran of $nknown tests ran"
  local ok=0 exe listed
  for exe in zrn_unit_tests zrn_e2e_tests; do
    listed=$(awk -v e="$exe" 'BEGIN { n = 0 } FILENAME ~ e { n += gsub(/add_test\(/, "") } END { print n }' \
      "$dir"/"$exe"*_tests.cmake 2>/dev/null || echo 0)
    if [[ ${listed:-0} == 0 ]]; then
      echo "error: $exe.exe listed no tests under Wine (did it run at all?)" >&2
      ok=1
    fi
  done
  if [[ -n $missing ]]; then
    echo "error: these tests did not run (no GoogleTest result in their output):" >&2
    sed 's/^/  /' <<<"$missing" >&2
    ok=1
  fi
  [[ $nknown -gt 0 ]] || { echo "error: no tests in $dir" >&2; ok=1; }
  return $ok
}

# ---------------------------------------------------------------- i386 support
# 32-bit Wine needs a kernel that executes i386 programs; detect it instead
# of assuming. Wine itself comes from the tree.
I386_REASON=""
detect_i386() {
  local probe
  probe=$(mktemp)
  # The smallest i386 ELF program: exit(0) through int 0x80.
  python3 - "$probe" <<'PYEOF'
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
PYEOF
  chmod +x "$probe"
  if ! "$probe" 2>/dev/null; then
    I386_REASON="this machine cannot execute i386 programs (kernel without 32-bit support)"
  elif [[ $(id -u) != 0 ]]; then
    I386_REASON="the i386 tree needs root (mount namespace and chroot)"
  fi
  rm -f "$probe"
  [[ -z $I386_REASON ]]
}
RUN_I386=0
if detect_i386; then RUN_I386=1; fi

# ---------------------------------------------------------------- 1. i686 product
part "i686 product executable: configure and build (release, static)"
cmake --preset win32 >/dev/null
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

# The test builds: -Og without debug information compiles in about half the
# time of -O2 (the optimised code is built and checked as the product). Not
# -O0: there GCC 12 emits C++23's inline std::type_info::operator== out of
# line, which then clashes with the copy in the static libstdc++ at link
# time. At -Og GCC's flow analysis is partial and reports false "may be used
# uninitialized" inside libstdc++ (std::stop_source); the -O2 product build
# keeps the check.
if [[ $RUN_I386 == 1 ]]; then
  # ------------------------------------------------------------ 2. i686 tests under 32-bit Wine
  part "i386 tree with wine32 (build/i386-root)"
  make_tree
  part_done

  part "i686 test build: configure and build (preset win32-test)"
  cmake --preset win32-test "${ZRNSIM_ARG[@]}" >/dev/null
  cmake --build --preset win32-test -j "$JOBS"
  part_done

  part "i686 suite under 32-bit Wine: Wine prefix and server"
  start_wine tree "$WINE32" "$WINESERVER32" "$WIN32_TEST_DIR/wineprefix"
  part_done

  part "i686 suite under 32-bit Wine: tests"
  run_wine_suite tree "$WIN32_TEST_DIR"
  part_done
else
  # ------------------------------------------------------------ 2'. x86_64 tests under wine64
  echo
  echo "==== windows: i686 suite and installer test skipped, the x86_64 build runs instead: $I386_REASON"
  part "x86_64 test build: configure and build (preset win64)"
  cmake --preset win64 "${ZRNSIM_ARG[@]}" >/dev/null
  cmake --build --preset win64 -j "$JOBS"
  part_done

  part "x86_64 suite under wine64: Wine prefix and server"
  start_wine host "$WINE64" "$WINESERVER64" "$WIN64_DIR/wineprefix"
  part_done

  part "x86_64 suite under wine64: tests"
  run_wine_suite host "$WIN64_DIR"
  part_done
fi

# ---------------------------------------------------------------- 3. the MSI package
# build_msi VERSION EXE: build/msi/VERSION/zrnagent.msi from EXE (wixl takes
# its sources relative to the working folder).
build_msi() {
  local version=$1 exe=$2 dir=$MSI_DIR/$1
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$exe" "$dir/zrnagent.exe"
  (cd "$dir" && wixl -a x86 -D Version="$version" -D Description="$DESCRIPTION" \
    -D SourceExe=zrnagent.exe -o zrnagent.msi "$ROOT/installer/zrnagent.wxs")
  # The older version is removed right after InstallInitialize, before this
  # one installs (WiX's Schedule="afterInstallInitialize", which wixl lacks:
  # it puts RemoveExistingProducts after InstallFinalize, where removing the
  # older version would stop the service that this one just started).
  msibuild "$dir/zrnagent.msi" \
    -q "UPDATE InstallExecuteSequence SET Sequence = 1502 WHERE Action = 'RemoveExistingProducts'"
  msiinfo export "$dir/zrnagent.msi" ServiceInstall | grep -q $'^Service\tKavrena\t' ||
    { echo "error: $dir/zrnagent.msi registers no service Kavrena" >&2; exit 1; }
}
VERSION=$(sed -n 's/^project(zrnagent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
DESCRIPTION=$(sed -n '/kServiceDescription =/{n; s/^ *"\(.*\)";$/\1/p}' src/core/version.h)
[[ -n $VERSION && -n $DESCRIPTION ]] || { echo "error: no version or description for the MSI" >&2; exit 1; }

part "MSI package (wixl): build/msi/$VERSION/zrnagent.msi"
build_msi "$VERSION" "$EXE"
MSI=$MSI_DIR/$VERSION/zrnagent.msi
echo "MSI package: $MSI ($(stat -c %s "$MSI") bytes)"
part_done

if [[ $RUN_I386 == 1 ]]; then
  # An upgrade to test with: a higher version whose executable differs (a
  # marker after the image, which Windows does not load).
  IFS=. read -r major minor patch <<<"$VERSION"
  NEXT=$major.$minor.$((patch + 1))
  part "installer test under 32-bit Wine (install, sale, upgrade to $NEXT, uninstall)"
  mkdir -p "$MSI_DIR/upgrade-exe"
  { cat "$EXE"; printf 'zrnagent upgrade test build %s\n' "$NEXT"; } >"$MSI_DIR/upgrade-exe/zrnagent.exe"
  build_msi "$NEXT" "$MSI_DIR/upgrade-exe/zrnagent.exe"
  in_tree /bin/bash "$ROOT/installer/msi_test.sh" "$MSI" "$MSI_DIR/$NEXT/zrnagent.msi" \
    "$MSI_DIR/$NEXT/zrnagent.exe" "$MSI_DIR/wineprefix" "$NATIVE_DIR/zrnsim"
  part_done
fi

summary
echo "Windows executable: $EXE"
echo "MSI package: $MSI"
