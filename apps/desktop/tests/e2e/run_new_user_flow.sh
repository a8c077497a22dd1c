#!/usr/bin/env bash
# Runs one of the desktop end-to-end flows in a private X server, inside a private session bus with an
# unlocked throw-away keyring (the program keeps account passwords in the Secret Service).
# Usage: run_new_user_flow.sh <quillpost program> <output directory> <mail server state directory>
#                             [flow script [further arguments of the flow]]
# (the flow script defaults to new_user_flow.py)
# With QP_FLOW_SERVERS=certs no mail server is started: the state directory gets only the test CA and the
# loopback certificates, for a flow that starts its own server (caldav_flow.py starts Radicale).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Automation opens WebKit's remote inspector on a loopback port. The flow runs in a network namespace of
# its own (its own loopback) together with mail servers started for it there, so that no other user of
# the machine can reach that port. The runner starts itself again inside the namespace; without the means
# for one (no unshare, no ip, no permission) it says so and uses the shared servers it was given.
if [[ -z "${QP_RUNNER_NETNS:-}" ]]; then
  QP_RUNNER_NETNS=$(readlink /proc/self/ns/net)
  export QP_RUNNER_NETNS
  if unshare --net -- ip link set lo up 2>/dev/null; then
    exec unshare --net -- "$0" "$@"
  fi
  echo "note: no private network namespace here; the inspector port is on the shared loopback" >&2
fi
keyring_session=$(cd "$here/../../../../components/quillpost-core/tests" && pwd)/keyring_session.sh
program=$1
out=$2
servers=$3
flow=${4:-new_user_flow.py}
shift $(($# < 4 ? $# : 4))
rm -rf "$out"
mkdir -p "$out"
source "$here/sanitizer_env.sh"
if [[ "$(readlink /proc/self/ns/net)" != "$QP_RUNNER_NETNS" ]]; then
  ip link set lo up
  # A short path: the servers' sockets live under it, and socket paths are limited to 107 bytes.
  servers=$(mktemp -d /tmp/qp-mail-XXXXXX)
  chmod 755 "$servers"
  if [[ "${QP_FLOW_SERVERS:-}" == certs ]]; then
    trap 'rm -rf "$servers"' EXIT
  else
    # The servers stop and their directory goes in the background (they are this namespace's alone).
    trap '"$here/../../../../tests/servers/mailservers.sh" discard "$servers" >/dev/null 2>&1 || true' EXIT
    "$here/../../../../tests/servers/mailservers.sh" start "$servers" >"$out/mailservers.log" 2>&1 \
      || { cat "$out/mailservers.log" "$servers"/dovecot/*.log >&2; exit 1; }
  fi
  export QP_PRIVATE_MAILSERVERS="$servers"
fi
if [[ "${QP_FLOW_SERVERS:-}" == certs ]]; then
  "$here/../../../../tests/servers/mailservers.sh" certs "$servers" >"$out/mailservers.log" 2>&1 \
    || { cat "$out/mailservers.log" >&2; exit 1; }
fi
export SSL_CERT_FILE="$servers/certs/ca.pem"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
status=0
xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" \
  "$keyring_session" /usr/bin/python3 "$here/$flow" "$program" "$out" "$servers" "$@" || status=$?
print_sanitizer_reports || [ "$status" -ne 0 ] || status=1
exit $status
