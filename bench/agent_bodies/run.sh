#!/usr/bin/env bash
# The agent bodies benchmark: 500 messages appended to a throw-away Dovecot, then fetched by an agent's
# prepared search (mail_search_prepare, batch after batch) and, on a second fresh core, by the
# synchronisation engine's offline download; bodies per second of each and their ratio. See README.md.
#
#   bench/agent_bodies/run.sh       needs root like the tests
#
# Ports: QP_MAILSERVER_PORT_BASE (default 38200 here, so that it never meets a test run or the other
# benchmarks). QP_AGENT_BODIES_BUILD names the tree build that holds the driver (default build/test).
# Nothing of it runs under CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export QP_MAILSERVER_PORT_BASE=${QP_MAILSERVER_PORT_BASE:-38200}
work=${QP_BENCH_DIR:-$root/build/bench-agent-bodies}
state=$work/servers
mkdir -p "$work"
driver=${QP_AGENT_BODIES_BUILD:-$root/build/test}/bench/agent_bodies/agent_bodies_bench
[[ -x "$driver" ]] || { echo "no driver at $driver"; exit 1; }

cleanup() { "$root/tests/servers/mailservers.sh" stop "$state" >/dev/null 2>&1 || true; }
trap cleanup EXIT
"$root/tests/servers/mailservers.sh" start "$state" 2>/dev/null
# shellcheck disable=SC1091
source "$state/ports.env"
SSL_CERT_FILE="$CA_FILE" "$driver" "$state" "$work/cores"
