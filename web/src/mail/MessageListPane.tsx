// The message list with its state line ("Loading messages…", "This folder is empty." …) and the page
// bar under it (the range shown, "Select page", "Previous page", "Next page").
import { t } from '../i18n';
import { MessageList, type MessageListProps } from './MessageList';

export function MessageListPane(
  props: MessageListProps & {
    /** The state line; null while rows are shown. */
    listState: string[] | null;
    /** The range shown: first and last row number of the page and the folder's total, null until counted. */
    range: { first: number; last: number; total: number | null };
    /** The rows shown are narrowed by a view filter, by a search. */
    filtered: boolean;
    searched: boolean;
    hasPrevious: boolean;
    hasNext: boolean;
    onSelectPage: () => void;
    onPrevious: () => void;
    onNext: () => void;
  },
) {
  const { listState: state, range, filtered, searched, hasPrevious, hasNext, onSelectPage, onPrevious, onNext, ...list } = props;
  return (
    <>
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
          {range.total === null ? t('Counting…') : range.total === 0 ? t('0 messages') : `${range.first}–${range.last} ${t('of {0}', range.total)}`}
          {filtered && ` ${t('· Filtered')}`}
          {searched && ` ${t('· Search')}`}
        </span>
        <button type="button" disabled={list.rows.length === 0} aria-keyshortcuts="Control+A" onClick={onSelectPage}>
          {t('Select page')}
        </button>
        <button type="button" disabled={!hasPrevious} onClick={onPrevious}>
          {t('Previous page')}
        </button>
        <button type="button" disabled={!hasNext} onClick={onNext}>
          {t('Next page')}
        </button>
      </div>
    </>
  );
}
