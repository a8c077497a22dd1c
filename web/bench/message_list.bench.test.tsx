// Measures the message list on a folder of 100,000 rows under jsdom: rows built and time per
// scroll step. Prints figures; asserts nothing about time. Run with `npm run bench:list`.
import { act, fireEvent, render } from '@testing-library/react';
import { it } from 'vitest';
import type { MessageRow } from '../src/bindings';
import { MessageList } from '../src/mail/MessageList';
import { EMPTY_SELECTION } from '../src/mail/selection';

it('scrolls a 100,000-row list', () => {
  const base = Date.UTC(2026, 2, 10, 12);
  const rows: MessageRow[] = Array.from({ length: 100_000 }, (_, i) => ({
    id: String(i + 1), account_id: '1', folder_id: '10', remote: { account_id: '1', remote_id: String(i + 1), remote_rev: null }, message_id: null, thread_id: String(i + 1),
    size: 4096, received_at: new Date(base - i * 600_000).toISOString(), sent_at: null,
    from: [{ name: `Sender ${i % 50}`, email: `s${i % 50}@example.org` }], to: [], cc: [],
    subject: `Subject ${i}`, snippet: `Snippet ${i}`,
    flags: { seen: i % 2 === 0, flagged: false, answered: false, forwarded: false, draft: false, deleted: false, junk: false },
    keywords: [], importance: 'Normal', has_attachments: false, body_cached: true,
  }));
  const t0 = performance.now();
  const { container } = render(
    <MessageList rows={rows} selection={EMPTY_SELECTION} onSelect={() => undefined} onOpen={() => undefined} compact={false} grouped now={new Date(base)} fallbackViewport={900} />,
  );
  const first = performance.now() - t0;
  const scroller = container.querySelector('.message-list') as HTMLElement;
  const measure = (label: string, stepPx: number, steps: number) => {
    const times: number[] = [];
    let built = 0;
    for (let s = 1; s <= steps; s += 1) {
      const start = performance.now();
      act(() => {
        scroller.scrollTop = 1_000_000 + s * stepPx;
        fireEvent.scroll(scroller);
      });
      times.push(performance.now() - start);
      built = Math.max(built, container.querySelectorAll('.virtual-item').length);
    }
    times.sort((a, b) => a - b);
    const p = (q: number) => times[Math.floor(q * (times.length - 1))].toFixed(2);
    console.log(
      `100000 rows, ${steps} steps of ${stepPx} px (${label}): median ${p(0.5)} ms, p95 ${p(0.95)} ms, ` +
        `max ${p(1)} ms per step; at most ${built} items built`,
    );
  };
  console.log(`100000 rows: first render ${first.toFixed(1)} ms`);
  measure('wheel-sized', 72, 500);
  measure('page jumps', 3_000, 500);
}, 300_000);
