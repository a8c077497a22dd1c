#!/usr/bin/env python3
"""Preprocessed size, in lines, of sources and headers, compiled with the flags of a configured tree.

  bench/build/preprocessed.py BUILD_DIR FILE...

A source takes its own command from BUILD_DIR/compile_commands.json (with a unity build, the command of the
target that compiles it); a header, or a source the database does not name, takes the command of another
source nearest to it in the tree (the same library, else the same component). The figure is the line count of `g++ -E`, the text the compiler parses.
"""
import json
import os
import shlex
import subprocess
import sys


def component_of(path):
    parts = os.path.abspath(path).split(os.sep)
    return parts[parts.index("components") + 1] if "components" in parts else None


def flags(command):
    args = shlex.split(command)
    out, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a.endswith((".cpp", ".cxx", ".cc")) or a in ("-MD", "-MMD"):
            continue
        out.append(a)
    return args[0], out


def without_precompiled(args):
    # A header measured alone is not parsed after the precompiled header of the source whose command it borrows.
    out, i = [], 0
    while i < len(args):
        if args[i] == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
            i += 2
            continue
        if args[i] != "-Winvalid-pch":
            out.append(args[i])
        i += 1
    return out


def main():
    build, files = sys.argv[1], sys.argv[2:]
    database = json.load(open(os.path.join(build, "compile_commands.json")))
    by_file = {os.path.abspath(e["file"]): e for e in database}
    sources = [e for e in database if "/src/" in e["file"] and component_of(e["file"])]

    def nearest(path):
        # The source whose directory shares the longest leading part with `path`, within its component.
        same = [e for e in sources if component_of(e["file"]) == component_of(path)]
        if not same:
            return None
        return max(same, key=lambda e: len(os.path.commonpath([os.path.abspath(e["file"]), path])))
    status = 0
    for f in files:
        path = os.path.abspath(f)
        entry = by_file.get(path) or nearest(path)
        if entry is None:
            print(f"{f}: no compile command", file=sys.stderr)
            status = 1
            continue
        compiler, args = flags(entry["command"] if "command" in entry else " ".join(entry["arguments"]))
        # A header is measured as a source that includes it alone.
        header = path.endswith((".hpp", ".h"))
        if header:
            args = without_precompiled(args)
        result = subprocess.run([compiler, *args, "-E", *(["-x", "c++", "-"] if header else [path])],
                                cwd=entry["directory"], input=f'#include "{path}"\n'.encode() if header else b"",
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if result.returncode != 0:
            print(f"{f}: the preprocessor failed", file=sys.stderr)
            status = 1
            continue
        lines = result.stdout.count(b"\n")
        print(f"{lines:>8} {f}")
    return status


if __name__ == "__main__":
    sys.exit(main())
