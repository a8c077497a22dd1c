#!/usr/bin/env bash
# Runs one test program against mail servers of its own, so that test programs which need the servers run
# side by side instead of taking turns on the shared ones.
#
#   with_private_servers.sh PROGRAM [ARGUMENTS...]
#
# The program runs in a network namespace of its own: its loopback carries only the servers started for
# it, in a fresh directory that QP_MAILSERVERS_DIR names to it (the test support reads it in place of the
# shared servers' directory the program was built with) and whose CA SSL_CERT_FILE names. No mount namespace
# is needed, so this works inside a chroot as well. The servers are stopped and their directory
# removed when the program ends; the program's exit status is the script's.
# Needs what mailservers.sh needs (root) and unshare; CMake registers the tests this way only where a
# network namespace could be made when it configured the tree.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[[ $# -gt 0 ]] || { echo "usage: with_private_servers.sh PROGRAM [ARGUMENTS...]" >&2; exit 2; }

if [[ -z "${QP_PRIVATE_SERVERS_INSIDE:-}" ]]; then
  export QP_PRIVATE_SERVERS_INSIDE=1
  exec unshare --net -- "$0" "$@"
fi

ip link set lo up
# A short path: Dovecot's and Cyrus's sockets live under it.
private=$(mktemp -d "${TMPDIR:-/tmp}/qp-servers-XXXXXX")
chmod 755 "$private"
log="$private.log"
stop() {
  # The servers stop and their directory goes in the background: the program's result is known now.
  "$here/mailservers.sh" discard "$private" >>"$log" 2>&1 || true
  rm -f "$log"
}
trap stop EXIT
if ! "$here/mailservers.sh" start "$private" >"$log" 2>&1; then
  echo "with_private_servers.sh: the mail servers did not start:" >&2
  cat "$log" "$private"/dovecot/*.log >&2 2>/dev/null || true
  exit 1
fi
export QP_MAILSERVERS_DIR="$private" SSL_CERT_FILE="$private/certs/ca.pem"
status=0
"$@" || status=$?
exit $status
