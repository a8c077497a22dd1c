#!/usr/bin/env bash
# The IMAP sync benchmark: 20 folders x 10,000 messages in a throw-away Dovecot, synchronised twice (first
# pass, then a pass without changes) by ImapProvider and by mbsync (isync), with times, IMAP commands and
# sign-ins of each and the ratio of the times.
#
#   bench/imap_sync/run.sh [FOLDERS [MESSAGES]]      defaults 20 and 10000
#
# Needs root (the harness runs Dovecot as in the tests). Ports: QP_MAILSERVER_PORT_BASE (default 36000
# here, so that it never meets a test run). Nothing of it runs under CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
folders=${1:-20}
messages=${2:-10000}
export QP_MAILSERVER_PORT_BASE=${QP_MAILSERVER_PORT_BASE:-36000}
work=${QP_BENCH_DIR:-$root/build/bench-imap-sync}
state=$work/servers
mkdir -p "$work"

echo "== building the driver (optimised)"
cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" --target imap_sync_bench -j "${QP_BENCH_JOBS:-4}" >/dev/null
driver=$work/build/imap_sync_bench

# shellcheck source=bench_servers.sh
source "$here/bench_servers.sh"
# shellcheck source=../ratio.sh
source "$here/../ratio.sh"
cleanup() { "$root/tests/servers/mailservers.sh" stop "$state" >/dev/null 2>&1 || true; }
trap cleanup EXIT
bench_start_and_fill
user=$bench_user
password=$bench_password

echo "== ImapProvider"
SSL_CERT_FILE=$CA_FILE "$driver" localhost "$IMAPS_PORT" "$user" "$password" | tee "$work/provider.txt"

echo "== mbsync"
near=$work/mbsync-near
rm -rf "$near" && mkdir -p "$near"
# The driver keeps nothing on disk; mbsync should not wait for fsync either.
bench_write_mbsyncrc "$work/mbsyncrc" "$near" nofsync
# Command counts come from a second, traced pair of runs so that the trace never slows the timed ones.
mbsync_pass() {  # name, extra options
  local name=$1
  shift
  local start end
  start=$(date +%s.%N)
  mbsync -c "$work/mbsyncrc" -q "$@" bench > "$work/mbsync-$name.log" 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
m_first=$(mbsync_pass first)
m_second=$(mbsync_pass nochange)
rm -rf "$near" && mkdir -p "$near"
mbsync -c "$work/mbsyncrc" -Dn bench > "$work/mbsync-trace-first.log" 2>&1 || true
mbsync -c "$work/mbsyncrc" -Dn bench > "$work/mbsync-trace-nochange.log" 2>&1 || true
count_commands() { grep -cE '^>>> [0-9]+ ' "$1" || true; }
count_logins() { grep -cE '^>>> [0-9]+ (LOGIN|AUTHENTICATE)' "$1" || true; }
echo "pass=first seconds=$m_first commands=$(count_commands "$work/mbsync-trace-first.log") logins=$(count_logins "$work/mbsync-trace-first.log")" | tee "$work/mbsync.txt"
echo "pass=nochange seconds=$m_second commands=$(count_commands "$work/mbsync-trace-nochange.log") logins=$(count_logins "$work/mbsync-trace-nochange.log")" | tee -a "$work/mbsync.txt"

echo "== ratio (ImapProvider time / mbsync time)"
for pass in first nochange; do
  p=$(grep "pass=$pass " "$work/provider.txt" | sed -E 's/.*seconds=([0-9.]+).*/\1/')
  m=$(grep "pass=$pass " "$work/mbsync.txt" | sed -E 's/.*seconds=([0-9.]+).*/\1/')
  echo "$pass: $(ratio "$p" "$m")"
done
