#!/usr/bin/env bash
# The JMAP-against-IMAP synchronisation benchmark: one Inbox of MESSAGES generated messages in a throw-away
# Dovecot, synchronised once through the IMAP engine, and the same Maildir files loaded into the fake JMAP
# server and synchronised once through the JMAP provider; messages per second and requests per message of
# each, and their ratios.
#
#   bench/jmap_imap/run.sh [MESSAGES]      default 10000
#
# Needs root (the harness runs Dovecot as in the tests). Ports: QP_MAILSERVER_PORT_BASE (default 36100
# here, so that it never meets a test run). QP_BENCH_BUILD_TYPE (default Release) picks the driver's build.
# Nothing of it runs under CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
folders=1
messages=${1:-10000}
export QP_MAILSERVER_PORT_BASE=${QP_MAILSERVER_PORT_BASE:-36100}
work=${QP_BENCH_DIR:-$root/build/bench-jmap-imap}
state=$work/servers
mkdir -p "$work"

echo "== building the driver (${QP_BENCH_BUILD_TYPE:-Release})"
cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE="${QP_BENCH_BUILD_TYPE:-Release}" >/dev/null
cmake --build "$work/build" --target jmap_imap_bench -j "${QP_BENCH_JOBS:-3}" >/dev/null
driver=$work/build/jmap_imap_bench

# shellcheck source=../imap_sync/bench_servers.sh
source "$root/bench/imap_sync/bench_servers.sh"
cleanup() { "$root/tests/servers/mailservers.sh" stop "$state" >/dev/null 2>&1 || true; }
trap cleanup EXIT
bench_start_and_fill

SSL_CERT_FILE=$CA_FILE "$driver" localhost "$IMAPS_PORT" "$bench_user" "$bench_password" \
  "$state/mail/example.test/bench" | tee "$work/result.txt"
