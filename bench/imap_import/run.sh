#!/usr/bin/env bash
# The IMAP import benchmark: MESSAGES messages that vary like real mail (bench/sync/fill_varied.py) in a local
# Maildir, appended to a throw-away Dovecot by the program's IMAP provider (imap_import_bench: one batch call,
# the same batch again, one call per message, and the batch as for a server without MULTIAPPEND), by mbsync
# pushing the same Maildir, and by curl's IMAP APPEND of the same files over one connection. Wall time, CPU
# time and peak memory of each, IMAP commands and sign-ins where they can be counted. See README.md.
#
#   bench/imap_import/run.sh [MESSAGES]      default 1000; needs root like the tests
#
# Ports: QP_MAILSERVER_PORT_BASE (default 38000 here, so that it never meets a test run or the sync
# benchmarks). Nothing of it runs under CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=../ratio.sh
source "$root/bench/ratio.sh"
messages=${1:-1000}
export QP_MAILSERVER_PORT_BASE=${QP_MAILSERVER_PORT_BASE:-38000}
work=${QP_BENCH_DIR:-$root/build/bench-imap-import}
state=$work/servers
mkdir -p "$work"

# QP_IMPORT_BUILD names a release tree build with QP_BENCH=ON that holds the driver (default build/release:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BENCH=ON
#   cmake --build build/release --target imap_import_bench).
driver=${QP_IMPORT_BUILD:-$root/build/release}/bench/imap_import/imap_import_bench
[[ -x "$driver" ]] || { echo "no driver at $driver"; exit 1; }

cleanup() { "$root/tests/servers/mailservers.sh" stop "$state" >/dev/null 2>&1 || true; }
trap cleanup EXIT
"$root/tests/servers/mailservers.sh" start "$state" 2>/dev/null
# shellcheck disable=SC1091
source "$state/ports.env"
user=bench@example.test
password=bench-secret

maildir=$work/maildir
rm -rf "$maildir"
python3 "$root/bench/sync/fill_varied.py" "$maildir" 1 "$messages"
echo "messages=$messages bytes=$(cat "$maildir"/cur/* | wc -c)"

timed() {  # output-file command...: GNU time's "wall user system peak_kb" in output-file.time
  local out=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$out.time" "$@" > "$out" 2>&1
}
summary() {  # time-file: seconds, CPU seconds and peak KB as key=value
  read -r w u s k < "$1"
  echo "seconds=$w cpu=$(echo "$u + $s" | bc) peak_kb=$k"
}

echo "== engine (ImapProvider)"
timed "$work/engine.txt" env SSL_CERT_FILE="$CA_FILE" "$driver" localhost "$IMAPS_PORT" "$user" "$password" \
  "$maildir" "Engine"
cat "$work/engine.txt"
echo "engine process $(summary "$work/engine.txt.time")"

echo "== mbsync (push of the same Maildir)"
cat > "$work/mbsyncrc" <<RC
IMAPAccount bench
Host localhost
Port $IMAPS_PORT
User $user
Pass $password
SSLType IMAPS
CertificateFile $CA_FILE

IMAPStore far
Account bench

MaildirStore near
Path $work/unused/
Inbox $maildir

Channel push
Far :far:MbsyncImport
Near :near:INBOX
Create Far
Sync Push
SyncState $work/mbsync-state-push-

Channel trace
Far :far:MbsyncTrace
Near :near:INBOX
Create Far
Sync Push
SyncState $work/mbsync-state-trace-
RC
rm -f "$work"/mbsync-state-*
mkdir -p "$work/unused"
timed "$work/mbsync.log" mbsync -c "$work/mbsyncrc" -q push
mbsync_line="pass=mbsync $(summary "$work/mbsync.log.time")"
# Commands from a second, traced push into another folder, so that the trace never slows the timed run.
mbsync -c "$work/mbsyncrc" -Dn trace > "$work/mbsync-trace.log" 2>&1 || true
mbsync_line="$mbsync_line commands=$(grep -cE '^>>> [0-9]+ ' "$work/mbsync-trace.log" || true) logins=$(grep -cE '^>>> [0-9]+ (LOGIN|AUTHENTICATE)' "$work/mbsync-trace.log" || true)"
echo "$mbsync_line" | tee "$work/mbsync.txt"

echo "== curl (IMAP APPEND of each file, one connection)"
curl -s --cacert "$CA_FILE" -u "$user:$password" "imaps://localhost:$IMAPS_PORT/" -X "CREATE CurlImport" >/dev/null
# Maildir names hold commas, which curl's upload globbing splits on: the files go by number instead.
rm -rf "$work/curl-files" && mkdir -p "$work/curl-files"
n=0
for f in $(cd "$maildir/cur" && ls | sort); do
  n=$((n + 1))
  cp "$maildir/cur/$f" "$work/curl-files/$n.eml"
done
timed "$work/curl.log" curl -s --cacert "$CA_FILE" -u "$user:$password" -T "$work/curl-files/[1-$n].eml" \
  "imaps://localhost:$IMAPS_PORT/CurlImport"
echo "pass=curl $(summary "$work/curl.log.time")" | tee "$work/curl.txt"

echo "== counts on the server (each folder must hold $messages)"
for f in EngineBatch EngineSingle EnginePipelined MbsyncImport CurlImport; do
  n=$(doveadm -c "$state/dovecot/dovecot.conf" search -u "$user" mailbox "$f" all | wc -l)
  echo "$f $n"
done | tee "$work/counts.txt"

echo "== table ($messages messages; ratio = engine batch / peer)"
field() { grep "pass=$2 " "$1" | sed -E "s/.*[ ]$3=([0-9.]+).*/\1/"; }
e=$(field "$work/engine.txt" batch seconds)
m=$(field "$work/mbsync.txt" mbsync seconds)
c=$(field "$work/curl.txt" curl seconds)
{
  printf '%-28s %9s %9s %9s\n' pass seconds commands logins
  for p in batch again single pipelined; do
    printf '%-28s %9s %9s %9s\n' "engine $p" "$(field "$work/engine.txt" $p seconds)" \
      "$(field "$work/engine.txt" $p commands)" "$(field "$work/engine.txt" $p logins)"
  done
  printf '%-28s %9s %9s %9s\n' "mbsync push" "$m" "$(field "$work/mbsync.txt" mbsync commands)" \
    "$(field "$work/mbsync.txt" mbsync logins)"
  printf '%-28s %9s %9s %9s\n' "curl APPEND" "$c" "-" "-"
  echo "engine batch / mbsync = $(ratio "$e" "$m")   engine batch / curl = $(ratio "$e" "$c")"
  echo "engine single / engine batch = $(echo "scale=1; $(field "$work/engine.txt" single seconds) / $e" | bc)"
} | tee "$work/table.txt"
