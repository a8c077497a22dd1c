#!/usr/bin/env python3
"""Puts every public header of the core's libraries under its library's name and rewrites what names them.

A header of the library components/quillpost-core/<library>/ is included as `quillpost_core/<library>/...`:
one still elsewhere in <library>/include/quillpost_core/ moves there with `git mv` (a folder named like its
library is already in place: `quillpost_core/jobs/job_runner.hpp` stays). Then every mention of a moved
header, `quillpost_core/<old path>` (include lines, comments, the lists of scripts/ that name source files),
in the tracked text files of components/, apps/, tests/, bench/, scripts/ and cmake/ names its new path,
and clang-format-14 sorts the include lines it changed.

scripts/dev/core-include-moves.txt keeps every move made ("old new", one a line), so that the script can
run again on a tree merged with work written before the moves: it moves the headers such work added in the
old places, and rewrites the mentions of old paths it brought. A second run on a tree already done changes
nothing.

  scripts/dev/core_include_prefix.py            moves and rewrites, and prints what it changed
  scripts/dev/core_include_prefix.py --check    changes nothing; exits 1 when anything is left to do
"""
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CORE = "components/quillpost-core"
TABLE = "scripts/dev/core-include-moves.txt"
# Where mentions are rewritten; the lint's caches (which it writes again) and the build-cost record of
# earlier measurements (which names the headers as they were then) are left alone.
SCOPE = ("components/", "apps/", "tests/", "bench/", "scripts/", "cmake/")
LEFT_ALONE = {"scripts/tidy-results.txt", "scripts/fuzz-compile-results.txt", "bench/build/README.md", TABLE}
CPP = (".cpp", ".hpp", ".h", ".cc", ".in")
MENTION = re.compile(r"(?<![\w-])quillpost_core/([\w./-]+\.(?:hpp|h))")


def git(*args):
    return subprocess.run(["git", *args], cwd=ROOT, check=True, capture_output=True, text=True).stdout


def libraries():
    for name in sorted(os.listdir(os.path.join(ROOT, CORE))):
        if os.path.isdir(os.path.join(ROOT, CORE, name, "include", "quillpost_core")):
            yield name


def read_table():
    table = {}
    path = os.path.join(ROOT, TABLE)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    old, new = line.split()
                    table[old] = new
    return table


def pending_moves():
    """(library, path under include/quillpost_core/) of each header not yet under its library's name."""
    tracked = set(git("ls-files", "--cached", "--others", "--exclude-standard", "--", CORE).splitlines())
    for lib in libraries():
        base = f"{CORE}/{lib}/include/quillpost_core/"
        for path in sorted(p for p in tracked if p.startswith(base)):
            rel = path[len(base):]
            if not rel.startswith(lib + "/") and os.path.exists(os.path.join(ROOT, path)):
                yield lib, rel


def resolve(table):
    """Follows chains (a header moved, then renamed) so that each old path names the final one."""
    final = {}
    for old in table:
        new, seen = table[old], {old}
        while new in table and table[new] != new and new not in seen:
            seen.add(new)
            new = table[new]
        final[old] = new
    return final


def text_files():
    for path in git("ls-files", "--cached", "--others", "--exclude-standard").splitlines():
        if path.startswith(SCOPE) and path not in LEFT_ALONE and os.path.isfile(os.path.join(ROOT, path)):
            yield path


def main():
    check = "--check" in sys.argv[1:]
    table = read_table()
    moves = list(pending_moves())
    for lib, rel in moves:
        table[f"quillpost_core/{rel}"] = f"quillpost_core/{lib}/{rel}"
    final = resolve(table)

    if not check:
        for lib, rel in moves:
            src = f"{CORE}/{lib}/include/quillpost_core/{rel}"
            dst = f"{CORE}/{lib}/include/quillpost_core/{lib}/{rel}"
            if os.path.exists(os.path.join(ROOT, dst)):
                sys.exit(f"core_include_prefix: {dst} exists already; {src} not moved")
            os.makedirs(os.path.dirname(os.path.join(ROOT, dst)), exist_ok=True)
            git("mv", src, dst)

    rewrites = {}
    for path in text_files():
        try:
            with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                text = f.read()
        except UnicodeDecodeError:
            continue
        count = 0

        def swap(m):
            nonlocal count
            new = final.get("quillpost_core/" + m.group(1))
            if new is None or new == m.group(0):
                return m.group(0)
            count += 1
            return new

        changed = MENTION.sub(swap, text)
        if count:
            rewrites[path] = (changed, count)

    if check:
        for lib, rel in moves:
            print(f"{CORE}/{lib}/include/quillpost_core/{rel}: not under quillpost_core/{lib}/")
        for path, (_, count) in sorted(rewrites.items()):
            print(f"{path}: {count} mention(s) of moved headers")
        return 1 if moves or rewrites else 0

    for path, (changed, _) in rewrites.items():
        with open(os.path.join(ROOT, path), "w", encoding="utf-8") as f:
            f.write(changed)
    # Include lines sort by path: a prefix moves a line among its neighbours.
    sources = [p for p in rewrites if p.endswith(CPP) and not p.endswith(".in")]
    if sources and shutil.which("clang-format-14"):
        for i in range(0, len(sources), 200):
            subprocess.run(["clang-format-14", "-i", *sources[i:i + 200]], cwd=ROOT, check=True)
    elif sources:
        print("core_include_prefix: clang-format-14 missing; run it on the rewritten sources", file=sys.stderr)

    with open(os.path.join(ROOT, TABLE), "w", encoding="utf-8") as f:
        f.write("# The core's public headers as they were included before they moved under their library's name\n"
                "# (scripts/dev/core_include_prefix.py), and where they are now: old new\n")
        for old in sorted(table):
            f.write(f"{old} {table[old]}\n")

    mentions = sum(count for _, count in rewrites.values())
    print(f"{len(moves)} headers moved; {mentions} mentions rewritten in {len(rewrites)} files "
          f"({len(sources)} C++ sources and headers)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
