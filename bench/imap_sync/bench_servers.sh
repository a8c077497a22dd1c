# Sourced by bench/imap_sync/run.sh and bench/sync/run.sh: the throw-away Dovecot of the sync benchmarks,
# its fill, and the mbsync configuration both compare against. Not a program of its own.
#
# The caller sets root (the work tree), state (the servers' directory), folders and messages, and
# QP_MAILSERVER_PORT_BASE; it stops the servers itself (mailservers.sh stop "$state").

bench_user=bench@example.test
bench_password=bench-secret

# Starts the servers, reads their ports (IMAPS_PORT, CA_FILE, ...) and fills the bench account with
# $folders folders x $messages messages; Dovecot builds its indexes once here, so no client pays for them.
bench_start_and_fill() {
  "$root/tests/servers/mailservers.sh" start "$state" 2>/dev/null
  # shellcheck disable=SC1091
  source "$state/ports.env"
  bench_conf=$state/dovecot/dovecot.conf
  echo "== filling $folders folders x $messages messages"
  local maildir=$state/mail/example.test/bench
  local fill_start fill_end
  fill_start=$(date +%s.%N)
  # bench_fill names another generator with the same arguments (bench/sync fills varied mail).
  python3 "${bench_fill:-$root/bench/imap_sync/fill_maildir.py}" "$maildir" "$folders" "$messages"
  chown -R nobody:nogroup "$state/mail"
  doveadm -c "$bench_conf" index -u "$bench_user" '*' >/dev/null
  fill_end=$(date +%s.%N)
  echo "fill+index seconds=$(echo "$fill_end - $fill_start" | bc)"
  # Dovecot works some answers out on their first request and keeps them in its cache: RFC822.SIZE (the
  # size with CRLF line ends, which the fill's file names do not carry) takes reading each whole file.
  # The side measured first would pay for that and the next find it done; asked for once here, as on a
  # mailbox that clients have read before, every side finds the same server.
  local warm_start warm_end
  warm_start=$(date +%s.%N)
  doveadm -c "$bench_conf" fetch -u "$bench_user" 'size.virtual size.physical date.received flags hdr' \
    mailbox '*' all >/dev/null
  warm_end=$(date +%s.%N)
  echo "server warm-up seconds=$(echo "$warm_end - $warm_start" | bc)"
}

# Writes an mbsync configuration to $1 that pulls the bench account into the Maildir $2; with a third
# argument "nofsync", mbsync does not wait for fsync.
bench_write_mbsyncrc() {
  local rc=$1 near=$2 fsync=${3:-}
  cat > "$rc" <<RC
IMAPAccount bench
Host localhost
Port $IMAPS_PORT
User $bench_user
Pass $bench_password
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
Sync Pull
SyncState *
RC
  # FSync is a global option.
  if [[ $fsync == nofsync ]]; then sed -i '1i FSync no' "$rc"; fi
}
