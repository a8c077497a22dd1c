#!/usr/bin/env python3
"""clang-tidy over the C++ tree, for scripts/lint.

Runs the checks of the repository's .clang-tidy (coroutine parameters and captures, use after move,
dangling handles, function size) on every git-tracked .cpp file that the compile database knows, and
prints each finding as "lint: FILE:LINE: TEXT [CHECK]". Exits 1 when there is any.

- A finding in a header is reported once, however many files include it.
- A function-size finding is waived only for the functions scripts/long-functions.txt names; that list
  is meant to shrink. A named function that no longer exceeds the limit is reported too, so the list
  never keeps a stale entry.
- scripts/tidy-debt.txt lists the coroutine findings the tree had when the checks came in (file, check
  and the text of the reported line); they are waived until mended, and an entry that no finding matches
  any more is reported so the list only shrinks. Any other finding fails the lint.
- A NOLINT comment must say why on the same line ("// NOLINT(check): reason").
- Results are kept per file under $XDG_CACHE_HOME/quillpost/clang-tidy, keyed by the file's preprocessed
  text (the project's path taken out), the checks and the clang-tidy version, so an unchanged file is not
  analysed again, in this checkout or another.
- The same results travel with the repository in scripts/tidy-results.txt (key, tab, the result with its
  line breaks escaped), so that a fresh clone on a new machine analyses only the files whose preprocessed
  text differs from what was checked last: the files changed since, and those that include a changed
  header. A whole run rewrites the file with the results of the files it looked at; commit it with the
  change.

usage: scripts/lint_tidy.py BUILD_DIR   (a CMake build directory with compile_commands.json;
       QP_TIDY_FILES=REGEX limits the run to the matching files)
"""
import collections
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

TIDY = "clang-tidy-19"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FINDING = re.compile(r"^(/[^:]+):(\d+):(\d+): (warning|error): (.*) \[([A-Za-z0-9,.-]+)\]$")
# The source line clang-tidy quotes under a finding ("   70 | text").
SOURCE_LINE = re.compile(r"^\s*\d+ \| (.*)$")
FUNCTION_NAME = re.compile(r"function '([^']+)' exceeds")
NOLINT = re.compile(r"//\s*NOLINT(NEXTLINE)?(\([^)]*\))?(.*)$")


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    path = os.path.join(base, "quillpost", "clang-tidy")
    os.makedirs(path, exist_ok=True)
    return path


