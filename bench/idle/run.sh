#!/usr/bin/env bash
# Idle wake-ups of the desktop program with no account: see README.md.
#
#   bench/idle/run.sh [PROGRAM...] [RUNS]   default build/release/bin/quillpost, 3 runs
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
args=("$@")
[[ ${#args[@]} -ge 1 && ${args[-1]} =~ ^[0-9]+$ ]] || args+=(3)
[[ ${#args[@]} -ge 2 ]] || args=("$root/build/release/bin/quillpost" "${args[@]}")
for program in "${args[@]:0:${#args[@]}-1}"; do
  [[ -x "$program" ]] || { echo "no program at $program (build it with scripts/setup)"; exit 1; }
done
export ASAN_OPTIONS=detect_leaks=0
if [[ -z "${QP_BENCH_IN_XVFB:-}" ]]; then
  export QP_BENCH_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" dbus-run-session -- "$0" "${args[@]}"
fi
exec /usr/bin/python3 "$here/idle_bench.py" "${args[@]}"
