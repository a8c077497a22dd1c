// A list that builds only the rows near the visible part, for folders of any size.
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';

export interface VirtualLayout {
  /** Top offset of every item, plus the total height as the last entry. */
  offsets: Float64Array;
}

export function buildLayout(heights: (index: number) => number, count: number): VirtualLayout {
  const offsets = new Float64Array(count + 1);
  for (let i = 0; i < count; i += 1) offsets[i + 1] = offsets[i] + heights(i);
  return { offsets };
}

/** First item whose bottom lies below `y`. */
function firstBelow(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The items to build for a scroll position: those within `overscan` pixels of the view. */
export function visibleRange(layout: VirtualLayout, scrollTop: number, viewport: number, overscan: number) {
  const count = layout.offsets.length - 1;
  if (count === 0) return { start: 0, end: 0 };
  const start = firstBelow(layout.offsets, Math.max(0, scrollTop - overscan));
  const end = Math.min(count, firstBelow(layout.offsets, scrollTop + viewport + overscan) + 1);
  return { start, end };
}

export interface VirtualListProps {
  count: number;
  itemHeight: (index: number) => number;
  /** Rows within this many pixels of the view are built (three row heights for the message list). */
  overscan: number;
  renderItem: (index: number) => ReactNode;
  /** Scroll so that this item is fully visible when it changes. */
  revealIndex?: number | null;
  /** Height used until the element can be measured (and under jsdom, which has no layout). */
  fallbackViewport?: number;
  className?: string;
  role?: string;
  ariaLabel?: string;
  ariaMultiselectable?: boolean;
  ariaActiveDescendant?: string;
  tabIndex?: number;
  onKeyDown?: (e: React.KeyboardEvent<HTMLDivElement>) => void;
}

export function VirtualList(props: VirtualListProps) {
  const { count, itemHeight, overscan, renderItem, revealIndex, fallbackViewport = 800 } = props;
  const ref = useRef<HTMLDivElement>(null);
  const [viewport, setViewport] = useState(fallbackViewport);
  const layout = useMemo(() => buildLayout(itemHeight, count), [itemHeight, count]);
  // The built range is the state, not the scroll position: most scroll events move the view within the
  // rows already built, and those cost no render at all.
  const [range, setRange] = useState(() => visibleRange(layout, 0, viewport, overscan));
  const settle = useCallback(() => {
    const top = ref.current?.scrollTop ?? 0;
    const next = visibleRange(layout, top, viewport, overscan);
    setRange((prev) => (prev.start === next.start && prev.end === next.end ? prev : next));
  }, [layout, viewport, overscan]);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setViewport(el.clientHeight || fallbackViewport);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [fallbackViewport]);

  // A new layout, view height or overscan can change the range without any scrolling.
  useLayoutEffect(settle, [settle]);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || revealIndex === null || revealIndex === undefined || revealIndex >= count) return;
    const top = layout.offsets[revealIndex];
    const bottom = layout.offsets[revealIndex + 1];
    let next = el.scrollTop;
    if (top < next) next = top;
    else if (bottom > next + viewport) next = bottom - viewport;
    if (next !== el.scrollTop) {
      el.scrollTop = next;
      settle();
    }
  }, [revealIndex, layout, viewport, count, settle]);

  const start = Math.min(range.start, count);
  const end = Math.min(range.end, count);
  const items: ReactNode[] = [];
  for (let i = start; i < end; i += 1) {
    items.push(
      <div
        key={i}
        role="none"
        className="virtual-item"
        style={{ position: 'absolute', top: layout.offsets[i], left: 0, right: 0, height: layout.offsets[i + 1] - layout.offsets[i] }}
      >
        {renderItem(i)}
      </div>,
    );
  }
  return (
    <div
      ref={ref}
      className={props.className}
      role={props.role}
      aria-label={props.ariaLabel}
      aria-multiselectable={props.ariaMultiselectable}
      aria-activedescendant={props.ariaActiveDescendant}
      tabIndex={props.tabIndex}
      onKeyDown={props.onKeyDown}
      onScroll={settle}
      style={{ overflowY: 'auto', position: 'relative', height: '100%' }}
    >
      <div style={{ height: layout.offsets[count], position: 'relative' }}>{items}</div>
    </div>
  );
}
