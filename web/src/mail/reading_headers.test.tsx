import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { MessageDetail } from '../bindings';
import { makeMailbox } from '../fake_bridge';
import { formatDate, formatTime } from '../format';
import { ReadingView } from './ReadingView';

function message(received: string, sent: string | null): MessageDetail {
  const row = makeMailbox(1).messages[0];
  return {
    headers: {
      ...row,
      received_at: received,
      sent_at: sent,
      bcc: [],
      reply_to: [],
      in_reply_to: null,
      references: [],
      attachments: [],
    } as unknown as MessageDetail['headers'],
    body_html_sanitised: null,
    body_text: 'Hello',
    body_truncated: false,
    remote_content_blocked: false,
    image_summary: { total: 0, cached: 0 },
    attachments: [],
  };
}

function shownDate(): string | null | undefined {
  const dt = [...document.querySelectorAll('.reading-headers dt')].find((d) => d.textContent === 'Date');
  return dt?.nextElementSibling?.textContent;
}

const shown = (iso: string) => `${formatDate(new Date(iso))} ${formatTime(new Date(iso))}`;

describe("the reading pane's Date", () => {
  it.each([
    // A message that took a day to arrive is dated as its sender dated it, as the reply quotes it.
    ['the Date header', '2027-01-02T06:09:00Z', '2027-01-01T06:09:00Z', '2027-01-01T06:09:00Z'],
    // Without a Date header there is only the arrival to show.
    ['the arrival without one', '2027-01-02T06:09:00Z', null, '2027-01-02T06:09:00Z'],
  ])('is %s', (_, received, sent, expected) => {
    render(<ReadingView message={message(received, sent)} />);
    expect(shownDate()).toBe(shown(expected));
  });
});

describe("the reading pane's body", () => {
  it.each([
    ['', true],
    [' \n ', true],
    ['Hello', false],
  ])('says a body of %j has no text: %s', (text, empty) => {
    render(<ReadingView message={{ ...message('2027-01-02T06:09:00Z', null), body_text: text }} />);
    expect(document.querySelector('.message-body-empty')?.textContent ?? null).toBe(empty ? 'This message has no text body.' : null);
  });
});

describe("the reading pane's recipients", () => {
  const to = [{ name: 'Bob', email: 'bob@example.org' }];
  it.each([
    [[], [], 'Undisclosed recipients'],
    [to, [], 'Bob <bob@example.org>'],
    [[], to, null],
  ])('shows To %j with Cc %j as %j', (toList, ccList, expected) => {
    const shownMessage = message('2027-01-02T06:09:00Z', null);
    render(<ReadingView message={{ ...shownMessage, headers: { ...shownMessage.headers, to: toList, cc: ccList } }} />);
    const dt = [...document.querySelectorAll('.reading-headers dt')].find((d) => d.textContent === 'To');
    expect(dt?.nextElementSibling?.textContent ?? null).toBe(expected);
  });
});
