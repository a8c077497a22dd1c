// The frame the people and tasks surfaces share: the lists by account, a toolbar with "new", any filters and the
// search box, the page of items with its loading and empty lines and the page bar, the details of the selected
// item (or a hint to select one), the editor and the question before deleting; and the state behind them.
import { useState } from 'react';
import type { Account } from '../bindings';
import { failureText, t } from '../i18n';
import { ConfirmDialog, ErrorBanner, Notice } from '../app/common';
import { EmptyState } from '../ui/EmptyState';
import { Icon } from '../ui/icons';
import { PAGE_SIZE, queryText } from './people_query';
import { ListsSidebar, PageBar, useHiddenLists, useListsAndPage } from './ListPanes';

interface ItemList {
  id: string;
  account_id: string;
  name: string;
  can_write: boolean;
}

/** What a page request asks for beside the lists: the search text (null for none), the first item and the page size. */
export interface PageAt {
  query: string | null;
  offset: number;
  limit: number;
}

/**
 * The state of a list-and-editor surface: the search box and the page shown (both back to the first page when
 * the search, a filter or the shown lists change), the lists and the page loaded by `useListsAndPage`, the item
 * being edited (`item` null for a new one) or asked about before deleting, and the notice line.
 */
export function useListEditor<L extends ItemList, I>(props: {
  lists: () => Promise<L[]>;
  page: (listIds: string[] | null, at: PageAt) => Promise<I[]>;
  scopes: string[];
  shownAccountIds: string[] | null;
  /** Everything else the page depends on (a filter); whoever changes it goes back to the first page. */
  filter?: unknown;
}) {
  const [search, setSearchText] = useState('');
  const [offset, setOffset] = useState(0);
  const [editing, setEditing] = useState<{ item: I | null } | null>(null);
  const [deleting, setDeleting] = useState<I | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const shown = props.shownAccountIds;
  const [hidden, toggle] = useHiddenLists(() => setOffset(0));
  const { lists, items, error, setError, load } = useListsAndPage({
    lists: props.lists,
    page: (listIds) => props.page(listIds, { query: queryText(search), offset, limit: PAGE_SIZE }),
    scopes: props.scopes,
    hidden,
    shownAccountIds: shown,
    query: JSON.stringify([props.filter ?? null, search, offset]),
  });
  const visibleLists = (lists ?? []).filter((l) => shown === null || shown.includes(l.account_id));

  return {
    lists,
    visibleLists,
    writable: visibleLists.filter((l) => l.can_write),
    items,
    error,
    setError,
    load,
    search,
    setSearch: (text: string) => {
      setSearchText(text);
      setOffset(0);
    },
    offset,
    setOffset,
    hidden,
    toggle,
    editing,
    setEditing,
    deleting,
    setDeleting,
    notice,
    /** The editor saved: it closes, the notice says `text` and the page reloads. */
    saved: (text: string) => {
      setEditing(null);
      setNotice(text);
      void load();
    },
    /** Runs a change of the store and reloads; a failure shows in the error line and leaves the page as it is. */
    perform: async (change: () => Promise<unknown>, notice?: string) => {
      try {
        await change();
        if (notice) setNotice(notice);
        void load();
      } catch (e) {
        setError(failureText(e));
      }
    },
  };
}

export type ListEditor<L extends ItemList, I> = ReturnType<typeof useListEditor<L, I>>;

/** The translated texts of one surface. */
export interface ListEditorTexts {
  /** The surface's name, shown while the back end does not offer it yet. */
  surface: string;
  lists: string;
  noLists: string;
  /** The group name of lists whose account has no name. */
  unnamedAccount: string;
  workspace: string;
  toolbar: string;
  newItem: string;
  search: string;
  noItems: string;
  previousPage: string;
  nextPage: string;
  details: string;
  selectTitle: string;
  selectText: string;
  deleteTitle: string;
  /** What the surface keeps offline and synchronizes, under the list. */
  note?: string;
}

