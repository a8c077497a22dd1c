import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { MessageDetail } from '../bindings';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox } from '../fake_bridge';
import { MessageBody, ReadingView } from './ReadingView';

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

describe('a shortened message in the reading view', () => {
  function shortened(id: string, html: string): MessageDetail {
    const row = makeMailbox(1).messages[0];
    return {
      headers: { ...row, id, bcc: [], reply_to: [], in_reply_to: null, references: [] } as unknown as MessageDetail['headers'],
      body_html_sanitised: html,
      body_text: 'Start of a huge letter, as text',
      body_truncated: true,
      attachments: [],
      remote_content_blocked: false,
      image_summary: { total: 0, cached: 0 },
    };
  }

  function serve(answer: (id: string) => Promise<unknown> | unknown) {
    const box = makeMailbox(1);
    const handlers = fakeHandlers(box);
    const asked: string[] = [];
    Object.assign(handlers, {
      'messages.get_whole': (a: Record<string, unknown>) => {
        asked.push(String(a.id));
        return answer(String(a.id));
      },
    });
    setTransport(fakeTransport(box, handlers));
    return asked;
  }

  it('opens the whole message on request, for that message only', async () => {
    const asked = serve((id) => ({ ...shortened(id, '<p>Start</p><p>The very end</p>'), body_truncated: false }));
    const { rerender } = render(<ReadingView message={shortened('m1', '<p>Start</p>')} />);
    fireEvent.click(screen.getByRole('button', { name: 'Show the whole message' }));
    await waitFor(() => expect(document.querySelector('iframe.message-body')?.getAttribute('srcdoc')).toContain('The very end'));
    expect(asked).toEqual(['m1']);
    // Whole now: no notice, no offers.
    expect(screen.queryByText(NOTICE)).toBeNull();
    expect(screen.queryByRole('button', { name: 'Show the whole message' })).toBeNull();
    // The next message is shown as it arrived, shortened again, with its own offer.
    rerender(<ReadingView message={shortened('m2', '<p>Another start</p>')} />);
    expect(document.querySelector('iframe.message-body')?.getAttribute('srcdoc')).toContain('Another start');
    expect(document.querySelector('iframe.message-body')?.getAttribute('srcdoc')).not.toContain('The very end');
    expect(screen.getByRole('button', { name: 'Show the whole message' })).toBeTruthy();
  });

  it('keeps the beginning and reports the failure when the whole message cannot be had', async () => {
    serve(() => {
      throw new FakeError('BodyNotCached', 'This message is waiting for its body to download', true);
    });
    const errors: unknown[] = [];
    render(<ReadingView message={shortened('m1', '<p>Start</p>')} onError={(e) => errors.push(e)} />);
    fireEvent.click(screen.getByRole('button', { name: 'Show the whole message' }));
    await waitFor(() => expect(errors).toHaveLength(1));
    expect(document.querySelector('iframe.message-body')?.getAttribute('srcdoc')).toContain('Start');
    expect(screen.getByRole('note').textContent).toContain(NOTICE);
    expect((screen.getByRole('button', { name: 'Show the whole message' }) as HTMLButtonElement).disabled).toBe(false);
  });
});
