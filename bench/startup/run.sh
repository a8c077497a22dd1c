#!/usr/bin/env bash
# Cold start of the desktop program with a store of 100,000 messages, next to WebKitGTK's sample
# browser opening the same built interface page (the floor of a GTK + WebKitGTK window), both under
# the same Xvfb. Not part of CTest.
#
#   bench/startup/run.sh [path/to/quillpost] [runs]
#
# Reports, per program and run: milliseconds from exec to the first mapped main window, for quillpost
# also to the first frame painted with the interface page shown (the program's QUILLPOST_STARTUP_TRACE
# milestones), and the resident memory (PSS and RSS, process and its children) 5 s after that.
# With QP_BENCH_DROP_CACHES=1 (and a writable /proc/sys/vm/drop_caches) the page cache is dropped
# before each run: true cold starts. Otherwise the figures are warm-cache starts, and the report says so.
# Measure an optimised build (scripts/setup builds build/release); sanitizer builds start far slower.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${1:-$root/build/release/bin/quillpost}
runs=${2:-3}
[[ -x "$program" ]] || { echo "no program at $program (build it with scripts/setup)"; exit 1; }
export ASAN_OPTIONS=detect_leaks=0
if [[ -z "${QP_BENCH_IN_XVFB:-}" ]]; then
  export QP_BENCH_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" dbus-run-session -- "$0" "$program" "$runs"
fi
exec /usr/bin/python3 "$here/startup_bench.py" "$program" "$runs"
