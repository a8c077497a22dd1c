#!/usr/bin/env bash
# Runs one test program with the system resolver pointed at a name server the program starts itself.
#
#   with_private_resolver.sh PROGRAM [ARGUMENTS...]
#
# The program runs in a network and mount namespace of its own: its loopback is its own, and the resolver
# configuration it sees (/etc/resolv.conf, and the hosts line of /etc/nsswitch.conf) names only 127.0.0.1
# port 53, where the program answers with quillpost_test_support::FakeDnsServer. A query waits up to 10
# seconds for its answer and is not repeated. QP_PRIVATE_RESOLVER=1 tells the program that this is so.
# Needs root and unshare; CMake registers the tests this way only where such namespaces could be made.
set -euo pipefail
[[ $# -gt 0 ]] || { echo "usage: with_private_resolver.sh PROGRAM [ARGUMENTS...]" >&2; exit 2; }

if [[ -z "${QP_PRIVATE_RESOLVER_INSIDE:-}" ]]; then
  export QP_PRIVATE_RESOLVER_INSIDE=1
  exec unshare --net --mount --propagation private -- "$0" "$@"
fi

ip link set lo up
conf=$(mktemp -d "${TMPDIR:-/tmp}/qp-resolver-XXXXXX")
trap 'rm -rf "$conf"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:10 attempts:1\n' >"$conf/resolv.conf"
mount --bind "$conf/resolv.conf" /etc/resolv.conf
if [[ -f /etc/nsswitch.conf ]]; then
  { grep -v '^hosts:' /etc/nsswitch.conf || true; echo 'hosts: files dns'; } >"$conf/nsswitch.conf"
  mount --bind "$conf/nsswitch.conf" /etc/nsswitch.conf
fi
export QP_PRIVATE_RESOLVER=1
status=0
"$@" || status=$?
exit $status
