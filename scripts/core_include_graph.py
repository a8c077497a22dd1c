#!/usr/bin/env python3
"""The core's folder-to-folder include graph, from the `#include "quillpost_core/..."` lines of its headers and
sources and their includes of a library's internal headers (`<library>/internal/`, shared with the libraries
above it), tests excluded.

A file's folder is the first directory under quillpost_core/<library>/ (include side), under src/ (source side)
or under internal/ of its library, named with its library (`object/views`); a file directly in
quillpost_core/<library>/, src/ or internal/, or in the source folder named like its library (`jobs/src/jobs/`),
belongs to the library's own folder (`jobs/jobs`).
Prints each folder's edges and every pair of folders that include each other, then the strongly connected
groups of more than one folder. Exits 1 when a pair or a group spans two libraries.

  scripts/core_include_graph.py [--libraries]   with --libraries, the graph of the core's libraries instead
                                                of its folders (a library is a directory with include/ or src/
                                                under components/quillpost-core/).
"""
import collections
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "components", "quillpost-core")
INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]quillpost_core/([^">]+)[">]')
LOCAL = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of_include(rel, lib):
    """The folder of an included public header `quillpost_core/<rel>` of library `lib`."""
    parts = rel.split("/")
    if parts[0] == lib:
        parts = parts[1:]
    return parts[0] if len(parts) > 1 else lib


def folder_of_internal(rel, lib):
    """The folder of an included internal header `rel` (relative to its library's internal/)."""
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else lib


def internal_headers():
    """Maps each internal header path (as included, relative to its internal/ directory) to its library."""
    owner = {}
    for dirpath, _, filenames in os.walk(ROOT):
        parts = os.path.relpath(dirpath, ROOT).split(os.sep)
        if "internal" not in parts or "tests" in parts:
            continue
        i = parts.index("internal")
        for name in filenames:
            owner["/".join(parts[i + 1:] + [name])] = "/".join(parts[:i]) or "."
    return owner


def scan():
    """Yields (library, folder of the file, included path, library of an internal header or None) for each
    include line of the core's code."""
    internal = internal_headers()
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = [d for d in dirnames if d not in ("tests", "data")]
        rel_dir = os.path.relpath(dirpath, ROOT)
        parts = [] if rel_dir == "." else rel_dir.split(os.sep)
        # <library>/include/quillpost_core/<library>/<folder>/..., <library>/src/<folder>/... or
        # <library>/internal/<folder>/....
        if "include" in parts:
            i = parts.index("include")
            lib = "/".join(parts[:i]) or "."
            rest = parts[i + 2:]
            if rest[:1] == [lib]:
                rest = rest[1:]
        elif "src" in parts or "internal" in parts:
            i = parts.index("src" if "src" in parts else "internal")
            lib = "/".join(parts[:i]) or "."
            rest = parts[i + 1:]
        else:
            continue
        folder = rest[0] if rest and rest[0] != lib else lib
        for name in filenames:
            if not name.endswith((".hpp", ".cpp", ".h", ".in")):
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m:
                        yield lib, folder, m.group(1), None
                        continue
                    m = LOCAL.match(line)
                    # A header beside the file or in its library's src/ is the file's own folder's.
                    if m and m.group(1) in internal and not os.path.exists(os.path.join(dirpath, m.group(1))):
                        yield lib, folder, m.group(1), internal[m.group(1)]


def header_library():
    """Maps each public header path (as included) to its library."""
    owner = {}
    for dirpath, _, filenames in os.walk(ROOT):
        rel_dir = os.path.relpath(dirpath, ROOT)
        parts = [] if rel_dir == "." else rel_dir.split(os.sep)
        if "include" not in parts or "tests" in parts:
            continue
        i = parts.index("include")
        if parts[i + 1:i + 2] != ["quillpost_core"]:
            continue
        lib = "/".join(parts[:i]) or "."
        for name in filenames:
            owner["/".join(parts[i + 2:] + [name])] = lib
    return owner


def strongly_connected(graph):
    index, low, stack, on, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return groups


def main():
    by_library = "--libraries" in sys.argv[1:]
    graph = collections.defaultdict(set)
    owner = header_library()
    for lib, folder, target, internal_lib in scan():
        to_lib = internal_lib or owner.get(target)
        if to_lib is None:
            continue
        if by_library:
            node, to = lib, to_lib
        else:
            node = folder if lib == "." else f"{lib}/{folder}"
            to = folder_of_internal(target, to_lib) if internal_lib else folder_of_include(target, to_lib)
            to = to if to_lib == "." else f"{to_lib}/{to}"
        if to != node:
            graph[node].add(to)
        graph.setdefault(node, set())
    for node in sorted(graph):
        print(f"{node} -> {' '.join(sorted(graph[node])) or '(nothing)'}")
    pairs = sorted({tuple(sorted((a, b))) for a in graph for b in graph[a] if a in graph.get(b, ())})
    library = lambda node: node.split("/")[0] if "/" in node else "."
    across = [p for p in pairs if library(p[0]) != library(p[1])]
    inside = [p for p in pairs if library(p[0]) == library(p[1])]
    print(f"\n{len(across)} pairs that include each other across libraries:")
    for a, b in across:
        print(f"  {a} <-> {b}")
    if not by_library:
        print(f"\n{len(inside)} pairs that include each other inside one library:")
        for a, b in inside:
            print(f"  {a} <-> {b}")
    groups = strongly_connected(graph)
    print(f"\n{len(groups)} cycles (groups that reach each other):")
    for g in groups:
        print("  " + " ".join(g))
    crossing = [g for g in groups if len({library(n) for n in g}) > 1]
    return 1 if across or crossing else 0


if __name__ == "__main__":
    sys.exit(main())
