#!/usr/bin/env python3
"""Whether the libFuzzer configuration still compiles, for scripts/lint.

The fuzz configuration (clang 14, with the std::expected stand-in of tests/fuzz/compat) is built only by
scripts/fuzz and QP_FUZZ=1 ./scripts/test, so a change that clang 14 or the stand-in cannot compile went
unnoticed until someone fuzzed. This reads every compile step of the target `fuzz_targets` from a fuzz tree
that is configured but not built, and has clang 14 check each translation unit (-fsyntax-only, with the
step's own flags; its precompiled header read as text). It prints each failure as
"lint: the fuzz configuration does not compile FILE:" with clang's first errors, and exits 1 when any.

- A unit that compiled is known by its key: the SHA-256 of clang's version, the step's flags and the unit's
  preprocessed text (the checkout's path taken out). A known unit is not compiled again.
- The keys are kept under $XDG_CACHE_HOME/quillpost/fuzz-compile, and travel with the repository in
  scripts/fuzz-compile-results.txt, so that a fresh clone compiles only the units whose text differs from
  what compiled last: the files changed since, and those that include a changed header. A run in which
  everything compiled rewrites that file with the keys it saw; commit it with the change.

usage: scripts/lint_fuzz_build.py BUILD_DIR   (a configured fuzz tree, cmake -DQP_FUZZ=ON with clang 14)
"""
import concurrent.futures
import hashlib
import os
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(ROOT, "scripts", "fuzz-compile-results.txt")
# Output and dependency-file options: they name files, and change nothing of what is compiled.
WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
ALONE = {"-c", "-MD", "-MMD"}


def compile_steps(build):
    """(source, compiler arguments without output options) of every compile step of fuzz_targets."""
    commands = subprocess.run(["ninja", "-C", build, "-t", "commands", "fuzz_targets"], capture_output=True,
                              text=True, check=True).stdout.splitlines()
    steps = []
    for command in commands:
        args = shlex.split(command)
        compiler = next((i for i, a in enumerate(args) if os.path.basename(a).startswith("clang++")), None)
        if compiler is None or "-c" not in args:
            continue
        args = args[compiler:]
        # The step that writes a precompiled header: its header is read as text by the units that use it.
        if "-emit-pch" in args:
            continue
        kept, source, i = [], None, 0
        while i < len(args):
            arg = args[i]
            if arg in WITH_VALUE:
                i += 2
            elif arg in ALONE:
                if arg == "-c" and i + 1 < len(args):
                    source = args[i + 1]
                i += 1
            elif arg == "-Xclang" and args[i + 1:i + 2] == ["-include-pch"]:
                # `-Xclang -include-pch -Xclang FILE`: the compiled header is left out; its text stays
                # included (the `-Xclang -include` that follows).
                i += 4 if args[i + 2:i + 3] == ["-Xclang"] else 3
            elif arg == "-include-pch":
                i += 2
            else:
                kept.append(arg)
                i += 1
        if source:
            steps.append((source, kept))
    return steps


def without_root(data):
    return data.replace(ROOT.encode(), b"@ROOT@")


def check(source, args, build, version, known, cache):
    """(key or None, errors or None) of one unit: the key when it is known to compile."""
    run = subprocess.run(args + ["-E", "-P", "-w", "-o", "-"], cwd=build, capture_output=True)
    key = None
    if run.returncode == 0:
        digest = hashlib.sha256(version)
        digest.update(without_root(" ".join(args).encode()))
        digest.update(without_root(run.stdout))
        key = digest.hexdigest()
        if key in known or os.path.exists(os.path.join(cache, key)):
            return key, None
    compiled = subprocess.run(args + ["-fsyntax-only", "-fno-color-diagnostics"], cwd=build,
                              capture_output=True, text=True)
    if compiled.returncode != 0:
        lines = compiled.stderr.splitlines()
        first = next((i for i, line in enumerate(lines) if "error:" in line), 0)
        return None, "\n".join("    " + line for line in lines[first:first + 12])
    if key:
        open(os.path.join(cache, key), "w").close()
    return key, None


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    steps = compile_steps(build)
    if not steps:
        print("lint: %s has no compile steps for fuzz_targets" % build)
        return 1
    version = subprocess.run([steps[0][1][0], "--version"], capture_output=True, check=True).stdout
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    cache = os.path.join(base, "quillpost", "fuzz-compile")
    os.makedirs(cache, exist_ok=True)
    known = set()
    if os.path.exists(RESULTS):
        with open(RESULTS, encoding="utf-8") as f:
            known = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    keys, failures = set(), []
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0)) or 2) as pool:
        jobs = {pool.submit(check, source, args, build, version, known, cache): source for source, args in steps}
        for job in concurrent.futures.as_completed(jobs):
            key, errors = job.result()
            if errors is not None:
                failures.append((os.path.relpath(jobs[job], ROOT), errors))
            elif key:
                keys.add(key)
    for source, errors in sorted(failures):
        print("lint: the fuzz configuration does not compile %s (clang 14, scripts/fuzz):\n%s" % (source, errors))
    if not failures:
        tmp = RESULTS + ".tmp%d" % os.getpid()
        with open(tmp, "w", encoding="utf-8") as f:
            f.write("# The translation units of the fuzz configuration that compiled, by key (scripts/lint_fuzz_build.py).\n")
            f.writelines(key + "\n" for key in sorted(keys))
        os.replace(tmp, RESULTS)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
