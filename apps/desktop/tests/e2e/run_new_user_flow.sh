#!/usr/bin/env bash
# Runs one of the desktop end-to-end flows in a private X server, inside a private session bus with an
# unlocked throw-away keyring (the program keeps account passwords in the Secret Service).
# Usage: run_new_user_flow.sh <quillpost program> <output directory> <mail server state directory>
#                             [flow script [further arguments of the flow]]
# (the flow script defaults to new_user_flow.py)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
keyring_session=$(cd "$here/../../../../components/quillpost-core/tests" && pwd)/keyring_session.sh
program=$1
out=$2
servers=$3
flow=${4:-new_user_flow.py}
shift $(($# < 4 ? $# : 4))
rm -rf "$out"
mkdir -p "$out"
source "$here/sanitizer_env.sh"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
status=0
xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" \
  "$keyring_session" /usr/bin/python3 "$here/$flow" "$program" "$out" "$servers" "$@" || status=$?
print_sanitizer_reports
exit $status
