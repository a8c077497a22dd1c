#!/usr/bin/env bash
# Takes the screenshots of every window in both themes and sizes, runs axe-core in the web view and
# measures the message list's scrolling, in a private X server and session bus.
# Usage: run_look_feel_flow.sh <quillpost program> <output directory>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
# The program is built with AddressSanitizer; GTK and WebKit keep allocations until exit by design,
# so leak reports are off. WebKit's own processes are not built by us and run without the sanitizer.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
# JavaScriptCore's garbage collection trips a false vptr report in the program (see the file).
# JavaScriptCore's own shared pointers trip the vptr check (ubsan_webkit.supp): left out also when the
# caller set options of its own.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}:suppressions=$here/ubsan_webkit.supp"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" \
  dbus-run-session -- /usr/bin/python3 "$here/look_feel_flow.py" "$program" "$out"