def preprocessed_key(entry, salt):
    """The file's preprocessed text, hashed without the checkout's own path."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg == "-o":
            skip = True
            continue
        # How __FILE__ is spelt (-fmacro-prefix-map) changes no finding.
        if arg.startswith(("-fsanitize", "-fmacro-prefix-map", "-MD", "-MF", "-MT", "-MQ")) or arg in ("-c", "-Werror"):
            if arg in ("-MF", "-MT", "-MQ"):
                skip = True
            continue
        out.append(arg)
    out += ["-E", "-P", "-w", "-o", "-"]
    run = subprocess.run(out, cwd=entry["directory"], capture_output=True)
    if run.returncode != 0:
        return None
    digest = hashlib.sha256(salt)
    digest.update(run.stdout.replace(ROOT.encode(), b"@ROOT@"))
    return digest.hexdigest()


RESULTS = os.path.join(ROOT, "scripts", "tidy-results.txt")


def read_results():
    results = {}
    if os.path.exists(RESULTS):
        with open(RESULTS, encoding="utf-8") as f:
            for line in f:
                if line.startswith("#") or "\t" not in line:
                    continue
                key, text = line.rstrip("\n").split("\t", 1)
                results[key] = re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), text)
    return results


def write_results(results):
    tmp = RESULTS + ".tmp%d" % os.getpid()
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("# clang-tidy's result for each analysed source, keyed by its preprocessed text (scripts/lint_tidy.py).\n")
        for key in sorted(results):
            text = results[key].replace("\\", "\\\\").replace("\n", "\\n")
            f.write("%s\t%s\n" % (key, text))
    os.replace(tmp, RESULTS)


def names_moved_file(text):
    """True when a kept result names a file that is not there any more: the key leaves the paths of the
    headers out, so a header that moved keeps the key of the sources that include it."""
    return any(not os.path.exists(os.path.join(ROOT, name)) for name in set(re.findall(r"@ROOT@/([^:\s]+):\d+", text)))


def analyse(path, entry, build, salt, cache, known, seen_results):
    key = preprocessed_key(entry, salt + path.encode())
    if key:
        cached = os.path.join(cache, key)
        if os.path.exists(cached):
            with open(cached, encoding="utf-8") as f:
                text = f.read()
            if not names_moved_file(text):
                seen_results[key] = text
                return text.replace("@ROOT@", ROOT)
        if key in known and not names_moved_file(known[key]):
            seen_results[key] = known[key]
            return known[key].replace("@ROOT@", ROOT)
    run = subprocess.run([TIDY, "-p", build, "--quiet", "--extra-arg=-w", os.path.join(ROOT, path)],
                         cwd=ROOT, capture_output=True, text=True)
    text = run.stdout
    if run.returncode != 0 and not FINDING.search(text):
        text += "\nTIDY-FAILED " + path + "\n" + run.stderr[-2000:]
    elif key:
        tmp = os.path.join(cache, key + ".tmp%d" % os.getpid())
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text.replace(ROOT, "@ROOT@"))
        os.replace(tmp, os.path.join(cache, key))
        seen_results[key] = text.replace(ROOT, "@ROOT@")
    return text


def read_exceptions():
    names = {}
    with open(os.path.join(ROOT, "scripts", "long-functions.txt"), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if line:
                path, function = line.split()
                names[(path, function)] = number
    return names


def read_debt():
    debt = collections.Counter()
    numbers = {}
    with open(os.path.join(ROOT, "scripts", "tidy-debt.txt"), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip() or line.startswith("#"):
                continue
            path, check, text = line.rstrip("\n").split("\t", 2)
            debt[(path, check, text)] += 1
            numbers.setdefault((path, check, text), number)
    return debt, numbers


def line_text(path, line):
    with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
        for number, text in enumerate(f, 1):
            if number == line:
                return " ".join(text.split())
    return ""


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        database = {os.path.relpath(e["file"], ROOT): e for e in json.load(f)}
    tracked = subprocess.run(["git", "ls-files", "--", "*.cpp"], cwd=ROOT, capture_output=True, text=True,
                             check=True).stdout.split()
    files = [p for p in tracked if p in database]
    # QP_TIDY_FILES: a regular expression that limits the run to the files it finds (a quick look at one area).
    only = os.environ.get("QP_TIDY_FILES")
    if only:
        files = [p for p in files if re.search(only, p)]
    version = subprocess.run([TIDY, "--version"], capture_output=True, text=True, check=True).stdout
    with open(os.path.join(ROOT, ".clang-tidy"), "rb") as f:
        salt = version.encode() + f.read()
    cache = cache_dir()
    checks = re.search(r"^Checks: '([^']*)'", salt.decode(), re.M).group(1).split(",")[1:]

    known = read_results()
    seen_results = {}
    failures = []
    seen = set()
    findings = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0)) or 2) as pool:
        jobs = {pool.submit(analyse, p, database[p], build, salt, cache, known, seen_results): p for p in files}
        for job in concurrent.futures.as_completed(jobs):
            text = job.result()
            if "TIDY-FAILED" in text:
                failures.append(text[text.index("TIDY-FAILED"):])
            lines = text.splitlines()
            for i, line in enumerate(lines):
                m = FINDING.match(line)
                if not m:
                    continue
                # A result reused from the cache keeps the line numbers of the run that made it: the key
                # is the text without line markers, so a header whose comments moved its lines has the
                # same key. The quoted source line names the place whatever its number now is.
                quoted = SOURCE_LINE.match(lines[i + 1]) if i + 1 < len(lines) else None
                snippet = " ".join(quoted.group(1).split()) if quoted else None
                path = os.path.relpath(m.group(1), ROOT)
                where = (path, snippet if snippet is not None else int(m.group(2)), int(m.group(3)), m.group(6))
                if where in seen or path.startswith(".."):
                    continue
                seen.add(where)
                findings.append((path, int(m.group(2)), m.group(5), m.group(6), snippet))

    if not only and not failures:
        write_results(seen_results)
    status = 0
    for failure in failures:
        print("lint: clang-tidy could not analyse " + failure.strip())
        status = 1
    exceptions = read_exceptions()
    used = set()
    debt, debt_lines = read_debt()
    for path, line, text, check, snippet in sorted(findings, key=lambda f: f[:4]):
        key = (path, check, snippet if snippet is not None else line_text(path, line))
        if debt[key] > 0:
            debt[key] -= 1
            continue
        if check == "readability-function-size":
            m = FUNCTION_NAME.search(text)
            name = m.group(1) if m else ""
            if (path, name) in exceptions:
                used.add((path, name))
                continue
        print("lint: %s:%d: %s [%s]" % (path, line, text, check))
        status = 1
    for (path, name), number in sorted(exceptions.items()):
        if (path, name) not in used and path in files:
            print("lint: scripts/long-functions.txt:%d: %s in %s is within the size limit now; take it off"
                  % (number, name, path))
            status = 1
    for key, left in sorted(debt.items()):
        if left > 0 and key[0] in files:
            print("lint: scripts/tidy-debt.txt:%d: no %s finding matches it any more in %s; take it off"
                  % (debt_lines[key], key[1], key[0]))
            status = 1
    # Every waiver says why, on its own line.
    for path in tracked + subprocess.run(["git", "ls-files", "--", "*.hpp"], cwd=ROOT, capture_output=True,
                                         text=True, check=True).stdout.split():
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = NOLINT.search(line)
                if not m or (m.group(2) and not any(c in m.group(2) for c in checks)):
                    continue
                if len(m.group(3).strip(" :-")) < 10:
                    print("lint: %s:%d: a NOLINT without its reason (// NOLINT(check): why)" % (path, number))
                    status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
