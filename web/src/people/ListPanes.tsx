// What the people and tasks surfaces share: the lists by account with a switch each, and the page bar.
import { useState } from 'react';
import { groupByAccount } from './people_query';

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
export function PageBar(props: { offset: number; shown: number | null; pageSize: number; previousLabel: string; nextLabel: string; onOffset: (offset: number) => void }) {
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
