#!/usr/bin/env bash
# Runs the desktop end-to-end test in a private X server and a private session bus.
# Usage: run_ui_test.sh <quillpost program> <output directory>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1
out=$2
mkdir -p "$out"
# The program is built with AddressSanitizer; GTK and WebKit keep allocations until exit by design,
# so leak reports are off. WebKit's own processes are not built by us and run without the sanitizer.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" \
  dbus-run-session -- /usr/bin/python3 "$here/desktop_e2e.py" "$program" "$out"
