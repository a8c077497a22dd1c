#!/usr/bin/env python3
"""What a build spent, read from a finished Ninja build directory.

usage: bench/build/build_cost.py BUILD_DIR [--top N] [--expand N] [--limit SECONDS] [--alone N]

Reads BUILD_DIR/.ninja_log (the last run of each output) and compile_commands.json and prints:
  - the sum of the step times (core-minutes), the number of steps and the wall time of the build;
  - that sum per component (components/NAME, apps, tests, bench, web) and per kind of step;
  - the slowest N steps;
  - the preprocessed size (lines) of the slowest --expand compile steps;
  - with --write-costs FILE, the time of each compile step of a single source into FILE (the table the unity
    build groups sources by: "SECONDS PATH" lines, PATH relative to the source tree; entries of sources this
    build did not compile on their own are kept as they were);
  - with --limit, every compile step (a precompiled header's among them) that takes longer than SECONDS when
    it runs alone: each step that took longer than that within the parallel build is compiled again on its
    own (its output goes to a scratch file) and the alone time decides. The exit status is 1 when any step
    is over the limit.
"""
import argparse
import collections
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time


def read_log(build):
    """The newest record of each output: {output: (start_ms, end_ms)}."""
    steps = {}
    with open(os.path.join(build, ".ninja_log"), encoding="utf-8") as f:
        header = f.readline()
        if not header.startswith("# ninja log v"):
            sys.exit("build_cost: %s/.ninja_log is not a Ninja log" % build)
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                continue
            start, end, output = int(fields[0]), int(fields[1]), fields[3]
            # A later record of the same output replaces the earlier one (a rebuild).
            steps[output] = (start, end)
    return steps


def compile_commands(build):
    path = os.path.join(build, "compile_commands.json")
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        entries = json.load(f)
    by_output = {}
    for entry in entries:
        args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
        if "-o" in args:
            output = args[args.index("-o") + 1]
            by_output[os.path.normpath(output)] = (entry, args)
    return by_output


def area(output):
    match = re.search(r"components/([^/]+)/", output)
    if match:
        return match.group(1)
    for name in ("apps", "tests", "bench", "web", "generated"):
        if re.search(r"(^|/)%s/" % name, output) or output.startswith(name):
            return name
    return "other"


def kind(output):
    if output.endswith(".gch") or ".hxx" in output:
        return "precompiled header"
    if output.endswith(".o"):
        return "compile"
    if output.endswith(".a"):
        return "archive"
    if "/" in output and not os.path.splitext(output)[1]:
        return "link"
    return "other"


def without_outputs(args, dropped=("-MD", "-MMD")):
    """The compile command without ccache, its output and dependency files, and the flags in `dropped`."""
    out, skip = [], False
    # A launcher before the compiler (ccache, or ccache run by `cmake -E env` with settings) is dropped.
    launcher = [i for i, arg in enumerate(args) if os.path.basename(arg) == "ccache"]
    for arg in args[launcher[0] + 1:] if launcher else args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in dropped:
            continue
        out.append(arg)
    return out


def precompiled_header_commands(build, outputs):
    """The compile commands of the precompiled headers among `outputs`, which compile_commands.json does not
    list: {output: (entry, args)} as compile_commands gives them, the entry naming the header as its file."""
    found = {}
    for output in outputs:
        if not output.endswith(".gch"):
            continue
        run = subprocess.run(["ninja", "-C", build, "-t", "commands", output], capture_output=True, text=True)
        lines = run.stdout.strip().splitlines()
        if run.returncode != 0 or not lines:
            continue
        entry = {"directory": os.path.abspath(build), "file": os.path.abspath(os.path.join(build, output[:-4]))}
        found[os.path.normpath(output)] = (entry, shlex.split(lines[-1]))
    return found


def expanded_lines(entry, args):
    command = [a for a in without_outputs(args, ("-c", "-MD", "-MMD", "-Winvalid-pch"))
               if not a.startswith("-fsanitize")]
    run = subprocess.run(command + ["-E", "-P", "-w", "-o", "-"], cwd=entry["directory"], capture_output=True)
    if run.returncode != 0:
        return None
    return run.stdout.count(b"\n")


def alone_seconds(entry, args):
    with tempfile.TemporaryDirectory() as scratch:
        command = without_outputs(args) + ["-o", os.path.join(scratch, "step.o")]
        began = time.monotonic()
        run = subprocess.run(command, cwd=entry["directory"], capture_output=True)
        spent = time.monotonic() - began
    return spent if run.returncode == 0 else None


