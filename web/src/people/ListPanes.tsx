// What the people and tasks surfaces share: the lists by account with a switch each, and the page bar.
import { useCallback, useEffect, useRef, useState } from 'react';
import { listen } from '../bridge';
import { failureText } from '../i18n';
import { groupByAccount, shownListIds } from './people_query';

/** The lists a user has switched off; changing them calls `onChange` (the surface goes back to its first page). */
export function useHiddenLists(onChange: () => void): [Set<string>, (id: string, shown: boolean) => void] {
  const [hidden, setHidden] = useState<Set<string>>(new Set());
  const toggle = (id: string, shown: boolean) => {
    onChange();
    setHidden((h) => {
      const next = new Set(h);
      if (shown) next.delete(id);
      else next.add(id);
      return next;
    });
  };
  return [hidden, toggle];
}

export function ListsSidebar<L extends { id: string; account_id: string; name: string }>(props: {
  title: string;
  /** Shown once the lists are loaded and there are none. */
  emptyText: string;
  lists: L[] | null;
  accountName: (id: string) => string;
  hidden: ReadonlySet<string>;
  onToggle: (id: string, shown: boolean) => void;
}) {
  return (
    <aside className="pim-lists" aria-label={props.title}>
      <h2>{props.title}</h2>
      {props.lists && props.lists.length === 0 && <p className="hint">{props.emptyText}</p>}
      {groupByAccount(props.lists ?? [], props.accountName).map((g) => (
        <div key={g.accountId} role="group" aria-label={g.name} className="pim-group">
          <h3>{g.name}</h3>
          <ul>
            {g.lists.map((l) => (
              <li key={l.id}>
                <label className="toggle">
                  <input type="checkbox" checked={!props.hidden.has(l.id)} onChange={(e) => props.onToggle(l.id, e.target.checked)} />
                  {l.name}
                </label>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </aside>
  );
}

/** Previous and next page around "first–last" of the shown page; a short page is the last one. */
export function PageBar(props: {
  offset: number;
  shown: number | null;
  pageSize: number;
  previousLabel: string;
  nextLabel: string;
  onOffset: (offset: number) => void;
}) {
  const { offset, shown, pageSize } = props;
  return (
    <div className="page-bar">
      <button type="button" aria-label={props.previousLabel} disabled={offset === 0} onClick={() => props.onOffset(Math.max(0, offset - pageSize))}>
        ‹
      </button>
      <span>{shown ? `${offset + 1}–${offset + shown}` : ''}</span>
      <button type="button" aria-label={props.nextLabel} disabled={shown === null || shown < pageSize} onClick={() => props.onOffset(offset + pageSize)}>
        ›
      </button>
    </div>
  );
}

/**
 * Loads the lists, then the page of items of the shown lists: 150 ms after the query (`query`, a key of
 * everything the page depends on) last changed, and again on store changes of `scopes`. A later load wins
 * over an earlier one; a failure leaves what is shown and says why.
 */
export function useListsAndPage<L extends { id: string; account_id: string }, I>(props: {
  lists: () => Promise<L[]>;
  page: (listIds: string[] | null) => Promise<I[]>;
  scopes: string[];
  hidden: ReadonlySet<string>;
  shownAccountIds: string[] | null;
  query: string;
}) {
  const [lists, setLists] = useState<L[] | null>(null);
  const [items, setItems] = useState<I[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const sequence = useRef(0);
  const latest = useRef(props);
  latest.current = props;
  const { hidden, shownAccountIds, query } = props;

  const load = useCallback(async () => {
    const mine = ++sequence.current;
    try {
      const found = await latest.current.lists();
      const page = await latest.current.page(shownListIds(found, hidden, shownAccountIds));
      if (mine !== sequence.current) return;
      setLists(found);
      setItems(page);
      setError(null);
    } catch (e) {
      if (mine !== sequence.current) return;
      setError(failureText(e));
    }
    // `query` stands for everything the page function reads; the functions themselves are read from `latest`.
  }, [hidden, shownAccountIds, query]);

  useEffect(() => {
    const timer = setTimeout(() => void load(), 150);
    return () => clearTimeout(timer);
  }, [load]);

  useEffect(
    () =>
      listen('store:changed', (n) => {
        // A notice without account, folder and ids stands for a change of everything.
        const everything = n.account_id === null && n.folder_id === null && n.ids === null;
        if (everything || latest.current.scopes.includes(n.scope)) void load();
      }),
    [load],
  );

  return { lists, items, error, setError, load };
}
