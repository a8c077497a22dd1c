#!/usr/bin/env bash
# Starts and stops private Dovecot (IMAP, POP3, LMTP, SASL) and Postfix (submission) instances on
# loopback for the integration tests, with a throw-away CA generated on every start.
#
#   mailservers.sh start STATE_DIR     configure everything under STATE_DIR and start both servers
#   mailservers.sh stop STATE_DIR      stop them (safe to call when they are not running)
#   mailservers.sh discard STATE_DIR   stop them and remove STATE_DIR in the background, returning at once
#                                      (a throw-away instance, such as one in a private network namespace)
#   mailservers.sh certs STATE_DIR     only generate the CA and certificates (and a ports.env naming the CA)
#
# STATE_DIR/ports.env lists the addresses the tests use; STATE_DIR/certs/ca.pem is the CA the tests
# trust through SSL_CERT_FILE. Needs root (Dovecot and Postfix drop to their own users).
#
# Addresses (ports can be moved with QP_MAILSERVER_PORT_BASE, default 31000):
#   127.0.0.1  certificate for "localhost" and 127.0.0.1      (IMAP, IMAPS, POP3, POP3S, SMTP)
#   127.0.0.2  same certificate: the host name does not match  (IMAPS, SMTPS)
#   127.0.0.3  an expired certificate                          (IMAPS)
#   127.0.0.4  no TLS: STARTTLS is refused                     (IMAP)
#
# Next to them, when Debian's Cyrus is installed, a private Cyrus serves JMAP (HTTPS) and LMTP for the
# domain jmap.test; Postfix hands mail for jmap.test to it and Cyrus submits through Postfix. Cyrus
# failing to start is logged and leaves CYRUS_* out of ports.env (only the JMAP tests need it).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
action=${1:?usage: mailservers.sh start|stop|certs STATE_DIR}
state=${2:?usage: mailservers.sh start|stop|certs STATE_DIR}
mkdir -p "$state"
state=$(cd "$state" && pwd)
base=${QP_MAILSERVER_PORT_BASE:-31000}

IMAP_PORT=$((base + 143))
IMAPS_PORT=$((base + 993))
POP3_PORT=$((base + 110))
POP3S_PORT=$((base + 995))
LMTP_PORT=$((base + 24))
AUTH_PORT=$((base + 12))
SUBMISSION_PORT=$((base + 587))
SMTPS_PORT=$((base + 465))
SMTP_NOTLS_PORT=$((base + 25))
CYRUS_HTTPS_PORT=$((base + 443))
CYRUS_LMTP_PORT=$((base + 2003))
CYRUS_MASTER=/usr/lib/cyrus/bin/master

log() { echo "mailservers: $*" >&2; }

stop_servers() {
  if [[ -f "$state/dovecot/dovecot.conf" ]]; then
    doveadm -c "$state/dovecot/dovecot.conf" stop 2>/dev/null || true
  fi
  if [[ -f "$state/postfix/main.cf" ]]; then
    postfix -c "$state/postfix" stop 2>/dev/null || true
  fi
  stop_cyrus
  # Wait until the ports are free again, so that a following start can bind them.
  for _ in $(seq 1 50); do
    if ! ss -ltn 2>/dev/null | grep -qE ":($IMAPS_PORT|$SUBMISSION_PORT|$AUTH_PORT)\b"; then
      return 0
    fi
    sleep 0.1
  done
  log "ports still busy after stop"
}

require() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { log "missing $tool (run scripts/install-deps test)"; exit 1; }
  done
}

