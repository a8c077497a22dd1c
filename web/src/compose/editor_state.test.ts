// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Draft, DraftAttachment } from '../bindings';
import { newDraft } from '../fake_bridge';
import { initialEditor, keepTyped, NO_FIELDS, reduceEditor, type EditorEvent, type EditorState } from './editor_state';

const draft: Draft = { ...newDraft('1'), subject: 'Opened', text: 'Body' };
const part = (id: string): DraftAttachment => ({
  source_id: '1',
  fingerprint: [],
  part_id: id,
  filename: `${id}.pdf`,
  mime_type: 'application/pdf',
  size: 1,
  content_id: null,
});
const opened = { ...NO_FIELDS, accountId: '1', to: 'ann@example.org', subject: 'Opened', text: 'Body' };

function run(events: EditorEvent[], start: Partial<EditorState> = {}): EditorState {
  return events.reduce(reduceEditor, { ...initialEditor(), ...start });
}

describe('opening', () => {
  it.each<[string, Partial<typeof NO_FIELDS>, Partial<typeof NO_FIELDS>]>([
    ['nothing typed takes the opened fields', {}, { to: 'ann@example.org', subject: 'Opened', text: 'Body' }],
    [
      'typed recipients and subject stay',
      { to: 'bob@example.org', bcc: 'me@example.org', subject: 'Mine' },
      { to: 'bob@example.org', bcc: 'me@example.org', subject: 'Mine' },
    ],
    ['the body is the opened one', { text: 'typed' }, { text: 'Body' }],
  ])('%s', (_, typed, expected) => {
    expect(keepTyped(opened, { ...NO_FIELDS, ...typed })).toMatchObject(expected);
  });

  it('opens a formatted draft in the formatted body, and keeps the text below the message of a new one', () => {
    const s = run([{ type: 'opened', draft, accounts: [], fields: opened, html: '<p></p><p>Sig</p>', tail: 'Sig' }]);
    expect(s).toMatchObject({ formatted: true, initialHtml: '<p></p><p>Sig</p>', openingTail: 'Sig', draft });
    expect(run([{ type: 'opened', draft, accounts: [], fields: opened, html: null, tail: null }])).toMatchObject({ formatted: false, openingTail: '' });
  });
});

describe('editing and saving', () => {
  const saved: Draft = { ...draft, id: '5000', revision: 2, attachments: [part('a')], subject: 'Stored' };
  const base = run([{ type: 'opened', draft, accounts: [], fields: opened, html: null, tail: null }]);

  it('keeps the fields and the edits made while a save ran, taking only id, revision and attachments', () => {
    const edited = run([{ type: 'touched', patch: { subject: 'Newer' } }], base);
    const clean = reduceEditor(edited, { type: 'saved', saved, clean: true });
    const overtaken = reduceEditor(edited, { type: 'saved', saved, clean: false });
    expect(clean.draft).toMatchObject({ id: '5000', revision: 2, attachments: [part('a')], subject: 'Opened' });
    expect([clean.fields.subject, clean.dirty, overtaken.dirty]).toEqual(['Newer', false, true]);
  });

  it('clears the note of the last action with an edit, and marks removing an attachment unsaved', () => {
    const noted = run([{ type: 'note', text: 'Saved in Drafts' }], base);
    expect(run([{ type: 'touched' }], noted)).toMatchObject({ note: null, dirty: true });
    const withParts = run([{ type: 'attachmentsTaken', draft: { ...saved, attachments: [part('a'), part('b')] } }], base);
    const removed = run([{ type: 'attachmentRemoved', part: part('a') }], withParts);
    expect([removed.draft?.attachments.map((a) => a.part_id), removed.dirty]).toEqual([['b'], true]);
  });

  it('takes attachments without marking the draft unsaved', () => {
    const s = run([{ type: 'attachmentsTaken', draft: saved }], base);
    expect([s.draft?.id, s.draft?.attachments.length, s.dirty]).toEqual(['5000', 1, false]);
  });

  it.each<[string, EditorEvent[], string]>([
    ['turning on fills the first time offered', [{ type: 'sendLater', on: true, firstTime: '2026-03-10T15:00' }], '2026-03-10T15:00'],
    [
      'turning on again keeps the time chosen',
      [
        { type: 'sendLater', on: true, firstTime: '2026-03-10T15:00' },
        { type: 'sendAt', value: '2026-03-11T09:30' },
        { type: 'sendLater', on: false, firstTime: '2026-03-10T16:00' },
        { type: 'sendLater', on: true, firstTime: '2026-03-10T16:00' },
      ],
      '2026-03-11T09:30',
    ],
    ['turning off fills nothing', [{ type: 'sendLater', on: false, firstTime: '2026-03-10T15:00' }], ''],
  ])('send later: %s', (_, events, sendAt) => {
    expect(run(events).sendAt).toBe(sendAt);
  });

  it('switches the body between formatted and plain text as an edit', () => {
    const formatted = run([{ type: 'toFormatted', html: '<div>Body</div>' }], base);
    expect(formatted).toMatchObject({ formatted: true, initialHtml: '<div>Body</div>', dirty: true });
    const plain = run([{ type: 'toPlain', text: 'Body again' }], formatted);
    expect([plain.formatted, plain.fields.text]).toEqual([false, 'Body again']);
    expect(run([{ type: 'bodyReplaced', html: '<div>New</div>' }], formatted).bodyKey).toBe(formatted.bodyKey + 1);
  });
});
