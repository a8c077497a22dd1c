#!/usr/bin/env python3
"""Conventions that hold only where a tool holds them (scripts/lint runs this; exit status 1 on a finding).

- Errors are passed on with the propagation macros of quillpost_platform/result.hpp (QP_TRY, QP_CHECK,
  QP_CO_TRY, QP_CO_CHECK, QP_CO_AWAIT_CHECK, QP_CO_LET). A hand-written `if (!x) return
  std::unexpected(x.error());` in any of its spellings (`.has_value()`, `co_return`, `std::move(x.error())`,
  braces around the return, `if (auto ok = f(); !ok) ...`) repeats what a macro does in one line and hides
  the places where an error is really changed. An error mapped, logged or wrapped before it is returned is
  not this pattern and is not flagged, nor a member's result (`event.fields`), which the macros would copy. scripts/propagation-debt.txt ("PATH COUNT") lists the files that had
  such sites when the rule came in; it may only shrink: a file over its count fails with each site named,
  a file under its count must lower it, and a file at none leaves the list.
- One implementation of civil dates (quillpost_contracts/civil_day.hpp) and of base64
  (quillpost_platform/base64.hpp): a second one drifts from the first on the edge cases (years before
  1970, leap centuries, padding, the URL-safe alphabet). Its telltale forms are refused elsewhere: the
  base64 alphabet text, standard or URL-safe, and the era arithmetic of a days-from-civil conversion (the
  names era/yoe/doe/doy, the 400-year cycle of 146097 days, the 719468 days from 0000-03-01 to 1970-01-01).
- Outside the store, code includes the store's base (store.hpp, store_error.hpp, store_change.hpp,
  store_types.hpp, write_transaction.hpp) and its per-domain headers (mail_store.hpp, account_store.hpp ...),
  never one of the small headers under quillpost_store/parts/ that those gather: a caller that names a
  small header ties itself to how the store happens to split its files today.
"""

import collections
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEBT = os.path.join("scripts", "propagation-debt.txt")

# The macros' own definitions spell the pattern out once.
PROPAGATION_HOME = {"components/quillpost-platform/include/quillpost_platform/result.hpp"}

# The lint's own patterns and the fixtures of its test (tests/lint/conventions_test.py).
LINT_ITSELF = {"scripts/lint_conventions.py", "tests/lint/conventions_test.py"}
LINT_FIXTURES = "tests/lint/"

# The one civil-date conversion and its tests (which check it over whole 400-year cycles).
CIVIL_HOME = {
    "components/quillpost-contracts/src/civil_day.cpp",
    "components/quillpost-contracts/tests/civil_day_test.cpp",
}
# The one base64 codec.
BASE64_HOME = {"components/quillpost-platform/src/base64.cpp"}
# Files that keep an encoder of their own, with the reason. None today.
BASE64_KEPT = {}

