// The message rows of the current page, virtualised, with keyboard selection.
import { memo, useCallback, useMemo, useRef, type DragEvent, type KeyboardEvent, type MouseEvent } from 'react';
import type { MessageRow } from '../bindings';
import { formattingLocale, t } from '../i18n';
import { formatDate, formatTime, sameDay } from '../format';
import { senderText, useLanguage } from '../app/common';
import { VirtualList } from './VirtualList';
import { Icon, type IconName } from '../ui/icons';
import { moveBy, selectAll, selectOne, selectRange, toggleOne, type Selection } from './selection';

export const ROW_HEIGHT = 72;
export const COMPACT_ROW_HEIGHT = 56;
export const HEADING_HEIGHT = 26;

type Item = { kind: 'row'; row: MessageRow; index: number } | { kind: 'heading'; label: string };

function dayLabel(date: Date, now: Date): string {
  const yesterday = new Date(now);
  yesterday.setDate(now.getDate() - 1);
  const offset = sameDay(date, now) ? 0 : sameDay(date, yesterday) ? -1 : null;
  if (offset === null) return formatDate(date);
  const words = new Intl.RelativeTimeFormat(formattingLocale(), { numeric: 'auto' }).format(offset, 'day');
  return words.charAt(0).toLocaleUpperCase() + words.slice(1);
}

export function buildItems(rows: readonly MessageRow[], grouped: boolean, now: Date): Item[] {
  const items: Item[] = [];
  let last: Date | null = null;
  rows.forEach((row, index) => {
    if (grouped) {
      const d = new Date(row.received_at);
      if (!last || !sameDay(last, d)) items.push({ kind: 'heading', label: dayLabel(d, now) });
      last = d;
    }
    items.push({ kind: 'row', row, index });
  });
  return items;
}

export interface MessageListProps {
  rows: readonly MessageRow[];
  selection: Selection;
  onSelect: (next: Selection) => void;
  onOpen: (row: MessageRow) => void;
  compact: boolean;
  grouped: boolean;
  now: Date;
  fallbackViewport?: number;
  /** The row menu: a right click, the context-menu key or Shift F10 on the primary row. */
  onRowMenu?: (row: MessageRow, x: number, y: number) => void;
  /** Dragging starts from a row; the callback names the rows that travel. */
  onDragRows?: (row: MessageRow, e: DragEvent<HTMLDivElement>) => void;
  onDragEnd?: () => void;
}

/** What a row does when used; stable across renders, so unchanged rows are not rebuilt. */
interface RowActions {
  click: (e: MouseEvent, id: string) => void;
  open: (row: MessageRow) => void;
  menu: (e: MouseEvent, row: MessageRow) => void;
  dragStart: (row: MessageRow, e: DragEvent<HTMLDivElement>) => void;
  dragEnd: () => void;
}

interface RowProps {
  row: MessageRow;
  selected: boolean;
  compact: boolean;
  now: Date;
  draggable: boolean;
  actions: RowActions;
}

const MessageRowView = memo(function MessageRowView({ row, selected, compact, now, draggable, actions }: RowProps) {
  // Texts and dates follow the interface language and regional settings, which rows see themselves.
  useLanguage();
  const received = new Date(row.received_at);
  const unread = !row.flags.seen;
  const subject = row.subject && row.subject.trim() ? row.subject : t('(No subject)');
  const sender = senderText(row.from);
  const when = sameDay(received, now) ? formatTime(received) : formatDate(received);
  const marks: [boolean, string, IconName][] = [
    [row.flags.answered, t('Replied'), 'replied'],
    [row.flags.forwarded, t('Forwarded'), 'forwarded'],
    [row.has_attachments, t('Has attachments'), 'attachment'],
    [row.flags.flagged, t('Flagged'), 'flagged'],
  ];
  const shown = marks.filter(([on]) => on);
  // The preview line (left out in compact rows); the name includes it, as a reader sees it.
  const preview = compact ? '' : (row.snippet ?? '').trim();
  const indicators = shown.map(([, text]) => text);
  return (
    <div
      id={`message-row-${row.id}`}
      role="option"
      aria-selected={selected}
      aria-label={[sender, subject, when, preview, unread ? t('Unread') : null, ...indicators].filter(Boolean).join(', ')}
      className={`message-row${unread ? ' unread' : ''}${selected ? ' selected' : ''}`}
      onClick={(e) => actions.click(e, row.id)}
      onDoubleClick={() => actions.open(row)}
      onContextMenu={(e) => actions.menu(e, row)}
      draggable={draggable}
      onDragStart={(e) => actions.dragStart(row, e)}
      onDragEnd={() => actions.dragEnd()}
    >
      {/* Sender, subject, time and preview in the order the name says them, apart as words (the spaces
          draw nothing in the grid that places them). */}
      {unread && <span className="unread-mark" aria-hidden="true" />}
      <span className="sender">{sender}</span> <span className="subject">{subject}</span> <span className="time">{when}</span>{' '}
      {shown.length > 0 && (
        <span className="indicators" aria-hidden="true">
          {shown.map(([, text, icon]) => (
            <span key={icon} className={`indicator ${icon}`} title={text}>
              <Icon name={icon} />
            </span>
          ))}
        </span>
      )}
      {preview && <div className="snippet">{preview}</div>}
    </div>
  );
});

