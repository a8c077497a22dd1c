#!/usr/bin/env bash
# Runs the desktop end-to-end test in a private X server and a private session bus.
# Usage: run_ui_test.sh <quillpost program> <output directory>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1
out=$2
mkdir -p "$out"
source "$here/sanitizer_env.sh"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
status=0
# Automation opens WebKit's remote inspector on a loopback port: in a network namespace of its own (with a
# loopback of its own) no other user of the machine can reach it.
private_network \
  xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" \
  dbus-run-session -- /usr/bin/python3 "$here/desktop_e2e.py" "$program" "$out" || status=$?
print_sanitizer_reports || [ "$status" -ne 0 ] || status=1
exit $status
