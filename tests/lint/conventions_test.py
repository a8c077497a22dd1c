#!/usr/bin/env python3
"""The conventions lint (scripts/lint_conventions.py) reports what it is there for and nothing else."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import lint_conventions as lint  # noqa: E402


class Propagation(unittest.TestCase):
    def test_reports_each_marked_site_and_no_other(self):
        with open(os.path.join(HERE, "propagation_cases.cpp"), encoding="utf-8") as f:
            text = f.read()
        marked = [n for n, line in enumerate(text.splitlines(), 1) if line.rstrip().endswith("flagged")]
        self.assertGreater(len(marked), 10)
        self.assertEqual(lint.propagation_sites(text), marked)

    def test_debt_may_only_shrink(self):
        found = {"a.cpp": [3, 9], "b.cpp": [4]}
        cases = [
            # (listed counts, the files and kinds of the problems reported)
            ({"a.cpp": 2, "b.cpp": 1}, []),
            ({"a.cpp": 1, "b.cpp": 1}, [("a.cpp:3", "by hand"), ("a.cpp:9", "by hand")]),
            ({"b.cpp": 1}, [("a.cpp:3", "by hand"), ("a.cpp:9", "by hand")]),
            ({"a.cpp": 3, "b.cpp": 1}, [("a.cpp has 2 now", "lower it")]),
            ({"a.cpp": 2, "b.cpp": 1, "c.cpp": 4}, [("c.cpp has no", "take it off")]),
        ]
        for debt, expected in cases:
            numbers = {path: i + 3 for i, path in enumerate(sorted(debt))}
            problems = lint.compare_with_debt(found, debt, numbers)
            self.assertEqual(len(problems), len(expected), (debt, problems))
            for problem, (where, what) in zip(problems, expected):
                self.assertIn(where, problem)
                self.assertIn(what, problem)


class OneImplementation(unittest.TestCase):
    def test_second_codecs_and_calendars_are_refused_outside_their_homes(self):
        standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789" + "+/"
        url_safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789" + "-_"
        cycle = str(146000 + 97)
        shift = str(719000 + 468)
        cases = [
            ("a/x.cpp", 'constexpr char kTable[] = "%s";\n' % standard, ["base64"]),
            ("a/x.py", 'TABLE = "%s"\n' % url_safe, ["base64"]),
            ("a/x.cpp", 'const char* t = "%s,";\n' % standard[:-2], []),  # IMAP's modified alphabet
            ("components/quillpost-platform/src/base64.cpp", 'const char* t = "%s";\n' % standard, []),
            ("a/x.cpp", "const long e = (y >= 0 ? y : y - 399) / 400;\nconst unsigned yo" "e = d - e * %s;\n" % cycle,
             ["yoe", cycle]),
            ("a/x.cpp", "return d + %s;\n" % shift, [shift]),
            ("a/x.cpp", "// the " "era of a date and its " "doy\nint day_of_year = 0;\n", []),
            ("components/quillpost-contracts/src/civil_day.cpp", "constexpr int kCycleDays = %s;\n" % cycle, []),
        ]
        for path, text, expected in cases:
            problems = lint.one_implementation_findings(path, text)
            self.assertEqual(len(problems), len(expected), (path, text, problems))
            for problem, what in zip(problems, expected):
                self.assertIn(what, problem)


class StoreParts(unittest.TestCase):
    def test_only_the_store_includes_its_small_headers(self):
        part = '#include "quillpost_store/parts/message_rows.hpp"\n'
        cases = [
            # (path, text, the line of each include reported)
            ("components/quillpost-core/src/x.cpp", '#include <vector>\n' + part, [2]),
            ("components/quillpost-sync/tests/unit/x_test.cpp", part, [1]),
            ("bench/x_bench.cpp", '#  include <quillpost_store/parts/blobs.hpp>\n', [1]),
            ("apps/desktop/src/x.hpp", '#pragma once\n' + part + '\n' + part, [2, 4]),
            ("components/quillpost-core/src/x.cpp", '#include "quillpost_store/mail_store.hpp"\n', []),
            ("components/quillpost-core/src/x.cpp", '// see quillpost_store/parts/message_rows.hpp\n', []),
            ("components/quillpost-store/include/quillpost_store/mail_store.hpp", part, []),
            ("components/quillpost-store/src/x.cpp", part, []),
            ("components/quillpost-store/tests/mail/x_test.cpp", part, []),
        ]
        for path, text, lines in cases:
            problems = lint.store_part_findings(path, text)
            self.assertEqual(["%s:%d:" % (path, n) for n in lines],
                             [p.split(" ")[1] for p in problems], (path, text, problems))


if __name__ == "__main__":
    unittest.main()
