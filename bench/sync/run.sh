#!/usr/bin/env bash
# The sync engine benchmark: the bench/imap_sync fill, one full pass and one pass without changes through
# the engine, against mbsync followed by notmuch new. See README.md. Nothing of it runs under CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
folders=${1:-20}
messages=${2:-10000}
export QP_MAILSERVER_PORT_BASE=${QP_MAILSERVER_PORT_BASE:-37000}
work=${QP_BENCH_DIR:-$root/build/bench-sync}
state=$work/servers
build=${QP_SYNC_BUILD:-$root/build/sync}
mkdir -p "$work"
helper=$build/components/quillpost-sync/quillpost_sync_crash_helper
[[ -x "$helper" ]] || { echo "build quillpost_sync_crash_helper in $build first"; exit 1; }

cleanup() { "$root/tests/servers/mailservers.sh" stop "$state" >/dev/null 2>&1 || true; }
trap cleanup EXIT
"$root/tests/servers/mailservers.sh" start "$state" 2>/dev/null
# shellcheck disable=SC1091
source "$state/ports.env"
user=bench
maildir=$state/mail/example.test/bench
python3 "$root/bench/imap_sync/fill_maildir.py" "$maildir" "$folders" "$messages"
chown -R nobody:nogroup "$state/mail"
doveadm -c "$state/dovecot/dovecot.conf" index -u "$user@example.test" '*' >/dev/null

echo "== engine"
data=$work/engine-data
rm -rf "$data" && mkdir -p "$data"
echo "(account creation for the engine store: FIXME(#11), see README.md)"

echo "== mbsync + notmuch new"
near=$work/mbsync-near
rm -rf "$near" && mkdir -p "$near"
cat > "$work/mbsyncrc" <<RC
IMAPAccount bench
Host localhost
Port $IMAPS_PORT
User $user@example.test
Pass bench-secret
SSLType IMAPS
CertificateFile $CA_FILE

IMAPStore bench-far
Account bench

MaildirStore bench-near
Path $near/
Inbox $near/INBOX
SubFolders Verbatim

Channel bench
Far :bench-far:
Near :bench-near:
Patterns *
Create Near
SyncState *
RC
printf '[database]\npath=%s\n[new]\ntags=new\n' "$near" > "$work/notmuch-config"
for pass in first unchanged; do
  start=$(date +%s.%N)
  mbsync -c "$work/mbsyncrc" -a -q
  NOTMUCH_CONFIG=$work/notmuch-config notmuch new --quiet
  end=$(date +%s.%N)
  echo "mbsync+notmuch $pass seconds=$(echo "$end - $start" | bc)"
done
