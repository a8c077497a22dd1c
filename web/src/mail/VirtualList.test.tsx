import { fireEvent, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { buildLayout, visibleRange, VirtualList } from './VirtualList';

describe('visibleRange', () => {
  it('builds only the items within the overscan of the view', () => {
    const layout = buildLayout(() => 72, 100_000);
    expect(visibleRange(layout, 0, 720, 216)).toEqual({ start: 0, end: 14 });
    const mid = visibleRange(layout, 72 * 50_000, 720, 216);
    expect(mid.start).toBe(50_000 - 3);
    expect(mid.end - mid.start).toBeLessThanOrEqual(17);
    expect(visibleRange(layout, 72 * 100_000, 720, 216).end).toBe(100_000);
  });

  it('handles mixed heights (day headings) and an empty list', () => {
    const layout = buildLayout((i) => (i % 10 === 0 ? 26 : 72), 1000);
    const r = visibleRange(layout, 5000, 500, 0);
    expect(layout.offsets[r.start]).toBeLessThanOrEqual(5000);
    expect(layout.offsets[r.start + 1]).toBeGreaterThan(5000);
    expect(
      visibleRange(
        buildLayout(() => 72, 0),
        0,
        500,
        0,
      ),
    ).toEqual({ start: 0, end: 0 });
  });
});

describe('VirtualList', () => {
  it('keeps the number of built rows small for 100,000 rows while scrolling', () => {
    const { container } = render(
      <VirtualList count={100_000} itemHeight={() => 72} overscan={216} fallbackViewport={720} renderItem={(i) => <span>row {i}</span>} />,
    );
    const scroller = container.firstElementChild as HTMLElement;
    expect(container.querySelectorAll('.virtual-item').length).toBeLessThanOrEqual(17);
    scroller.scrollTop = 72 * 99_990;
    fireEvent.scroll(scroller);
    const rows = container.querySelectorAll('.virtual-item');
    expect(rows.length).toBeLessThanOrEqual(17);
    expect(rows[rows.length - 1].textContent).toBe('row 99999');
  });
});
