#!/usr/bin/env bash
# The demo: the agent against the bundled terminal simulator, on this machine
# only (127.0.0.1).
#
# Installs what the build needs, builds zrnagent and zrnsim in the release
# tree build/release (the one the Linux installation uses; no tests), starts
# zrnsim on a free loopback port, writes a config.ini for it into ./demo (beside a copy
# of the agent, where the agent looks for it), starts the agent, drops the
# sample INP files of examples/ into its inbox, shows the log, the archive
# day folder with answers and receipts, and status.json, and then stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DEMO=$ROOT/demo
JOBS=${JOBS:-2}

say() { printf '\n\033[1m==== %s\033[0m\n' "$*"; }

say "installing what the build needs"
bash scripts/deps.sh
say "building zrnagent and zrnsim (build/release)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$JOBS" --target zrnagent zrnsim

rm -rf "$DEMO"
mkdir -p "$DEMO"
cp build/release/zrnagent "$DEMO/zrnagent"

SIM_PID=""
AGENT_PID=""
cleanup() {
  [[ -n "$AGENT_PID" ]] && kill -INT "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null || true
  [[ -n "$SIM_PID" ]] && kill -INT "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null || true
}
trap cleanup EXIT

# Waits up to $2 seconds for the command $1 to succeed.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  echo "demo: gave up waiting for: $1" >&2
  return 1
}

say "starting the terminal simulator on 127.0.0.1"
TOKEN=demo-token-0123456789
PIN=4321
build/release/zrnsim --host 127.0.0.1 --port 0 --port-file "$DEMO/zrnsim.port" \
  --token "$TOKEN" --pin "$PIN" --journal "$DEMO/terminal-journal.jsonl" \
  >"$DEMO/zrnsim.out" 2>&1 &
SIM_PID=$!
wait_for '[[ -s "$DEMO/zrnsim.port" ]]' 10
PORT=$(cat "$DEMO/zrnsim.port")
echo "zrnsim listens on 127.0.0.1:$PORT (token $TOKEN, PIN $PIN)"

say "writing $DEMO/config.ini"
cat >"$DEMO/config.ini" <<EOF
; zrnagent demo configuration: the terminal is the local simulator.
[Paths]
WatchDir=$DEMO/Inbox
ArchiveDir=$DEMO/Archive
ErrorDir=$DEMO/Error
ProcessingDir=$DEMO/Processing

[API]
Endpoint=http://127.0.0.1:$PORT/api/invoices
BearerToken=$TOKEN
PINCode=$PIN
RequestID=demo
Timeout=10
RetryAttempts=3
RetryDelay=1

[Invoice]
; Refunds name the refunded invoice by this prefix and the back office's number.
InvoiceNumberPrefix=ZRN0SIM1-ZRN0SIM1-

[Logging]
FilePath=$DEMO/Logs/agent.log
Console=no

[Service]
ProcessOnStartup=yes
PollInterval=5
FileEncoding=Windows-1250

[Receipt]
SaveText=yes
SaveImage=yes
ImageFormat=Png
EOF
sed -n '1,40p' "$DEMO/config.ini"

say "starting the agent (foreground run in the background of this script)"
# The agent creates its folders itself, but logs to standard output for the
# run in which its log folder was missing; the demo wants the log file.
mkdir -p "$DEMO/Logs"
(cd "$DEMO" && exec ./zrnagent) >"$DEMO/agent.out" 2>&1 &
AGENT_PID=$!
LOG="$DEMO/Logs/agent.log"
wait_for 'grep -q "Agent is running" "$LOG" 2>/dev/null' 20

say "dropping the sample INP files into the inbox"
shopt -s nullglob
SAMPLES=("$ROOT"/examples/*.INP "$ROOT"/examples/*.inp)
if [[ ${#SAMPLES[@]} -eq 0 ]]; then
  echo "demo: no sample INP files in examples/" >&2
  exit 1
fi
for f in "${SAMPLES[@]}"; do
  # Written under a temporary name and renamed, as a careful back office does.
  cp "$f" "$DEMO/Inbox/.$(basename "$f").part"
  mv "$DEMO/Inbox/.$(basename "$f").part" "$DEMO/Inbox/$(basename "$f")"
  echo "  $(basename "$f")"
done

# Every file ends with one of these two lines.
filed() {
  local n
  n=$(grep -cE "Successfully processed and archived: |Moved to error: " "$LOG" || true)
  [[ $n -ge ${#SAMPLES[@]} ]]
}
wait_for filed 90

say "the agent log ($LOG)"
cat "$LOG"

DAY=$(date +%Y-%m-%d)
say "the archive day folder $DEMO/Archive/$DAY"
ls -l "$DEMO/Archive/$DAY" 2>/dev/null || echo "(empty)"
FIRST=$(ls "$DEMO/Archive/$DAY" 2>/dev/null | grep -E '\.(INP|inp)$' | head -n 1 || true)
if [[ -n "$FIRST" ]]; then
  say "the terminal's answer: $FIRST.response.json (long base64 values cut short)"
  sed -E 's#": "([A-Za-z0-9+/=]{60})[A-Za-z0-9+/=]{20,}"#": "\1..."#' "$DEMO/Archive/$DAY/$FIRST.response.json"
  echo
  if [[ -f "$DEMO/Archive/$DAY/$FIRST.receipt.txt" ]]; then
    say "the receipt: $FIRST.receipt.txt"
    cat "$DEMO/Archive/$DAY/$FIRST.receipt.txt"
  fi
fi
if [[ -d "$DEMO/Error/$DAY" ]]; then
  say "the error day folder $DEMO/Error/$DAY"
  ls -l "$DEMO/Error/$DAY"
  for r in "$DEMO/Error/$DAY"/*.error.txt; do
    echo "--- $(basename "$r")"
    cat "$r"
  done
fi

say "status.json while running"
cat "$DEMO/status.json"
echo

say "stopping the agent (Ctrl+C)"
kill -INT "$AGENT_PID"
wait "$AGENT_PID" || true
AGENT_PID=""
tail -n 3 "$LOG"
say "status.json after the stop"
cat "$DEMO/status.json"
echo

say "stopping the simulator"
kill -INT "$SIM_PID"
wait "$SIM_PID" || true
SIM_PID=""
echo "signed by the simulator: $(wc -l <"$DEMO/terminal-journal.jsonl") invoice(s) (journal: $DEMO/terminal-journal.jsonl)"
say "done; everything is in $DEMO"
