# Sourced by the desktop test runners: the sanitizer options of the program under test (and, at the end,
# the private network namespace for runs that need no outside server).
#
# The program is built with the sanitizers; GTK and WebKit keep allocations until exit by design, so
# leak reports are off also when the caller set options of its own. WebKit's own processes are not built by us
# and run without them. JavaScriptCore's own shared pointers trip the vptr check (ubsan_webkit.supp),
# left out also when the caller set options of its own. Reports go to files in the output directory:
# the driver keeps the program's standard error to itself, so a report would otherwise be lost with
# the program; print_sanitizer_reports shows them after the run and fails it when there is one.
# GTK's style parser skips white space with strspn() over the rest of the theme's text, and the sanitizer's
# strspn() measures the whole rest of the string on every call (its strict string checks), so each start
# of the program spent seconds on the theme alone (two thirds of the program's CPU in a flow). The program's
# own code calls no strspn(); only that wrapper is left out.
# Expects $here (this directory) and $out (the output directory).
rm -f "$out"/sanitizer-*
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0}:detect_leaks=0:intercept_strspn=0:log_path=$out/sanitizer-asan"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}:suppressions=$here/ubsan_webkit.supp:log_path=$out/sanitizer-ubsan"

# Fails when there was a report: a fault the sanitizers found (at exit too) fails the run.
print_sanitizer_reports() {
  local report found=0
  for report in "$out"/sanitizer-*; do
    [ -e "$report" ] || continue
    echo "== sanitizer report $(basename "$report")" >&2
    cat "$report" >&2
    found=1
  done
  return $found
}

# Runs "$@" in a network namespace of its own with its loopback up (root, as in CI); without the means for
# one (no unshare, no ip, no permission) it says so and runs the command as it is.
private_network() {
  # The namespace the runner started in, for the test to tell its own apart.
  QP_RUNNER_NETNS=$(readlink /proc/self/ns/net)
  export QP_RUNNER_NETNS
  if unshare --net -- ip link set lo up 2>/dev/null; then
    unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    echo "note: no private network namespace here; the inspector port is on the shared loopback" >&2
    "$@"
  fi
}
