#!/usr/bin/env bash
# Hostile servers and agents against the program's clients and its agent server (see hostile_bench.cpp):
# each case in a process of its own, so that every peak of memory is that case's alone.
#
#   bench/hostile/run.sh
#
# QP_HOSTILE_BUILD names an optimised tree build configured with -DQP_BENCH=ON (default build/release); the
# driver is built there. Nothing of it runs under CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${QP_HOSTILE_BUILD:-$root/build/release}
cmake --build "$build" --target hostile_bench -j "${QP_BENCH_JOBS:-3}" >/dev/null
driver=$build/bench/hostile/hostile_bench
"$driver" imap-flood 1000000
for lines in 100 200 400 990; do "$driver" smtp-ehlo "$lines" 65000; done
"$driver" dav-attributes 120000
"$driver" dav-largest
"$driver" xml-namespaces
"$driver" agent-arrays 16
# Churn that opens and closes at once, and churn that keeps each thread's last 16 connections open while a
# real agent writes its request 10 ms and 5 ms after connecting.
"$driver" agent-churn 10 4 0 1000 0
"$driver" agent-churn 10 1 16 10000 500
"$driver" agent-churn 10 2 16 5000 200
