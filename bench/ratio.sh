# shellcheck shell=bash
# Sourced by the benchmark scripts: the ratio of two timings as they print it.

# ratio A B: A / B rounded to three decimals (bc's scale cuts the digits off instead, which shows a
# ratio lower than it is: 0.2095 as .20).
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'
}
