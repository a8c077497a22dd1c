#!/usr/bin/env bash
# Rewrites calls of a store connection's statement-text members (execute, execute_batch, prepare,
# query_value, query_optional, query_column) to go through the store's accessors:
#   - the store's own sources: raw_sql(db).execute(...)                 (src/raw_sql_internal.hpp)
#   - tests and benchmarks:    quillpost_store::testing::raw_sql(db)... (quillpost_store/testing/raw_sql.hpp)
# and adds the include. Safe to run again: calls already rewritten are left alone. Run scripts/lint
# (clang-format) afterwards. Usage: scripts/dev/raw-sql-accessor.sh [files...]   (default: the whole tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
if (($# == 0)); then
  mapfile -t files < <(git ls-files -- 'components/*.cpp' 'components/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
                                        'bench/*.cpp' 'bench/*.hpp' 'apps/*.cpp' 'apps/*.hpp')
else
  files=("$@")
fi
python3 - "${files[@]}" <<'PY'
import re, sys

METHODS = r'(?:execute_batch|execute|prepare|query_value|query_optional|query_column)'
# A receiver: a name, then member accesses and empty calls (db, db_, reader.db(), w->db(), *db).
RECEIVER = r'(?<![\w.>:])((?:\w+(?:\(\))?)(?:(?:\.|->)\w+(?:\(\))?)*?)'
CALL = re.compile(RECEIVER + r'(\s*)(\.|->)(' + METHODS + r')\b(?=\s*[<(])')
# Receivers of these names are not connections (the store's statement cache).
NOT_CONNECTIONS = {'sc'}
SKIP = {'components/quillpost-store/include/quillpost_store/parts/database.hpp',
        'components/quillpost-store/src/database.cpp',
        'components/quillpost-store/src/raw_sql_internal.hpp',
        'components/quillpost-store/tests/support/quillpost_store/testing/raw_sql.hpp'}

def rewrite(path):
    if path in SKIP:
        return
    text = open(path, encoding='utf-8').read()
    own = path.startswith('components/quillpost-store/src/')
    accessor = 'raw_sql' if own else 'quillpost_store::testing::raw_sql'
    changed = False

    def repl(m):
        nonlocal changed
        receiver, space, arrow, method = m.groups()
        last = re.split(r'\.|->', receiver)[-1]
        if receiver in NOT_CONNECTIONS or receiver.endswith('raw_sql') or last in ('raw_sql',):
            return m.group(0)
        start = m.start()
        # Already rewritten: raw_sql(db).execute — the receiver is the call's argument.
        if text[max(0, start - 8):start].endswith('raw_sql('):
            return m.group(0)
        changed = True
        target = '*' + receiver if arrow == '->' else receiver
        return f'{accessor}({target}){space}.{method}'

    text = CALL.sub(repl, text)
    if not changed:
        return
    include = '#include "raw_sql_internal.hpp"' if own else '#include "quillpost_store/testing/raw_sql.hpp"'
    if include not in text:
        lines = text.split('\n')
        # The leading block of includes ends at the first line of code.
        head = next((i for i, l in enumerate(lines)
                     if l.strip() and not l.startswith(('#include', '#pragma', '//'))), len(lines))
        last = max((i for i, l in enumerate(lines[:head]) if l.startswith('#include "')), default=None)
        if last is None:
            last = max(i for i, l in enumerate(lines[:head]) if l.startswith('#include'))
        lines.insert(last + 1, include)
        text = '\n'.join(lines)
    open(path, 'w', encoding='utf-8').write(text)
    print(path)

for path in sys.argv[1:]:
    rewrite(path)
PY
