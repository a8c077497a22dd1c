#!/usr/bin/env bash
# Takes the screenshots of every window in both themes and sizes, runs axe-core in the web view and
# measures the message list's scrolling, in a private X server and session bus; or runs another flow that
# needs no mail servers the same way.
# Usage: run_look_feel_flow.sh <quillpost program> <output directory> [flow script, look_feel_flow.py by default
#                              [further arguments of the flow]]
# With QP_FLOW_KEYRING=1 the session bus also has an unlocked throw-away keyring (Secret Service), for flows
# whose accounts keep their secrets in the desktop keychain.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1
out=$2
flow=${3:-look_feel_flow.py}
shift $(($# < 3 ? $# : 3))
rm -rf "$out"
mkdir -p "$out"
source "$here/sanitizer_env.sh"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
session=(dbus-run-session --)
if [[ "${QP_FLOW_KEYRING:-0}" == 1 ]]; then
  session=("$(cd "$here/../../../../components/quillpost-core/tests" && pwd)/keyring_session.sh")
fi
status=0
# Automation opens WebKit's remote inspector on a loopback port: in a network namespace of its own (with a
# loopback of its own) no other user of the machine can reach it.
private_network \
  xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" \
  "${session[@]}" /usr/bin/python3 "$here/$flow" "$program" "$out" "$@" || status=$?
print_sanitizer_reports || [ "$status" -ne 0 ] || status=1
exit $status
