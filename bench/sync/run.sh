#!/usr/bin/env bash
# The sync engine benchmark: the bench/imap_sync fill, then a first full sync (offline bodies into the store
# and its search index) and a pass without changes through the engine, against mbsync followed by
# notmuch new on the same data. See README.md. Nothing of it runs under CTest.
#
#   bench/sync/run.sh [FOLDERS [MESSAGES]]      defaults 20 and 10000; needs root like the tests
#
# QP_SYNC_BUILD names a release build of the tree with QP_BENCH=ON (default build/release); ports come from
# QP_MAILSERVER_PORT_BASE (default 37000 here, so that it never meets a test run).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
folders=${1:-20}
messages=${2:-10000}
export QP_MAILSERVER_PORT_BASE=${QP_MAILSERVER_PORT_BASE:-37000}
work=${QP_BENCH_DIR:-$root/build/bench-sync}
state=$work/servers
build=${QP_SYNC_BUILD:-$root/build/release}
mkdir -p "$work"
driver=$build/components/quillpost-sync/quillpost_sync_bench
[[ -x "$driver" ]] || { echo "build quillpost_sync_bench in $build first (Release, QP_BENCH=ON)"; exit 1; }

# shellcheck source=../imap_sync/bench_servers.sh
source "$root/bench/imap_sync/bench_servers.sh"
cleanup() { "$root/tests/servers/mailservers.sh" stop "$state" >/dev/null 2>&1 || true; }
trap cleanup EXIT
bench_start_and_fill

echo "== engine (first full sync with offline bodies, then no change)"
data=$work/engine-data
rm -rf "$data" && mkdir -p "$data"
SSL_CERT_FILE=$CA_FILE "$driver" "$data" localhost "$IMAPS_PORT" "$bench_user" "$bench_password" | tee "$work/engine.txt"

echo "== mbsync + notmuch new"
near=$work/mbsync-near
rm -rf "$near" && mkdir -p "$near"
# Both sides write what they keep durably: mbsync keeps its fsync.
bench_write_mbsyncrc "$work/mbsyncrc" "$near"
printf '[database]\npath=%s\n[new]\ntags=new\nignore=.mbsyncstate;.mbsyncstate.lock;.mbsyncstate.new;.mbsyncstate.journal;.uidvalidity\n[maildir]\nsynchronize_flags=true\n' "$near" > "$work/notmuch-config"
pair_pass() {  # name
  local start end
  start=$(date +%s.%N)
  mbsync -c "$work/mbsyncrc" -q bench > "$work/mbsync-$1.log" 2>&1
  NOTMUCH_CONFIG=$work/notmuch-config notmuch new --quiet > "$work/notmuch-$1.log" 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
m_first=$(pair_pass first)
m_second=$(pair_pass nochange)
indexed=$(NOTMUCH_CONFIG=$work/notmuch-config notmuch count '*')
# Command counts come from a second, traced pair of mbsync runs so that the trace never slows the timed ones.
rm -rf "$near" && mkdir -p "$near"
mbsync -c "$work/mbsyncrc" -Dn bench > "$work/mbsync-trace-first.log" 2>&1 || true
mbsync -c "$work/mbsyncrc" -Dn bench > "$work/mbsync-trace-nochange.log" 2>&1 || true
count_commands() { grep -cE '^>>> [0-9]+ ' "$1" || true; }
count_logins() { grep -cE '^>>> [0-9]+ (LOGIN|AUTHENTICATE)' "$1" || true; }
{
  echo "pass=first seconds=$m_first commands=$(count_commands "$work/mbsync-trace-first.log") logins=$(count_logins "$work/mbsync-trace-first.log") indexed=$indexed"
  echo "pass=nochange seconds=$m_second commands=$(count_commands "$work/mbsync-trace-nochange.log") logins=$(count_logins "$work/mbsync-trace-nochange.log") indexed=$indexed"
} | tee "$work/mbsync.txt"

echo "== table ($folders folders x $messages messages)"
field() { grep "pass=$2 " "$1" | sed -E "s/.*[ ]$3=([0-9.]+).*/\1/"; }
printf '%-9s %12s %12s %8s %10s %10s %8s %8s\n' pass engine_s mbsync+nm_s ratio eng_cmds mbs_cmds eng_in mbs_in
for pass in first nochange; do
  e=$(field "$work/engine.txt" "$pass" seconds)
  m=$(field "$work/mbsync.txt" "$pass" seconds)
  printf '%-9s %12s %12s %8s %10s %10s %8s %8s\n' "$pass" "$e" "$m" "$(echo "scale=2; $e / $m" | bc)" \
    "$(field "$work/engine.txt" "$pass" commands)" "$(field "$work/mbsync.txt" "$pass" commands)" \
    "$(field "$work/engine.txt" "$pass" logins)" "$(field "$work/mbsync.txt" "$pass" logins)"
done | tee "$work/table.txt"