# The store's small headers, for its faces and its own sources and tests.
STORE_HOME = "components/quillpost-store/"
STORE_PART_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*[<"]quillpost_store/parts/([^>"]+)[>"]', re.M)

# A local result only: a member's (`event.fields`) is checked in place, where a macro would copy it out.
NAME = r"[A-Za-z_]\w*"
PROPAGATION = re.compile(
    r"\bif\s*\(\s*"
    r"(?:(?:const\s+)?auto\s*&{0,2}\s*(?P<init>[A-Za-z_]\w*)\s*=[^;]*;\s*)?"
    r"!\s*(?P<name>" + NAME + r")(?:\s*\.\s*has_value\s*\(\s*\))?\s*\)\s*"
    r"(?P<brace>\{\s*)?(?:co_)?return\s+(?:::)?std::unexpected\s*[({]\s*"
    r"(?:(?:::)?std::move\s*\(\s*(?P=name)\s*\.\s*error\s*\(\s*\)\s*\)|(?P=name)\s*\.\s*error\s*\(\s*\))"
    r"\s*[)}]\s*;"
    r"(?(brace)\s*\})"
)
BASE64_ALPHABET = re.compile(r"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789(?:\+/|-_)")
CIVIL_ARITHMETIC = re.compile(r"\b(?:era|yoe|doe|doy)\b|\b146097\b|\b719468\b")


def blank_comments_and_strings(text):
    """The text with comments and the insides of string and character literals turned to spaces,
    newlines kept, so offsets and line numbers still hold."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('R"' + re.sub(r"[^\n]", " ", text[i + 2:end - 1]) + '"')
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator (1'000)
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j, n - 1)
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def tracked(*patterns):
    listed = subprocess.run(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard", "-z", "--", *patterns],
        cwd=ROOT, check=True, capture_output=True).stdout.decode()
    return sorted({p for p in listed.split("\0") if p and os.path.isfile(os.path.join(ROOT, p))})


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
        return f.read()


def propagation_sites(text):
    """The line numbers of the hand-written propagations in one file's text."""
    code = blank_comments_and_strings(text)
    lines = []
    for m in PROPAGATION.finditer(code):
        if m.group("init") is not None and m.group("init") != m.group("name"):
            continue
        lines.append(code.count("\n", 0, m.start()) + 1)
    return lines


def read_debt():
    debt, numbers, problems = {}, {}, []
    path = os.path.join(ROOT, DEBT)
    if not os.path.exists(path):
        return debt, numbers, problems
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2 or not parts[1].isdigit():
                problems.append("lint: %s:%d: not PATH COUNT" % (DEBT, number))
                continue
            if parts[0] in debt:
                problems.append("lint: %s:%d: %s is listed twice" % (DEBT, number, parts[0]))
            debt[parts[0]] = int(parts[1])
            numbers[parts[0]] = number
    return debt, numbers, problems


def propagation_findings(files):
    """Each file's hand-written propagation sites (line numbers), for the files that have any."""
    found = collections.OrderedDict()
    for path in files:
        if path in PROPAGATION_HOME or path.startswith(LINT_FIXTURES):
            continue
        sites = propagation_sites(read(path))
        if sites:
            found[path] = sites
    return found


def compare_with_debt(found, debt, numbers):
    """The findings of `found` against the listed counts: every site of a file over its count, and each
    listed file under its count."""
    problems = []
    for path, sites in found.items():
        allowed = debt.get(path, 0)
        if len(sites) > allowed:
            for line in sites:
                problems.append("lint: %s:%d: passes an error on by hand; use QP_TRY, QP_CHECK or their QP_CO_ forms "
                                "(%s has %d such sites, %s allows %d)" % (path, line, path, len(sites), DEBT, allowed))
    for path, allowed in sorted(debt.items()):
        have = len(found.get(path, []))
        if have < allowed:
            if have == 0:
                problems.append("lint: %s:%d: %s has no hand-written propagation now; take it off"
                                % (DEBT, numbers[path], path))
            else:
                problems.append("lint: %s:%d: %s has %d now; lower it" % (DEBT, numbers[path], path, have))
    return problems


def one_implementation_findings(path, text):
    """The second base64 or civil-date implementations in one file's text."""
    problems = []
    if path not in BASE64_HOME and path not in BASE64_KEPT:
        for m in BASE64_ALPHABET.finditer(text):
            problems.append("lint: %s:%d: a base64 alphabet; use quillpost_platform/base64.hpp"
                            % (path, text.count("\n", 0, m.start()) + 1))
    if path not in CIVIL_HOME:
        # In C++ the names and numbers count in code only (a comment may explain a date).
        code = blank_comments_and_strings(text) if path.endswith((".cpp", ".hpp", ".h", ".cc")) else text
        for m in CIVIL_ARITHMETIC.finditer(code):
            problems.append("lint: %s:%d: days-from-civil arithmetic (%s); use quillpost_contracts/civil_day.hpp"
                            % (path, code.count("\n", 0, m.start()) + 1, m.group(0)))
    return problems


def store_part_findings(path, text):
    """The includes of a store's small header from outside the store, in one file's text."""
    if path.startswith(STORE_HOME):
        return []
    return ["lint: %s:%d: includes quillpost_store/parts/%s; include the store's header for that domain"
            % (path, text.count("\n", 0, m.start()) + 1, m.group(1)) for m in STORE_PART_INCLUDE.finditer(text)]


def check_store_parts(files):
    problems = []
    for path in files:
        if not path.startswith(LINT_FIXTURES):
            problems += store_part_findings(path, read(path))
    return problems


def check_one_implementation(files):
    problems = []
    for path in files:
        if not path.startswith(LINT_FIXTURES) and path not in LINT_ITSELF:
            problems += one_implementation_findings(path, read(path))
    return problems


def main():
    cpp = tracked("*.cpp", "*.hpp", "*.h", "*.cc")
    if len(sys.argv) > 1 and sys.argv[1] == "--write-propagation-debt":
        # Writes the list from the tree as it is: for the day the rule comes in, never to grow it.
        found = propagation_findings(cpp)
        with open(os.path.join(ROOT, DEBT), "w", encoding="utf-8") as f:
            f.write("# Hand-written error propagations where a macro of quillpost_platform/result.hpp serves: PATH COUNT.\n"
                    "# Read by scripts/lint_conventions.py; a count may only go down, and a file at none leaves the list.\n")
            for path, sites in found.items():
                f.write("%s %d\n" % (path, len(sites)))
        print("%d sites in %d files" % (sum(len(s) for s in found.values()), len(found)))
        return 0
    debt, numbers, problems = read_debt()
    problems += compare_with_debt(propagation_findings(cpp), debt, numbers)
    problems += check_one_implementation(cpp + tracked("*.py", "web/src/*.ts", "web/src/*.tsx"))
    problems += check_store_parts(cpp)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
