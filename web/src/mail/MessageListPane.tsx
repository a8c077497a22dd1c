// The message list with its state line ("Loading messages…", "This folder is empty." …) and the page
// bar under it (the range shown, "Select page", "Previous page", "Next page"). While words are searched,
// a bar above the rows offers the server search, shows its progress or why it cannot be asked, and
// heads its results.
import { t } from '../i18n';
import { MessageList, type MessageListProps } from './MessageList';
import type { ServerSearchState } from './use_server_search';

export interface ServerSearchBar {
  state: ServerSearchState;
  /** Why the servers cannot be asked from the folder shown, or null. */
  refusal: string | null;
  onSearch: () => void;
  onClose: () => void;
}

function ServerSearchControls(props: ServerSearchBar) {
  const { state, refusal } = props;
  if (state.kind === 'results') {
    return (
      <div className="server-search" role="group" aria-label={t('Search results')}>
        <strong>{t('Search results')}</strong>
        <span>{t('{0} found', state.found)}</span>
        <button type="button" onClick={props.onClose}>
          {t('Back to the folder')}
        </button>
      </div>
    );
  }
  const searching = state.kind === 'searching';
  return (
    <div className="server-search" role="group" aria-label={t('Search the server')}>
      <button type="button" disabled={!!refusal || searching} aria-describedby={refusal ? 'server-search-refusal' : undefined} onClick={props.onSearch}>
        {t('Search the server')}
      </button>
      {searching && (
        <span role="status" aria-busy="true">
          {t('Searching the server…')}
        </span>
      )}
      {refusal && <span id="server-search-refusal">{t(refusal)}</span>}
    </div>
  );
}

export function MessageListPane(
  props: MessageListProps & {
    /** The state line; null while rows are shown. */
    listState: string[] | null;
    /** The range shown: first and last row number of the page and the folder's total. */
    range: { first: number; last: number; total: number };
    hasPrevious: boolean;
    hasNext: boolean;
    onSelectPage: () => void;
    onPrevious: () => void;
    onNext: () => void;
    /** Shown while the search field holds words; absent otherwise. */
    serverSearch?: ServerSearchBar;
  },
) {
  const { listState, range, hasPrevious, hasNext, onSelectPage, onPrevious, onNext, serverSearch, ...list } = props;
  const results = serverSearch?.state.kind === 'results' ? serverSearch.state : null;
  const state = results ? (results.rows.length ? null : [t('No messages found'), t('Try another word or search a different folder.')]) : listState;
  return (
    <>
      {serverSearch && <ServerSearchControls {...serverSearch} />}
      <div className="list-body">
        {state && (
          <div className="list-state" role="status">
            {state.map((line) => (
              <p key={line}>{line}</p>
            ))}
          </div>
        )}
        <MessageList {...list} />
      </div>
      <div className="page-bar">
        <span>
          {results ? t('{0} found', results.found) : range.total === 0 ? t('0 messages') : `${range.first}–${range.last} ${t('of {0}', range.total)}`}
        </span>
        <button type="button" disabled={list.rows.length === 0} aria-keyshortcuts="Control+A" onClick={onSelectPage}>
          {t('Select page')}
        </button>
        <button type="button" disabled={!!results || !hasPrevious} onClick={onPrevious}>
          {t('Previous page')}
        </button>
        <button type="button" disabled={!!results || !hasNext} onClick={onNext}>
          {t('Next page')}
        </button>
      </div>
    </>
  );
}
