#!/usr/bin/env bash
# A CalDAV first sync of the desktop program beside the engine alone (caldav_sync_bench) on the same
# calendar, in turns: see README.md ("CalDAV in the whole program").
#
#   bench/sync/caldav_program.sh [PROGRAM [ENGINE_BENCH [APPOINTMENTS [RUNS]]]]
#   defaults: build/release/bin/quillpost, build/bench/bench/caldav_sync_bench, 5000, 3
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${1:-$root/build/release/bin/quillpost}
bench=${2:-$root/build/bench/bench/caldav_sync_bench}
count=${3:-5000}
runs=${4:-3}
[[ -x "$program" ]] || { echo "no program at $program"; exit 1; }
[[ -x "$bench" ]] || { echo "no engine benchmark at $bench"; exit 1; }
export ASAN_OPTIONS=detect_leaks=0
# Automation opens WebKit's remote inspector on a loopback port: the run takes a network namespace of its
# own (its own loopback), as the desktop flows do, when it can.
if [[ -z "${QP_BENCH_NETNS:-}" ]]; then
  export QP_BENCH_NETNS=1
  if unshare --net -- ip link set lo up 2>/dev/null; then
    exec unshare --net -- "$0" "$program" "$bench" "$count" "$runs"
  fi
  echo "note: no private network namespace here; the inspector port is on the shared loopback" >&2
fi
ip link set lo up 2>/dev/null || true
if [[ -z "${QP_BENCH_IN_XVFB:-}" ]]; then
  export QP_BENCH_IN_XVFB=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
  # The program keeps the account's password in the Secret Service: a throw-away unlocked keyring.
  exec xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" \
    "$root/components/quillpost-core/tests/keyring_session.sh" "$0" "$program" "$bench" "$count" "$runs"
fi
exec /usr/bin/python3 "$here/caldav_program.py" "$program" "$bench" "$count" "$runs"