export function ListEditorFrame<L extends ItemList, I>(props: {
  state: ListEditor<L, I>;
  icon: 'people' | 'tasks';
  className: string;
  accounts: Account[];
  texts: ListEditorTexts;
  /** Controls between "new" and the search box. */
  filters?: React.ReactNode;
  /** The page of items, never empty. */
  list: (items: I[]) => React.ReactNode;
  /** The selected item's details; null shows the hint to select one. */
  details: React.ReactNode | null;
  /** The editor for `state.editing`. */
  editor: (editing: { item: I | null }) => React.ReactNode;
  deleteBody: (item: I) => string;
  onDelete: (item: I) => void;
}) {
  const { state: s, texts } = props;

  const accountName = (id: string) => props.accounts.find((a) => a.id === id)?.display_name || texts.unnamedAccount;
  const deleting = s.deleting;
  return (
    <main className={`pim-surface ${props.className}`}>
      <ListsSidebar
        title={texts.lists}
        emptyText={texts.noLists}
        lists={s.lists ? s.visibleLists : null}
        accountName={accountName}
        hidden={s.hidden}
        onToggle={s.toggle}
      />
      <section className="pim-list-pane" aria-label={texts.workspace}>
        <div className="toolbar" role="toolbar" aria-label={texts.toolbar}>
          <button type="button" disabled={!s.writable.length} onClick={() => s.setEditing({ item: null })}>
            <Icon name={props.icon} />
            {texts.newItem}
          </button>
          {props.filters}
          <input type="search" aria-label={texts.search} placeholder={texts.search} value={s.search} onChange={(e) => s.setSearch(e.target.value)} />
        </div>
        <ErrorBanner text={s.error} onRetry={() => void s.load()} onDismiss={() => s.setError(null)} />
        <Notice text={s.notice} />
        {texts.note && <p className="hint">{texts.note}</p>}
        {s.items === null ? (
          <p role="status" className="list-state-text">
            {t('Loading…')}
          </p>
        ) : s.items.length === 0 ? (
          <p role="status" className="list-state-text">
            {texts.noItems}
          </p>
        ) : (
          props.list(s.items)
        )}
        <PageBar
          offset={s.offset}
          shown={s.items ? s.items.length : null}
          pageSize={PAGE_SIZE}
          previousLabel={texts.previousPage}
          nextLabel={texts.nextPage}
          onOffset={s.setOffset}
        />
      </section>
      <section className="pim-detail" aria-label={texts.details}>
        {props.details ?? <EmptyState icon={props.icon} title={texts.selectTitle} text={texts.selectText} />}
      </section>
      {s.editing && props.editor(s.editing)}
      {deleting && (
        <ConfirmDialog
          title={texts.deleteTitle}
          body={props.deleteBody(deleting)}
          confirmLabel={t('Delete')}
          onCancel={() => s.setDeleting(null)}
          onConfirm={() => {
            s.setDeleting(null);
            props.onDelete(deleting);
          }}
        />
      )}
    </main>
  );
}

/**
 * The state of an editor form: the fields as loaded and as typed (changed when they differ), one error line,
 * busy while saving, and the creation token a new item is saved with (the same for every try).
 */
export function useEditorForm<F extends object>(first: () => F) {
  const [initial] = useState<F>(first);
  const [fields, setFields] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [token] = useState(() => crypto.randomUUID());
  return {
    fields,
    set: <K extends keyof F>(key: K, value: F[K]) => setFields((x) => ({ ...x, [key]: value })),
    setError,
    token,
    /** What the editor dialog shows of the form. */
    dialog: { changed: JSON.stringify(fields) !== JSON.stringify(initial), busy, error },
    /** Saves with `call` and hands on what was saved; a failure stays in the editor with what was typed. */
    save: async <R,>(call: () => Promise<R>, onSaved: (saved: R) => void) => {
      setBusy(true);
      setError(null);
      try {
        onSaved(await call());
      } catch (e) {
        setError(failureText(e));
        setBusy(false);
      }
    },
  };
}

/** The choice of the list an item is kept in. */
/**
 * A choice of list. With `accountName`, lists of more than one account are each named with their account too
 * ("Contacts (Alice)"), so that lists of the same name can be told apart.
 */
export function ListChoice(props: {
  label: string;
  lists: { id: string; name: string; account_id?: string }[];
  value: string;
  disabled?: boolean;
  accountName?: (id: string) => string;
  onChange: (id: string) => void;
}) {
  const { accountName } = props;
  const several = !!accountName && new Set(props.lists.map((l) => l.account_id)).size > 1;
  return (
    <label>
      {props.label}
      <select value={props.value} onChange={(e) => props.onChange(e.target.value)} disabled={props.disabled}>
        {props.lists.map((l) => (
          <option key={l.id} value={l.id}>
            {several && l.account_id ? `${l.name} (${accountName(l.account_id)})` : l.name}
          </option>
        ))}
      </select>
    </label>
  );
}
