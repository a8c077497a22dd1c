// The message list's pages: the rows of the current page of a query, the cursors of the pages before
// it, the total, and what the list's state line says about them.
import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import type { CursorMessagePage, MessageQuery } from '../bindings';
import { backend } from '../bridge';
import type { CheckedSettings } from '../settings';
import { listStateLines, oncePerSecond, PAGE_SIZE, pageKey } from './mail_view';
import { keepExisting, type Selection } from './selection';

export function useMessagePages(
  settings: CheckedSettings | null,
  query: MessageQuery,
  report: (e: unknown) => void,
  setSelection: Dispatch<SetStateAction<Selection>>,
) {
  const [page, setPage] = useState<CursorMessagePage>({ rows: [], next_cursor: null });
  const [cursors, setCursors] = useState<(string | null)[]>([null]);
  const [pageIndex, setPageIndex] = useState(0);
  /** The last total and the query it counts: until the shown query is counted, the total is not known. */
  const [counted, setCounted] = useState<{ key: string; total: number } | null>(null);
  const [loadedQuery, setLoadedQuery] = useState<string | null>(null);
  const pageSeq = useRef(0);
  /** The count after a page reload: at most once a second. */
  const countGate = useRef(oncePerSecond());
  useEffect(() => {
    const gate = countGate.current;
    return () => gate.cancel();
  }, []);

  const loadPage = useCallback(async () => {
    if (!settings) return;
    const mine = ++pageSeq.current;
    try {
      const cursor = cursors[pageIndex] ?? null;
      const queryKey = pageKey(query, cursor);
      const result = await backend.messagesPage({ query, cursor });
      if (mine !== pageSeq.current) return;
      setPage(result);
      setLoadedQuery(queryKey);
      setSelection((sel) =>
        keepExisting(
          sel,
          result.rows.map((r) => r.id),
        ),
      );
      const countKey = JSON.stringify(query);
      countGate.current.request(countKey, () => {
        backend.messagesCount({ query }).then(
          (n) => {
            if (mine === pageSeq.current) setCounted({ key: countKey, total: n });
          },
          (e: unknown) => {
            // A failed count leaves the previous total shown rather than counting without end.
            if (mine === pageSeq.current) setCounted((c) => ({ key: countKey, total: c?.total ?? 0 }));
            report(e);
          },
        );
      });
    } catch (e) {
      if (mine !== pageSeq.current) return;
      setLoadedQuery(`failed|${pageKey(query, cursors[pageIndex] ?? null)}`);
      report(e);
    }
  }, [settings, query, cursors, pageIndex, report, setSelection]);

  /** Back to the first page (a change of folder, search, sort or filters). */
  const restart = useCallback(() => {
    setCursors([null]);
    setPageIndex(0);
  }, []);

  const next = () => {
    const known = cursors.slice(0, pageIndex + 1);
    known.push(page.next_cursor);
    setCursors(known);
    setPageIndex(pageIndex + 1);
  };
  const previous = () => setPageIndex(pageIndex - 1);

  const listState = listStateLines(page, query, loadedQuery, pageKey(query, cursors[pageIndex] ?? null));
  const total = counted?.key === JSON.stringify(query) ? counted.total : null;
  const range = { first: page.rows.length === 0 ? 0 : pageIndex * PAGE_SIZE + 1, last: pageIndex * PAGE_SIZE + page.rows.length, total };
  return { page, pageIndex, loadPage, restart, next, previous, listState, range };
}