make_certs() {
  local d="$state/certs"
  rm -rf "$d"
  mkdir -p "$d/ca-db/new"
  (
    cd "$d"
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj "/CN=Quillpost Test CA" \
      -keyout ca.key -out ca.pem \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    cat > server.ext <<EOF
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:jmap.test,DNS:autoconfig.jmap.test
EOF
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 30 \
      -extfile server.ext -out server.pem 2>/dev/null
    # An expired certificate needs fixed past dates, which only `openssl ca` accepts.
    touch ca-db/index.txt
    echo 1000 > ca-db/serial
    cat > ca.cnf <<EOF
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = $d/ca-db
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
certificate = $d/ca.pem
private_key = $d/ca.key
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[ any ]
commonName = supplied
[ server_ext ]
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.3
EOF
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout expired.key -out expired.csr 2>/dev/null
    openssl ca -batch -config ca.cnf -extensions server_ext -startdate 20200101000000Z \
      -enddate 20200201000000Z -in expired.csr -out expired.pem 2>/dev/null
    chmod 644 ./*.pem
    chmod 600 ./*.key
  )
}

substitute() {
  sed -e "s|@STATE@|$state|g" -e "s|@IMAP_PORT@|$IMAP_PORT|g" -e "s|@IMAPS_PORT@|$IMAPS_PORT|g" \
    -e "s|@POP3_PORT@|$POP3_PORT|g" -e "s|@POP3S_PORT@|$POP3S_PORT|g" -e "s|@LMTP_PORT@|$LMTP_PORT|g" \
    -e "s|@AUTH_PORT@|$AUTH_PORT|g" -e "s|@SUBMISSION_PORT@|$SUBMISSION_PORT|g" \
    -e "s|@SMTPS_PORT@|$SMTPS_PORT|g" -e "s|@SMTP_NOTLS_PORT@|$SMTP_NOTLS_PORT|g" \
    -e "s|@CYRUS_HTTPS_PORT@|$CYRUS_HTTPS_PORT|g" -e "s|@CYRUS_LMTP_PORT@|$CYRUS_LMTP_PORT|g" "$1"
}

# The processes of this state directory's Cyrus (the master and the services it started): their
# command lines name its configuration files.
cyrus_pids() {
  local cmdline dir
  for dir in /proc/[0-9]*; do
    cmdline=$(tr '\0' ' ' < "$dir/cmdline" 2>/dev/null) || continue
    [[ $cmdline == *"$state/cyrus/"* ]] && echo "${dir#/proc/}"
  done
  return 0
}

# Stops this state directory's Cyrus whether or not its pid file was written yet; what does not end on
# TERM within five seconds is killed, so that no instance outlives its test.
stop_cyrus() {
  local pids
  pids=$(cyrus_pids)
  if [[ -n $pids ]]; then
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null || true
    for _ in $(seq 1 50); do
      pids=$(cyrus_pids)
      [[ -z $pids ]] && break
      sleep 0.1
    done
    # shellcheck disable=SC2086
    if [[ -n $pids ]]; then kill -KILL $pids 2>/dev/null || true; fi
  fi
  rm -f "$state/cyrus/run/master.pid"
}

# Cyrus's users (domain jmap.test) and their passwords; alice and bob hold the JMAP account tests.
cyrus_users() {
  printf '%s\n' "alice@jmap.test alice-secret" "bob@jmap.test bob-secret"
}

start_cyrus() {
  local d="$state/cyrus"
  rm -rf "$d"
  if [[ ! -x $CYRUS_MASTER || ! -x /usr/lib/cyrus/bin/httpd ]]; then
    log "Cyrus is not installed (run scripts/install-deps test); the JMAP tests will not run"
    return 1
  fi
  mkdir -p "$d/conf/socket" "$d/spool" "$d/sieve" "$d/run/proc" "$d/run/lock" "$d/run/socket" "$d/tls"
  substitute "$here/cyrus-imapd.conf.in" > "$d/imapd.conf"
  substitute "$here/cyrus.conf.in" > "$d/cyrus.conf"
  cp "$state/certs/server.pem" "$state/certs/server.key" "$d/tls/"
  # Real passwords in a private sasldb (never a check that lets any password in).
  local user password
  while read -r user password; do
    printf '%s' "$password" | saslpasswd2 -p -c -f "$d/sasldb2" -u "${user#*@}" "${user%@*}"
  done < <(cyrus_users)
  # Run as root, the master drops to the cyrus user, which then owns the whole instance.
  if [[ $(id -u) -eq 0 ]]; then
    chown -R cyrus:mail "$d"
  else
    printf 'cyrus_user: %s\ncyrus_group: %s\n' "$(id -un)" "$(id -gn)" >> "$d/imapd.conf"
  fi
  chmod 600 "$d/sasldb2" "$d/tls/server.key"
  if ! "$CYRUS_MASTER" -C "$d/imapd.conf" -M "$d/cyrus.conf" -p "$d/run/master.pid" -d \
    </dev/null >>"$d/startup.log" 2>&1; then
    log "Cyrus did not start"
    cat "$d/startup.log" >&2
    return 1
  fi
}

# The first delivery creates each Cyrus user's Inbox and role folders.
create_cyrus_mailboxes() {
  local d="$state/cyrus" user _password
  while read -r user _password; do
    printf 'From: setup@example.test\r\nTo: %s\r\nSubject: Welcome\r\nMessage-ID: <welcome.%s>\r\n\r\nWelcome.\r\n' \
      "$user" "$user" |
      /usr/lib/cyrus/bin/deliver -C "$d/imapd.conf" -a "$user" -r setup@example.test "$user" || return 1
  done < <(cyrus_users)
}

start_dovecot() {
  local d="$state/dovecot"
  rm -rf "$d" "$state/mail"
  mkdir -p "$d/run" "$d/state" "$state/mail"
  chown nobody:nogroup "$state/mail"
  substitute "$here/dovecot.conf.in" > "$d/dovecot.conf"
  # Test users: an ASCII one, a second one to receive mail, one with a non-ASCII name and password,
  # and one whose password needs quoting in IMAP. carol and dave belong to the mail-operation tests
  # (their folders and messages), bench to the sync benchmark, erin to the POP3 tests, frank to the
  # desktop program's POP3 flow, grace to the tests of a mailbox that starts with only INBOX, and henry to
  # those of a submission server that refuses the password (the refused file).
  cat > "$d/users" <<'EOF'
alice@example.test:{PLAIN}alice-secret::::::
bob@example.test:{PLAIN}bob-secret::::::
carol@example.test:{PLAIN}carol-secret::::::
dave@example.test:{PLAIN}dave-secret::::::
bench@example.test:{PLAIN}bench-secret::::::
erin@example.test:{PLAIN}erin-secret::::::
frank@example.test:{PLAIN}frank-secret::::::
grace@example.test:{PLAIN}grace-secret::::::
henry@example.test:{PLAIN}henry-secret::::::
jürgen@example.test:{PLAIN}pässwörd-ü::::::
quote@example.test:{PLAIN}pa"ss\word::::::
EOF
  printf '%s\n' "smtp/henry@example.test" > "$d/refused"
  chmod 640 "$d/users" "$d/refused"
  chgrp dovecot "$d/users" "$d/refused"
  # The daemons must not inherit our output: CTest waits for every holder of the pipe to close it.
  dovecot -c "$d/dovecot.conf" </dev/null >>"$d/startup.log" 2>&1
}

start_postfix() {
  local d="$state/postfix"
  rm -rf "$d"
  mkdir -p "$d/queue" "$d/data"
  chown postfix "$d/data"
  substitute "$here/postfix-main.cf.in" > "$d/main.cf"
  substitute "$here/postfix-master.cf.in" > "$d/master.cf"
  touch "$d/maillog"
  # Postfix's commands read the default configuration before the instance's. The instance's directory is
  # not added to its alternate_config_directories: that list is for the set-group-id commands (postdrop,
  # postqueue), which no test uses, and root starts an instance from any directory. Each instance once added
  # itself there: the default main.cf grew with every start, and every Postfix command of every other
  # instance that found it just rewritten waited and read it again (300 ms at a time, seconds a start).
  mkdir -p /etc/postfix
  touch /etc/postfix/main.cf
  # The start checks the configuration and the directories itself (a check before it did the same work
  # again, two seconds a start). Only when it fails is the check run again for its report: postfix prints
  # its errors only to a terminal, and `script` gives it one so that they reach the log.
  if ! postfix -c "$d" start </dev/null >>"$d/startup.log" 2>&1; then
    log "postfix did not start:"
    cat "$d/startup.log" >&2
    script -qec "postfix -c $d check" /dev/null >&2 || true
    return 1
  fi
}

wait_for_ports() {
  for _ in $(seq 1 100); do
    local missing=0
    for port in "$@"; do
      ss -ltn 2>/dev/null | grep -qE "127\.0\.0\.[0-9]+:$port\b" || missing=1
    done
    ((missing == 0)) && return 0
    sleep 0.1
  done
  log "servers did not open their ports; logs:"
  tail -n 30 "$state/dovecot/dovecot.log" "$state/postfix/maillog" >&2 || true
  return 1
}

case "$action" in
  start)
    require openssl dovecot doveadm postfix postconf ss
    stop_servers
    # Fixed ports: another run (another build directory) holding them would answer in our place.
    for port in "$IMAP_PORT" "$IMAPS_PORT" "$SUBMISSION_PORT" "$AUTH_PORT" "$LMTP_PORT"; do
      if ss -ltn 2>/dev/null | grep -qE "127\.0\.0\.[0-9]+:$port\b"; then
        log "port $port is already in use; stop the other instance or set QP_MAILSERVER_PORT_BASE"
        exit 1
      fi
    done
    make_certs
    start_dovecot
    start_postfix
    wait_for_ports "$IMAP_PORT" "$IMAPS_PORT" "$POP3_PORT" "$POP3S_PORT" "$LMTP_PORT" "$AUTH_PORT" \
      "$SUBMISSION_PORT" "$SMTPS_PORT" "$SMTP_NOTLS_PORT"
    cyrus_env=
    if start_cyrus && wait_for_ports "$CYRUS_HTTPS_PORT" "$CYRUS_LMTP_PORT" && create_cyrus_mailboxes; then
      cyrus_env="CYRUS_HTTPS_PORT=$CYRUS_HTTPS_PORT
CYRUS_LMTP_PORT=$CYRUS_LMTP_PORT
CYRUS_CONF=$state/cyrus/imapd.conf"
    else
      log "Cyrus is not serving; the JMAP tests against it will fail"
    fi
    cat > "$state/ports.env" <<EOF
IMAP_PORT=$IMAP_PORT
IMAPS_PORT=$IMAPS_PORT
POP3_PORT=$POP3_PORT
POP3S_PORT=$POP3S_PORT
SUBMISSION_PORT=$SUBMISSION_PORT
SMTPS_PORT=$SMTPS_PORT
SMTP_NOTLS_PORT=$SMTP_NOTLS_PORT
CA_FILE=$state/certs/ca.pem
$cyrus_env
EOF
    log "running (state in $state)"
    ;;
  certs)
    # Only the throw-away CA and the loopback certificates, for tests that start servers of their own.
    require openssl
    make_certs
    echo "CA_FILE=$state/certs/ca.pem" > "$state/ports.env"
    ;;
  stop)
    stop_servers
    ;;
  discard)
    # Dovecot takes about three seconds to stop and Cyrus about two; a throw-away instance's test need not
    # wait for that. Nothing of the background stop holds the caller's output open.
    (
      stop_servers
      rm -rf "$state"
    ) </dev/null >/dev/null 2>&1 &
    ;;
  *)
    echo "usage: mailservers.sh start|stop|discard|certs STATE_DIR" >&2
    exit 2
    ;;
esac
