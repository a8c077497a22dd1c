import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { MessageDetail, WholeBodyPart } from '../bindings';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox } from '../fake_bridge';
import { BODY_PART_LIMIT, bodyParts } from './body_parts';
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
      headers: { ...row, id, bcc: [], reply_to: [], in_reply_to: null, references: [], attachments: [] } as unknown as MessageDetail['headers'],
      body_html_sanitised: html,
      body_text: 'Start of a huge letter, as text',
      body_truncated: true,
      remote_content_blocked: false,
      image_summary: { total: 0, cached: 0 },
      attachments: [],
    };
  }

  function wholePart(html: string, part = 0, count = 1): WholeBodyPart {
    return { part, count, html, text: null, remote_content_blocked: false, image_summary: { total: 0, cached: 0 } };
  }

  function serve(answer: (id: string, part: number) => Promise<unknown> | unknown, left: string[] = []) {
    const box = makeMailbox(1);
    const handlers = fakeHandlers(box);
    const asked: string[] = [];
    Object.assign(handlers, {
      'messages.get_whole_part': (a: Record<string, unknown>) => {
        asked.push(`${String(a.id)}:${String(a.part)}`);
        return answer(String(a.id), Number(a.part));
      },
      'messages.leave_whole': (a: Record<string, unknown>) => {
        left.push(String(a.id));
        return null;
      },
    });
    setTransport(fakeTransport(box, handlers));
    return asked;
  }

  it('tells the back end when a message opened whole is left, and only then', async () => {
    const left: string[] = [];
    serve(() => wholePart('<p>Start</p><p>The very end</p>'), left);
    const { rerender, unmount } = render(<ReadingView message={shortened('m1', '<p>Start</p>')} />);
    // Left without being opened whole: nothing to let go of.
    rerender(<ReadingView message={shortened('m2', '<p>Another start</p>')} />);
    expect(left).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Show the whole message' }));
    await waitFor(() => expect(document.querySelector('iframe.message-body')?.getAttribute('srcdoc')).toContain('The very end'));
    expect(left).toEqual([]);
    rerender(<ReadingView message={shortened('m3', '<p>Third start</p>')} />);
    await waitFor(() => expect(left).toEqual(['m2']));
    // Opened whole and then the reading view closed (no message selected): the same.
    fireEvent.click(screen.getByRole('button', { name: 'Show the whole message' }));
    await waitFor(() => expect(document.querySelector('iframe.message-body')?.getAttribute('srcdoc')).toContain('The very end'));
    unmount();
    await waitFor(() => expect(left).toEqual(['m2', 'm3']));
  });

  it('opens the whole message on request, for that message only', async () => {
    const asked = serve(() => wholePart('<p>Start</p><p>The very end</p>'));
    const { rerender } = render(<ReadingView message={shortened('m1', '<p>Start</p>')} />);
    fireEvent.click(screen.getByRole('button', { name: 'Show the whole message' }));
    await waitFor(() => expect(document.querySelector('iframe.message-body')?.getAttribute('srcdoc')).toContain('The very end'));
    expect(asked).toEqual(['m1:0']);
    // Whole now: no notice, no offers.
    expect(screen.queryByText(NOTICE)).toBeNull();
    expect(screen.queryByRole('button', { name: 'Show the whole message' })).toBeNull();
    // The next message is shown as it arrived, shortened again, with its own offer, in a frame of its own:
    // the whole message's document goes with its frame.
    const wholeFrame = document.querySelector('iframe.message-body');
    rerender(<ReadingView message={shortened('m2', '<p>Another start</p>')} />);
    expect(document.querySelector('iframe.message-body')).not.toBe(wholeFrame);
    expect(wholeFrame?.isConnected).toBe(false);
    expect(document.querySelector('iframe.message-body')?.getAttribute('srcdoc')).toContain('Another start');
    expect(document.querySelector('iframe.message-body')?.getAttribute('srcdoc')).not.toContain('The very end');
    expect(screen.getByRole('button', { name: 'Show the whole message' })).toBeTruthy();
  });

  it('lets go of the shortened body while the whole one comes, and drops an answer for a message left', async () => {
    const answers: ((part: WholeBodyPart) => void)[] = [];
    serve(() => new Promise((resolve) => answers.push(resolve)));
    const { rerender } = render(<ReadingView message={shortened('m1', '<p>Start</p>')} />);
    fireEvent.click(screen.getByRole('button', { name: 'Show the whole message' }));
    await waitFor(() => expect(answers).toHaveLength(1));
    // No frame while the first part is on its way: the shortened one has gone already.
    expect(document.querySelector('iframe.message-body')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('Loading details…');
    answers[0](wholePart('<p>Start</p><p>The very end</p>'));
    await waitFor(() => expect(document.querySelector('iframe.message-body')?.getAttribute('srcdoc')).toContain('The very end'));

    // Asked again on another message, answered only after the reader left it: the answer is not shown.
    rerender(<ReadingView message={shortened('m2', '<p>Second start</p>')} />);
    fireEvent.click(screen.getByRole('button', { name: 'Show the whole message' }));
    await waitFor(() => expect(answers).toHaveLength(2));
    rerender(<ReadingView message={shortened('m3', '<p>Third start</p>')} />);
    answers[1](wholePart('<p>Second start</p><p>Second end</p>'));
    await Promise.resolve();
    expect(document.querySelector('iframe.message-body')?.getAttribute('srcdoc')).toContain('Third start');
    expect(document.querySelector('iframe.message-body')?.getAttribute('srcdoc')).not.toContain('Second end');
    expect(screen.getByRole('note').textContent).toContain(NOTICE);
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

describe('a whole body shown in parts', () => {
  it.each([
    ['HTML, cut before a tag', '<p>aaaa</p><p>bbbb</p><p>cccc</p>', 12, true, ['<p>aaaa</p>', '<p>bbbb</p>', '<p>cccc</p>']],
    ['text, cut after a line break', 'one two\nthree four\nfive', 12, false, ['one two\n', 'three four\n', 'five']],
    ['no place to cut: at the limit', 'abcdefghij', 4, true, ['abcd', 'efgh', 'ij']],
    ['never inside a surrogate pair', 'abc\u{1F600}def', 4, false, ['abc', '\u{1F600}de', 'f']],
    ['within the limit: one part', '<p>short</p>', 100, true, ['<p>short</p>']],
  ])('%s', (_name, body, limit, html, expected) => {
    const parts = bodyParts(body, limit, html);
    expect(parts).toEqual(expected);
    expect(parts.join('')).toBe(body);
    for (const part of parts) expect(part.length).toBeLessThanOrEqual(limit);
  });

  it('gives the frame one part of a very large whole message at a time and lets go of it on the next message', async () => {
    const row = makeMailbox(1).messages[0];
    const detail = (id: string, html: string, truncated: boolean): MessageDetail => ({
      headers: { ...row, id, bcc: [], reply_to: [], in_reply_to: null, references: [], attachments: [] } as unknown as MessageDetail['headers'],
      body_html_sanitised: html,
      body_text: 'text',
      body_truncated: truncated,
      remote_content_blocked: false,
      image_summary: { total: 0, cached: 0 },
      attachments: [],
    });
    const filler = '<p>' + 'x'.repeat(1000) + '</p>';
    const big = '<p>THE START</p>' + filler.repeat(1500) + '<p>THE VERY END</p>';
    const box = makeMailbox(1);
    const handlers = fakeHandlers(box);
    // The back end answers one part per call; the page never has the whole body.
    const parts = bodyParts(big, BODY_PART_LIMIT, true);
    const asked: number[] = [];
    Object.assign(handlers, {
      'messages.get_whole_part': (a: Record<string, unknown>) => {
        const part = Number(a.part);
        asked.push(part);
        return { part, count: parts.length, html: parts[part], text: null, remote_content_blocked: false, image_summary: { total: 0, cached: 0 } };
      },
    });
    setTransport(fakeTransport(box, handlers));
    const { rerender } = render(<ReadingView message={detail('m1', '<p>THE START</p>', true)} />);
    fireEvent.click(screen.getByRole('button', { name: 'Show the whole message' }));
    await screen.findByText('Part 1 of 2');
    const shown = () => document.querySelector('iframe.message-body')?.getAttribute('srcdoc') ?? '';
    expect(shown().length).toBeLessThan(BODY_PART_LIMIT + 1000);
    expect(shown()).toContain('THE START');
    expect(shown()).not.toContain('THE VERY END');
    expect((screen.getByRole('button', { name: 'Previous part' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Next part' }));
    await screen.findByText('Part 2 of 2');
    expect(shown()).toContain('THE VERY END');
    expect(shown()).not.toContain('THE START');
    expect((screen.getByRole('button', { name: 'Next part' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Previous part' }));
    await screen.findByText('Part 1 of 2');
    expect(shown()).toContain('THE START');
    expect(asked).toEqual([0, 1, 0]);
    rerender(<ReadingView message={detail('m2', '<p>Another start</p>', true)} />);
    expect(shown()).toContain('Another start');
    expect(screen.queryByRole('navigation', { name: 'Message parts' })).toBeNull();
  });
});
