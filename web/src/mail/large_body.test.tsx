import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { MessageBody } from './ReadingView';

const NOTICE = 'This message is too large to show in full. Only its beginning is shown.';

describe('a shortened body', () => {
  it('says so and offers the plain text in place of the formatted beginning', () => {
    render(<MessageBody html="<p>Start of a huge letter</p>" text="Start of a huge letter, as text" truncated />);
    expect(screen.getByRole('note').textContent).toContain(NOTICE);
    expect(document.querySelector('iframe.message-body')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Show as plain text' }));
    expect(document.querySelector('iframe.message-body')).toBeNull();
    expect(document.querySelector('pre.message-body-text')?.textContent).toBe('Start of a huge letter, as text');
    // The text is shortened as well: the notice stays, the offer goes.
    expect(screen.getByRole('note').textContent).toContain(NOTICE);
    expect(screen.queryByRole('button', { name: 'Show as plain text' })).toBeNull();
  });

  it('shows nothing of the sort for a body that arrived whole', () => {
    render(<MessageBody html="<p>Short</p>" text="Short" truncated={false} />);
    expect(screen.queryByText(NOTICE)).toBeNull();
    expect(screen.queryByRole('button', { name: 'Show as plain text' })).toBeNull();
  });
});