def source_root(build):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip()
    sys.exit("build_cost: %s has no CMAKE_HOME_DIRECTORY" % build)


def write_costs(path, root, commands, durations):
    costs = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2 and not line.startswith("#"):
                    costs[fields[1]] = float(fields[0])
    for out, spent in durations.items():
        found = commands.get(os.path.normpath(out))
        if not found:
            continue
        source = os.path.relpath(found[0]["file"], root)
        if source.startswith("..") or "/Unity/" in out or source.endswith(".cxx") or out.endswith(".gch"):
            continue
        costs[source] = spent
    with open(path, "w", encoding="utf-8") as f:
        f.write("# Seconds each source takes to compile on its own in the set-up configuration, read by the unity\n"
                "# build's grouping (cmake/QuillpostTargets.cmake). Written by bench/build/run.sh --write-costs.\n")
        for source in sorted(costs):
            f.write("%.1f %s\n" % (costs[source], source))
    print("\nwrote the compile time of %d sources to %s" % (len(costs), path))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--top", type=int, default=20)
    parser.add_argument("--expand", type=int, default=8)
    parser.add_argument("--limit", type=float, default=None)
    parser.add_argument("--write-costs", default=None)
    parser.add_argument("--alone", type=int, default=40,
                        help="at most this many of the steps over the limit are timed again alone")
    options = parser.parse_args()

    steps = read_log(options.build)
    if not steps:
        sys.exit("build_cost: no steps in %s/.ninja_log" % options.build)
    durations = {out: (end - start) / 1000.0 for out, (start, end) in steps.items()}
    total = sum(durations.values())
    wall = (max(e for _, e in steps.values()) - min(s for s, _ in steps.values())) / 1000.0
    print("steps: %d  sum of step times: %.1f core-minutes  wall: %.1f s" % (len(steps), total / 60, wall))

    per_area = collections.Counter()
    per_kind = collections.Counter()
    for out, spent in durations.items():
        per_area[area(out)] += spent
        per_kind[kind(out)] += spent
    print("\nby area (core-minutes, share):")
    for name, spent in per_area.most_common():
        print("  %-24s %7.1f  %4.1f %%" % (name, spent / 60, 100 * spent / total))
    print("\nby kind of step (core-minutes):")
    for name, spent in per_kind.most_common():
        print("  %-24s %7.1f" % (name, spent / 60))

    slowest = sorted(durations.items(), key=lambda item: -item[1])
    print("\nslowest %d steps (s, within the parallel build):" % options.top)
    for out, spent in slowest[:options.top]:
        print("  %7.1f  %s" % (spent, out))

    commands = compile_commands(options.build)
    sources = [(out, spent) for out, spent in slowest if os.path.normpath(out) in commands]
    # A precompiled header is a compile step too, under the same limit.
    commands.update(precompiled_header_commands(options.build, [out for out, _ in slowest]))
    compiles = [(out, spent) for out, spent in slowest if os.path.normpath(out) in commands]
    if options.expand:
        print("\npreprocessed size of the slowest %d compile steps (lines):" % options.expand)
        for out, spent in sources[:options.expand]:
            entry, args = commands[os.path.normpath(out)]
            lines = expanded_lines(entry, args)
            source = os.path.relpath(entry["file"], source_root(options.build))
            print("  %8s  %s" % ("?" if lines is None else "{:,}".format(lines), source))

    if options.write_costs:
        write_costs(options.write_costs, source_root(options.build), commands, durations)

    if options.limit is None:
        return 0
    over_in_build = [(out, spent) for out, spent in compiles if spent > options.limit]
    print("\ncompile steps over %.0f s alone (of %d over it within the build, %d timed again):" %
          (options.limit, len(over_in_build), min(len(over_in_build), options.alone)))
    over = []
    for out, spent in over_in_build[:options.alone]:
        entry, args = commands[os.path.normpath(out)]
        alone = alone_seconds(entry, args)
        if alone is None or alone > options.limit:
            over.append((out, alone))
            print("  %7s  %s" % ("failed" if alone is None else "%.1f" % alone, entry["file"]))
    if len(over_in_build) > options.alone:
        print("  (%d more were over it within the build and not timed alone)" %
              (len(over_in_build) - options.alone))
    if not over and len(over_in_build) <= options.alone:
        print("  none")
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
