import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { AttachmentMeta, MessageDetail } from '../bindings';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox } from '../fake_bridge';
import { senderText } from '../app/common';
import { ReadingView } from './ReadingView';
import type { MailInvitation } from '../bindings';
import { carriesInvitation } from './Invitation';

const ics: AttachmentMeta = { part_id: '2', filename: 'invite.ics', mime_type: 'text/calendar; method=REQUEST', size: 900, content_id: null, blob_ref: null };

function detail(attachments: AttachmentMeta[]): MessageDetail {
  const row = makeMailbox(1).messages[0];
  return {
    headers: { ...row, bcc: [], reply_to: [], in_reply_to: null, references: [], attachments } as unknown as MessageDetail['headers'],
    body_html_sanitised: null,
    body_text: 'Please join.',
    body_truncated: false,
    remote_content_blocked: false,
    image_summary: { total: 0, blocked: 0 } as unknown as MessageDetail['image_summary'],
    attachments: [],
  };
}

const invitation: MailInvitation = {
  title: 'Planning',
  start: '2026-03-12T09:00:00Z',
  end: '2026-03-12T10:00:00Z',
  organizer: { name: 'Bob', email: 'bob@example.org' },
  already_in_calendar: false,
  already_accepted: false,
  can_respond: true,
  conflicts: [{ title: 'Dentist', start: '2026-03-12T09:30:00Z', end: '2026-03-12T10:30:00Z', calendar: 'Home' }],
  conflict_count: 3,
};

function show(handlers: Record<string, (args: Record<string, unknown>) => unknown>, attachments = [ics]) {
  const box = makeMailbox(1);
  const h = fakeHandlers(box);
  Object.assign(h, handlers);
  setTransport(fakeTransport(box, h));
  const notices: string[] = [];
  render(<ReadingView message={detail(attachments)} onNotice={(n) => notices.push(n)} />);
  return { box, notices };
}

describe('carriesInvitation', () => {
  it.each([
    [[ics], true],
    [[{ ...ics, mime_type: 'application/octet-stream', filename: 'MEETING.ICS' }], true],
    [[{ ...ics, mime_type: 'application/pdf', filename: 'agenda.pdf' }], false],
    [[], false],
  ])('%#', (parts, expected) => {
    expect(carriesInvitation(parts as AttachmentMeta[])).toBe(expected);
  });
});

describe('InvitationPanel', () => {
  it('accepts, says what happened, and lists the overlapping appointments on request', async () => {
    const { box, notices } = show({
      'messages.invitation': () => invitation,
      'messages.accept_invitation': () => ({ added: true, accepted: false }),
    });
    const panel = await screen.findByRole('region', { name: 'Calendar invitation' });
    expect(within(panel).getByText('Planning')).toBeTruthy();
    expect(within(within(panel).getByRole('group', { name: 'Invitation response' })).getByRole('button', { name: 'Accept and add to calendar' })).toBeTruthy();
    fireEvent.click(within(panel).getByRole('button', { name: 'Check availability' }));
    const note = within(panel).getByRole('note', { name: 'Availability at invitation time' });
    expect(within(note).getByText('This time overlaps with appointments in your visible calendars:')).toBeTruthy();
    expect(within(panel).getByText(/^Dentist · .* · Home$/)).toBeTruthy();
    // The list says how many appointments the invitation overlaps, also those it does not show.
    expect(within(note).getByRole('list', { name: '3 conflicts' })).toBeTruthy();
    expect(within(panel).getByText('2 more conflicts')).toBeTruthy();
    fireEvent.click(within(panel).getByRole('button', { name: 'Accept and add to calendar' }));
    expect((await within(panel).findByRole('status')).textContent).toBe('Added to your calendar, but the RSVP was not sent. Try again.');
    expect(notices).toEqual(['Added to your calendar, but the RSVP was not sent. Try again.']);
    expect(box.calls.filter((c) => c.cmd.startsWith('messages.') && c.cmd.includes('invitation')).map((c) => [c.cmd, c.args])).toEqual([
      ['messages.invitation', { id: '1000' }],
      ['messages.accept_invitation', { id: '1000' }],
      ['messages.invitation', { id: '1000' }],
    ]);
  });

  it.each([
    [{ added: true, accepted: true }, true, 'Accepted and added to your calendar.'],
    [{ added: true, accepted: false }, false, 'Added to your calendar. This account cannot send an RSVP from Quillpost.'],
  ])('reports %j (can respond: %s)', async (answer, canRespond, text) => {
    show({ 'messages.invitation': () => ({ ...invitation, can_respond: canRespond }), 'messages.accept_invitation': () => answer });
    fireEvent.click(await screen.findByRole('button', { name: 'Accept and add to calendar' }));
    expect((await screen.findByRole('status')).textContent).toBe(text);
  });

  it('says the response so far and that it is sending one', async () => {
    let answer!: () => void;
    const held = new Promise<void>((resolve) => (answer = resolve));
    let accepted = false;
    show({
      'messages.invitation': () => ({ ...invitation, already_accepted: accepted }),
      'messages.accept_invitation': async () => {
        await held;
        accepted = true;
        return { added: true, accepted: true };
      },
    });
    const panel = await screen.findByRole('region', { name: 'Calendar invitation' });
    expect(panel.querySelector('.invitation-response')!.textContent).toBe('Your response: Not responded');
    expect(panel.textContent).toContain(`Send this response to ${senderText([invitation.organizer])}`);
    fireEvent.click(within(panel).getByRole('button', { name: 'Accept and add to calendar' }));
    expect(within(panel).getByRole('button', { name: 'Sending response…' })).toBeTruthy();
    answer();
    await waitFor(() => expect(panel.querySelector('.invitation-response')!.textContent).toBe('Your response: Accepted'));
  });

  it('says when availability could not be checked', async () => {
    show({ 'messages.invitation': () => ({ ...invitation, conflicts: null, conflict_count: 0 }) });
    fireEvent.click(await screen.findByRole('button', { name: 'Check availability' }));
    expect(screen.getByText('Availability could not be checked. Open your calendar before adding this appointment.')).toBeTruthy();
  });

  it("shows the back end's error instead of a blank", async () => {
    show({
      'messages.invitation': () => {
        throw new FakeError('Unsupported', 'Not supported: messages.invitation is not available in Phase 0');
      },
    });
    expect((await screen.findByRole('alert')).textContent).toBe('Not supported: messages.invitation is not available in Phase 0');
  });

  it('asks nothing for a message without an invitation part', async () => {
    const { box } = show({}, []);
    await screen.findByText('Please join.');
    expect(box.calls.some((c) => c.cmd === 'messages.invitation')).toBe(false);
  });
});
