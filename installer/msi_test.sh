#!/usr/bin/env bash
# The installer test: the MSI package under 32-bit Wine, as an IT department
# deploys it. Runs where 32-bit Wine runs (scripts/windows.sh starts it in
# its i386 tree):
#   installer/msi_test.sh OLD.msi NEW.msi NEW_EXE PREFIX ZRNSIM
# OLD.msi and NEW.msi are two builds of the package, NEW.msi of a higher
# version with the executable NEW_EXE; PREFIX is a Wine prefix of the test's
# own (made anew); ZRNSIM the native simulator, which listens on 127.0.0.1.
#  1. a prepared config.ini is put into C:\KAVRENA, then
#     `msiexec /i OLD.msi /qn INBOXGROUP=Users` installs the executable and
#     registers the service (its registry keys checked) and the event-log
#     source; the service starts and signs a sale against zrnsim;
#  2. config.ini is changed; `msiexec /i NEW.msi /qn` upgrades: the new
#     executable is in place, config.ini is the same byte for byte,
#     status.json, the log and the folders with their files stay, the
#     service keeps its settings, runs again and signs the next sale;
#  3. `msiexec /x NEW.msi /qn` removes the service, the event-log source and
#     the executable, and leaves config.ini, the log and the folders.
set -euo pipefail
OLD_MSI=$1 NEW_MSI=$2 NEW_EXE=$3 PREFIX=$4 ZRNSIM=$5
WINE=/usr/lib/wine/wine
WINESERVER=/usr/lib/wine/wineserver
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
HOME_DIR=$PREFIX/drive_c/KAVRENA
SERVICE_KEY='HKLM\System\CurrentControlSet\Services\Kavrena'
EVENT_KEY='HKLM\System\CurrentControlSet\Services\EventLog\Application\Kavrena'
WORK=$(dirname "$PREFIX")/msi-test-work
SIM_PID=""

failed() {
  echo "FAILED: $*" >&2
  [[ -f $HOME_DIR/agent.log ]] && { echo "---- agent.log" >&2; tail -30 "$HOME_DIR/agent.log" >&2; }
  exit 1
}
# failed_msi STATUS NAME: msiexec's status (3010: done, but a file was in use
# and is replaced only at the next start) and the end of its log.
failed_msi() {
  echo "---- $WORK/$2.log" >&2
  iconv -f UTF-16LE -t UTF-8 "$WORK/$2.log" 2>/dev/null | tr -d '\r' | grep -iE 'error|fail|in use|reboot' | tail -20 >&2 || true
  failed "msiexec ($2) exited $1"
}
cleanup() {
  [[ -z $SIM_PID ]] || kill "$SIM_PID" 2>/dev/null || true
  "$WINESERVER" -k 2>/dev/null || true
}
trap cleanup EXIT

wine() { "$WINE" "$@" </dev/null; }
# reg_value KEY NAME: the value's data as `reg query` shows it (empty: none).
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^  */, ""); print }'
}
has_key() { wine reg query "$1" >/dev/null 2>&1; }
# wait_for SECONDS DESCRIPTION COMMAND...: polls until COMMAND succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local end=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < end)) || failed "$what (waited ${seconds}s)"
    sleep 0.5
  done
}
service_running() { wine sc query Kavrena 2>/dev/null | tr -d '\r' | grep -q 'RUNNING'; }
# Archived files lie in a folder of their day.
archived() { find "$HOME_DIR/Archive" -name "$1.INP" 2>/dev/null | grep -q .; }
# The service's settings as the registry holds them.
service_settings() {
  local v
  for v in ImagePath DisplayName Description Start Type ErrorControl ObjectName; do
    echo "$v=$(reg_value "$SERVICE_KEY" "$v")"
  done
}
sale() {
  local name=$1
  sed "s/1001, 14.03.2025/$RANDOM, 14.03.2025/" "$EXAMPLES/K0001.INP" >"$HOME_DIR/Inbox/$name.tmp"
  mv "$HOME_DIR/Inbox/$name.tmp" "$HOME_DIR/Inbox/$name.INP"
  wait_for 60 "$name.INP signed and archived" archived "$name"
}
step() { echo "---- msi test: $*"; }

EXAMPLES=$(cd "$(dirname "$0")/../examples" && pwd)
rm -rf "$PREFIX" "$WORK"
mkdir -p "$WORK"
step "Wine prefix"
"$WINE" wineboot --init >/dev/null 2>&1 </dev/null || true
"$WINESERVER" -w
"$WINESERVER" -p

"$ZRNSIM" --port 0 --port-file "$WORK/port.txt" --token demo-token-0123456789 --pin 4321 --quiet \
  >"$WORK/zrnsim.log" 2>&1 &
SIM_PID=$!
wait_for 20 "zrnsim listening" test -s "$WORK/port.txt"
PORT=$(cat "$WORK/port.txt")

