#!/usr/bin/env bash
# What a cold build costs: builds a clean tree of one configuration without ccache and reports the sum
# of the step times, the split by component, the slowest steps, the preprocessed size of the slowest
# sources and every compile step over the time limit when it runs alone (bench/build/build_cost.py).
#
#   bench/build/run.sh [CONFIG] [options]
#     CONFIG   setup (default): the tree ./scripts/setup builds (Release, no tests, no benchmarks)
#              test:  the tree ./scripts/test builds and runs
#     --jobs N        parallel steps (default: the number of cores)
#     --limit S       the time limit of one compile step alone, in seconds (default 15)
#     --dir DIR       the build folder (default build/cost-CONFIG; emptied first)
#     --keep          leave the build folder in place afterwards
#     --no-unity      compile every source on its own (-DQP_UNITY=OFF), as the cost table wants
#     --write-costs   write each source's compile time into cmake/compile-costs.txt (implies --no-unity)
#
# Exit status 1 when a compile step takes longer than the limit alone. The peer of the figures is the
# same benchmark run on the tree before a change, on the same machine in the same session.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
config=setup
jobs=$(nproc)
limit=15
dir=
keep=0
unity=ON
write_costs=()
while (($#)); do
  case $1 in
    setup | test) config=$1 ;;
    --jobs) jobs=$2; shift ;;
    --limit) limit=$2; shift ;;
    --dir) dir=$2; shift ;;
    --keep) keep=1 ;;
    --no-unity) unity=OFF ;;
    --write-costs) unity=OFF; write_costs=(--write-costs "$root/cmake/compile-costs.txt") ;;
    *) echo "usage: bench/build/run.sh [setup|test] [--jobs N] [--limit S] [--dir DIR] [--keep] [--no-unity] [--write-costs]" >&2; exit 2 ;;
  esac
  shift
done
dir=${dir:-$root/build/cost-$config}
source "$root/scripts/build-configs"
case $config in
  setup) flags=("${QP_SETUP_FLAGS[@]}") ;;
  test) flags=("${QP_TEST_FLAGS[@]}") ;;
esac
rm -rf "$dir"
export CCACHE_DISABLE=1
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" -DQP_UNITY=$unity >/dev/null
echo "== cold build of the $config configuration (unity $unity) ($(git -C "$root" rev-parse --short HEAD)$(
  git -C "$root" diff --quiet HEAD || echo ' with changes'), $jobs jobs on $(nproc) cores)"
began=$(date +%s)
cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || { tail -40 "$dir/build.log"; exit 1; }
echo "built in $(($(date +%s) - began)) s"
status=0
python3 "$root/bench/build/build_cost.py" "$dir" --limit "$limit" "${write_costs[@]}" || status=$?
((keep)) || rm -rf "$dir"
exit "$status"
