#!/usr/bin/env bash
# Fuzzes every reader of outside input with libFuzzer (clang, ASan+UBSan):
#   ini   config.ini: the INI reader and loadConfig
#   inp   INP files: decoding, character mapping, invoice assembly
#   json  the terminal's answers: every record reader, the re-encoding
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (make fuzz SECONDS=300)
# Environment: FUZZ_SECONDS (default 60), JOBS.
# Each target starts from its seeds (fuzz/corpus/<target>, plus examples/ for
# inp) and a working corpus in build/fuzz/corpus/<target> that grows between
# runs. A crash, hang, leak or broken property stops the run; the input is
# saved under build/fuzz/artifacts/<target>/ and the script fails. The last
# line of each target reads
#   fuzz: target=T seconds=S runs=N corpus=C result=ok|FAILED
# Nothing here touches the network: the INP target answers its refund
# lookups with a function of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PER_TARGET=${1:-${FUZZ_SECONDS:-60}}
shift || true
TARGETS=("$@")
[[ ${#TARGETS[@]} -gt 0 ]] || TARGETS=(ini inp json)
JOBS=${JOBS:-$(nproc)}
BUILD=$ROOT/build/fuzz
# The ini target rewrites a scratch file for every input: keep it in memory
# where the system offers a tmpfs.
if [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi

bash scripts/deps.sh

echo "==== fuzz: build (clang, ASan+UBSan, libFuzzer)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$JOBS"

failed=0
for t in "${TARGETS[@]}"; do
  bin=$BUILD/fuzz/fuzz_$t
  [[ -x $bin ]] || { echo "fuzz: no target $t" >&2; exit 2; }
  work=$BUILD/corpus/$t
  artifacts=$BUILD/artifacts/$t
  mkdir -p "$work" "$artifacts"
  seeds=("$ROOT/fuzz/corpus/$t")
  [[ $t == inp ]] && seeds+=("$ROOT/examples")
  log=$BUILD/fuzz-$t.log
  echo
  echo "==== fuzz: $t for ${PER_TARGET}s"
  # -timeout: one input taking longer is a hang. -rss_limit_mb: memory
  # growth without bound is a finding too.
  set +e
  "$bin" "$work" "${seeds[@]}" -max_total_time="$PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
    -max_len=16384 -dict="$ROOT/fuzz/$t.dict" -artifact_prefix="$artifacts/" \
    -print_final_stats=1 >"$log" 2>&1
  rc=$?
  set -e
  runs=$(awk '/^stat::number_of_executed_units:/ { print $2 }' "$log" | tail -1)
  corpus=$(find "$work" -type f | wc -l)
  if [[ $rc -ne 0 ]]; then
    failed=1
    grep -E '^(==[0-9]+==|\*\*\*|SUMMARY|.*runtime error|artifact_prefix|Test unit written)' "$log" | head -20 || true
    echo "fuzz: target=$t seconds=$PER_TARGET runs=${runs:-?} corpus=$corpus result=FAILED (log: $log)"
  else
    echo "fuzz: target=$t seconds=$PER_TARGET runs=${runs:-?} corpus=$corpus result=ok"
  fi
done
exit $failed
