#!/usr/bin/env bash
# The benchmark of the running agent (make bench; make bench QUICK=1 for the
# short form). Linux only; every address it uses is 127.0.0.1.
#
# Builds release zrnagent, zrnsim and the driver zrnbench (cmake --preset
# release), the 32-bit Windows executable when build/win32/zrnagent.exe is
# missing (the MSI package's size is shown when scripts/windows.sh has built
# build/msi/<version>/zrnagent.msi), then runs bench/zrnbench, which starts zrnsim on a free loopback
# port and a copy of zrnagent in build/bench-run (BENCH_DIR/bench-run), measures,
# and prints one table whose last line is
#   bench: latency_ratio=R burst_s=S serial_limit_s=L burst_ratio=B burst_ratio_less_pause=P burst_ratio_floor=Q drain_per_floor=D cpu_ms_per_file=C peak_rss_mb=M idle_cpu_s=I idle_rss_mb=J exe_kb=K msi_kb=N fs=F
#
# Environment:
#   QUICK=1        fewer files and a short idle part (under a minute once built)
#   PROFILE=perf   also record the agent with perf during the burst and print
#                  the hottest functions (bench-run/perf.txt)
#   JOBS           parallel build jobs (default 2)
#   BENCH_DIR      the folder that gets the agent's working folders, bench-run
#                  (default build): BENCH_DIR=/dev/shm puts them in memory
# It measures and asserts nothing: it is not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-2}
WORK=${BENCH_DIR:-$ROOT/build}/bench-run

# ---------------------------------------------------------------- dependencies
EXTRA=""
[[ ${PROFILE:-} == perf ]] && EXTRA="linux-perf"
ZRN_DEPS_EXTRA="$EXTRA" bash scripts/deps.sh

# ---------------------------------------------------------------- builds
echo "bench: building release zrnagent, zrnsim, zrnbench" >&2
cmake --preset release >/dev/null
cmake --build --preset release -j "$JOBS" --target zrnagent zrnsim zrnbench >&2
WIN_EXE=$ROOT/build/win32/zrnagent.exe
if [[ ! -f $WIN_EXE ]]; then
  echo "bench: building the 32-bit Windows executable" >&2
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 -j "$JOBS" >&2
fi
VERSION=$(sed -n 's/^project(zrnagent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
WIN_MSI=$ROOT/build/msi/$VERSION/zrnagent.msi
[[ -f $WIN_MSI ]] || WIN_MSI=""
mkdir -p "$WORK"
strip -o "$ROOT/build/zrnagent.stripped" build/release/zrnagent

ARGS=(--agent build/release/zrnagent --sim build/release/zrnsim --work "$WORK"
      --sample examples/K0001.INP --stripped "$ROOT/build/zrnagent.stripped" --windows-exe "$WIN_EXE"
      --windows-msi "$WIN_MSI")
[[ -n ${QUICK:-} && ${QUICK:-} != 0 ]] && ARGS+=(--quick)
[[ ${PROFILE:-} == perf ]] && ARGS+=(--perf)
exec build/release/zrnbench "${ARGS[@]}"
