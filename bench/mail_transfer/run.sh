#!/usr/bin/env bash
# The mail transfer benchmark: MESSAGES messages that vary like real mail (bench/sync/fill_varied.py) moved
# from one account of a throw-away Dovecot into another through the transfer engine, item by item and in
# import batches, in one run of mail_transfer_bench. See README.md.
#
#   bench/mail_transfer/run.sh [MESSAGES]      default 1000; needs root like the tests
#
# Ports: QP_MAILSERVER_PORT_BASE (default 38100, so that it never meets a test run or another benchmark).
# Nothing of it runs under CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
messages=${1:-1000}
export QP_MAILSERVER_PORT_BASE=${QP_MAILSERVER_PORT_BASE:-38100}
work=${QP_BENCH_DIR:-$root/build/bench-mail-transfer}
state=$work/servers
mkdir -p "$work"

# QP_TRANSFER_BUILD names a tree build with QP_BENCH=ON that holds the driver (default build/release).
driver=${QP_TRANSFER_BUILD:-$root/build/release}/bench/mail_transfer_bench
[[ -x "$driver" ]] || { echo "no driver at $driver"; exit 1; }

cleanup() { "$root/tests/servers/mailservers.sh" stop "$state" >/dev/null 2>&1 || true; }
trap cleanup EXIT
"$root/tests/servers/mailservers.sh" start "$state" 2>/dev/null
# shellcheck disable=SC1091
source "$state/ports.env"

maildir=$work/maildir
rm -rf "$maildir"
python3 "$root/bench/sync/fill_varied.py" "$maildir" 1 "$messages"
echo "messages=$messages bytes=$(cat "$maildir"/cur/* | wc -c)"
SSL_CERT_FILE="$CA_FILE" "$driver" localhost "$IMAPS_PORT" bench@example.test bench-secret \
  erin@example.test erin-secret "$maildir" "Transfer$(date +%s)-"