export function MessageList(props: MessageListProps) {
  const { rows, selection, onSelect, onOpen, compact, grouped, now } = props;
  const items = useMemo(() => buildItems(rows, grouped, now), [rows, grouped, now]);
  const order = useMemo(() => rows.map((r) => r.id), [rows]);
  const rowHeight = compact ? COMPACT_ROW_HEIGHT : ROW_HEIGHT;
  const itemHeight = useCallback((i: number) => (items[i].kind === 'heading' ? HEADING_HEIGHT : rowHeight), [items, rowHeight]);
  const primaryItem = selection.primary ? items.findIndex((it) => it.kind === 'row' && it.row.id === selection.primary) : -1;

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const mod = e.ctrlKey || e.metaKey;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      onSelect(moveBy(selection, order, e.key === 'ArrowDown' ? 1 : -1, e.shiftKey));
    } else if (e.key === 'Home' || e.key === 'End') {
      e.preventDefault();
      onSelect(moveBy(selection, order, e.key === 'Home' ? -order.length : order.length, e.shiftKey));
    } else if (e.key === 'Enter') {
      const row = rows.find((r) => r.id === selection.primary);
      if (row) {
        e.preventDefault();
        onOpen(row);
      }
    } else if (mod && (e.key === 'a' || e.key === 'A')) {
      e.preventDefault();
      onSelect(selectAll(order));
    } else if (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) {
      const row = rows.find((r) => r.id === selection.primary);
      if (row && props.onRowMenu) {
        e.preventDefault();
        const box = e.currentTarget.querySelector(`#message-row-${row.id}`)?.getBoundingClientRect();
        props.onRowMenu(row, box ? box.left + 16 : 0, box ? box.bottom : 0);
      }
    }
  };

  const onClick = (e: MouseEvent, id: string) => {
    if (e.shiftKey) onSelect(selectRange(selection, order, id));
    else if (e.ctrlKey || e.metaKey) onSelect(toggleOne(selection, id));
    else onSelect(selectOne(id));
  };

  // The latest props for the rows' handlers, which stay the same objects from render to render.
  const latest = useRef({ props, onClick });
  latest.current = { props, onClick };
  const actions = useMemo<RowActions>(
    () => ({
      click: (e, id) => latest.current.onClick(e, id),
      open: (row) => latest.current.props.onOpen(row),
      menu: (e, row) => {
        const p = latest.current.props;
        if (!p.onRowMenu) return;
        e.preventDefault();
        if (!p.selection.selected.has(row.id)) p.onSelect(selectOne(row.id));
        p.onRowMenu(row, e.clientX, e.clientY);
      },
      dragStart: (row, e) => latest.current.props.onDragRows?.(row, e),
      dragEnd: () => latest.current.props.onDragEnd?.(),
    }),
    [],
  );

  const renderItem = (i: number) => {
    const item = items[i];
    if (item.kind === 'heading') {
      return (
        <div className="day-heading" role="presentation">
          {item.label}
        </div>
      );
    }
    return (
      <MessageRowView
        row={item.row}
        selected={selection.selected.has(item.row.id)}
        compact={compact}
        now={now}
        draggable={props.onDragRows !== undefined}
        actions={actions}
      />
    );
  };

  return (
    <VirtualList
      className="message-list"
      role="listbox"
      ariaLabel={t('Messages')}
      ariaMultiselectable
      ariaActiveDescendant={selection.primary ? `message-row-${selection.primary}` : undefined}
      tabIndex={0}
      onKeyDown={onKeyDown}
      count={items.length}
      itemHeight={itemHeight}
      overscan={3 * rowHeight}
      renderItem={renderItem}
      revealIndex={primaryItem >= 0 ? primaryItem : null}
      fallbackViewport={props.fallbackViewport}
    />
  );
}