# ---------------------------------------------------------------- 1. install
step "prepared config.ini, then msiexec /i $(basename "$OLD_MSI") /qn"
mkdir -p "$HOME_DIR"
# The folders as the template names them (absolute: a service's working
# folder is the system's, not its executable's).
awk -v port="$PORT" '
  /^Endpoint=/ { $0 = "Endpoint=http://127.0.0.1:" port "/api/invoices" }
  /^Console=/ { $0 = "Console=no" }
  /^(WatchDir|ArchiveDir|ErrorDir|ProcessingDir|FilePath)=/ { sub(/=/, "=C:\\KAVRENA\\") }
  { print }
' "$EXAMPLES/config.ini" >"$HOME_DIR/config.ini"
grep -q "^Endpoint=http://127.0.0.1:$PORT/" "$HOME_DIR/config.ini" || failed "config.ini not prepared"
wine msiexec /i "Z:$OLD_MSI" /qn /l*v "Z:$WORK/install.log" INBOXGROUP=Users || failed_msi $? install
[[ -f $HOME_DIR/zrnagent.exe ]] || failed "zrnagent.exe not installed"
cmp -s "$HOME_DIR/zrnagent.exe" "$(dirname "$OLD_MSI")/zrnagent.exe" || failed "installed zrnagent.exe differs"

image=$(reg_value "$SERVICE_KEY" ImagePath)
[[ $image == *'C:\KAVRENA\zrnagent.exe'* ]] || failed "ImagePath is '$image'"
[[ $(reg_value "$SERVICE_KEY" DisplayName) == "Kavrena - Automatic Fiscal Invoice Processing" ]] ||
  failed "DisplayName is '$(reg_value "$SERVICE_KEY" DisplayName)'"
[[ $(reg_value "$SERVICE_KEY" Start) == 0x2 ]] || failed "Start is not automatic (2)"
[[ $(reg_value "$SERVICE_KEY" Type) == 0x10 ]] || failed "Type is not own process (0x10)"
[[ $(reg_value "$SERVICE_KEY" ObjectName) == LocalSystem ]] ||
  failed "ObjectName is '$(reg_value "$SERVICE_KEY" ObjectName)'"
[[ -n $(reg_value "$SERVICE_KEY" Description) ]] || failed "no Description"
[[ $(reg_value "$EVENT_KEY" EventMessageFile) == *EventCreate.exe ]] || failed "no event-log source"
[[ $(reg_value "$EVENT_KEY" TypesSupported) == 0x7 ]] || failed "event-log TypesSupported"
[[ -d $HOME_DIR/Inbox ]] || failed "the custom action made no inbox"
before=$(service_settings)
echo "$before" | sed 's/^/  /'

step "the service runs and signs a sale against zrnsim on 127.0.0.1:$PORT"
wait_for 30 "service Kavrena running" service_running
wait_for 30 "status.json written" test -s "$HOME_DIR/status.json"
sale K1001

# ---------------------------------------------------------------- 2. upgrade
step "config.ini changed, then msiexec /i $(basename "$NEW_MSI") /qn (upgrade)"
printf '; changed by the shop\r\n' >>"$HOME_DIR/config.ini"
config_sum=$(sha256sum <"$HOME_DIR/config.ini")
log_lines=$(wc -l <"$HOME_DIR/agent.log")
wine msiexec /i "Z:$NEW_MSI" /qn /l*v "Z:$WORK/upgrade.log" || failed_msi $? upgrade
cmp -s "$HOME_DIR/zrnagent.exe" "$NEW_EXE" || failed "the upgrade did not replace zrnagent.exe"
[[ $(sha256sum <"$HOME_DIR/config.ini") == "$config_sum" ]] || failed "config.ini changed by the upgrade"
[[ -f $HOME_DIR/status.json ]] || failed "status.json gone after the upgrade"
(($(wc -l <"$HOME_DIR/agent.log") >= log_lines)) || failed "agent.log lost lines"
archived K1001 || failed "the archived sale is gone after the upgrade"
after=$(service_settings)
[[ $after == "$before" ]] || failed "service settings changed: $before / $after"
products=$(wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
  tr -d '\r' | grep -c 'DisplayName.*REG_SZ.*Kavrena' || true)
[[ $products == 1 ]] || failed "$products installed products named Kavrena after the upgrade"
wait_for 30 "service Kavrena running after the upgrade" service_running
sale K1002

# ---------------------------------------------------------------- 3. uninstall
step "msiexec /x $(basename "$NEW_MSI") /qn"
wine msiexec /x "Z:$NEW_MSI" /qn /l*v "Z:$WORK/uninstall.log" || failed_msi $? uninstall
! has_key "$SERVICE_KEY" || failed "the service is still registered"
! has_key "$EVENT_KEY" || failed "the event-log source is still registered"
[[ ! -f $HOME_DIR/zrnagent.exe ]] || failed "zrnagent.exe is still there"
[[ $(sha256sum <"$HOME_DIR/config.ini") == "$config_sum" ]] || failed "config.ini changed by uninstall"
for kept in agent.log status.json Inbox Archive Error Processing; do
  [[ -e $HOME_DIR/$kept ]] || failed "$kept removed by uninstall"
done
archived K1001 && archived K1002 || failed "archived sales removed by uninstall"
echo "---- msi test: install, service, sale, upgrade and uninstall passed"
