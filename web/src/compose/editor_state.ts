// The message editor's state and how each event changes it: the draft as opened and saved, the fields and
// body as edited, the settings it uses, the one draft action that runs, and its menus, dialogs and notes.
import type { Account, Draft, DraftAttachment, Folder } from '../bindings';
import type { Fields } from './draft_fields';
import type { Suggestion } from './WritingTools';

/** The question the editor asks over itself. */
export type Asked = 'discard' | 'close' | 'plain' | 'signature' | null;

export const NO_FIELDS: Fields = {
  accountId: '',
  senderMode: 'Own',
  delegatedOwner: null,
  to: '',
  cc: '',
  bcc: '',
  subject: '',
  text: '',
  priority: 'Normal',
  readReceipt: false,
  deliveryReceipt: false,
};

export interface EditorState {
  draft: Draft | null;
  /** The accounts the draft can be sent from. */
  accounts: Account[];
  /** Every folder, for the shared mailboxes an account may send for. */
  folders: Folder[];
  fields: Fields;
  formatted: boolean;
  /** The formatted body starts from this; a new `bodyKey` starts it again. */
  initialHtml: string;
  bodyKey: number;
  /** Inline pictures by content id, as data addresses. */
  pictures: ReadonlyMap<string, string>;
  /**
   * The text a new draft opened with below the place where the message is written (its signature, a
   * reply's quote): what "Use this draft" keeps. Empty for a draft opened again.
   */
  openingTail: string;
  /** The reusable signature (`mail.signature_text`) and the writing help's answer length. */
  signature: string;
  writingLength: number;
  dirty: boolean;
  busy: boolean;
  /** What the running action says it does ("Attaching…"); null for none or an action without a label. */
  activity: string | null;
  error: string | null;
  note: string | null;
  sendLater: boolean;
  sendAt: string;
  asked: Asked;
  /** The signature as edited in its dialog. */
  signatureDraft: string;
  signatureMenu: { x: number; y: number } | null;
  aiMenu: { x: number; y: number } | null;
  aiDialog: 'instruction' | 'rewrite' | null;
  drivePicker: boolean;
  /** A writing help answer shown for review. */
  suggestion: Suggestion | null;
}

export type EditorEvent =
  /** "compose.new" answered: the fields it opened with, but for the address lines and subject typed meanwhile. */
  | { type: 'opened'; draft: Draft; accounts: Account[]; fields: Fields; html: string | null; tail: string | null }
  | { type: 'foldersRead'; folders: Folder[] }
  | { type: 'picturesRead'; pictures: ReadonlyMap<string, string> }
  | { type: 'settingsRead'; signature: string; writingLength: number }
  | { type: 'failed'; error: string }
  | { type: 'errorDismissed' }
  /** The user changed the message: a field (`patch`), the body or the attachments. */
  | { type: 'touched'; patch?: Partial<Fields> }
  /** A change the editor made itself (the signature following the sender): not an edit of the user's. */
  | { type: 'fieldsSet'; fields: (f: Fields) => Fields }
  /** A save answered; `clean` when nothing was edited while it ran. */
  | { type: 'saved'; saved: Draft; clean: boolean }
  /** An attach answered with the draft's new attachments. */
  | { type: 'attachmentsTaken'; draft: Draft }
  | { type: 'attachmentRemoved'; part: DraftAttachment }
  | { type: 'actionStarted'; label: string | null }
  | { type: 'actionEnded' }
  | { type: 'note'; text: string | null }
  | { type: 'sendLater'; on: boolean; firstTime: string }
  | { type: 'sendAt'; value: string }
  | { type: 'asked'; question: Asked }
  | { type: 'signatureEdited'; text: string }
  | { type: 'signatureSaved'; text: string }
  | { type: 'signatureMenu'; at: { x: number; y: number } | null }
  | { type: 'aiMenu'; at: { x: number; y: number } | null }
  | { type: 'aiDialog'; dialog: 'instruction' | 'rewrite' | null }
  | { type: 'drivePicker'; open: boolean }
  /** The body switched to formatted text starting from `html`, or to plain text holding `text`. */
  | { type: 'toFormatted'; html: string }
  | { type: 'toPlain'; text: string }
  /** The formatted body starts again from new markup (a written draft that found no place to go). */
  | { type: 'bodyReplaced'; html: string }
  | { type: 'suggested'; suggestion: Suggestion | null };

export function initialEditor(): EditorState {
  return {
    draft: null,
    accounts: [],
    folders: [],
    fields: NO_FIELDS,
    formatted: false,
    initialHtml: '',
    bodyKey: 0,
    pictures: new Map(),
    openingTail: '',
    signature: '',
    writingLength: 3,
    dirty: false,
    busy: false,
    activity: null,
    error: null,
    note: null,
    sendLater: false,
    sendAt: '',
    asked: null,
    signatureDraft: '',
    signatureMenu: null,
    aiMenu: null,
    aiDialog: null,
    drivePicker: false,
    suggestion: null,
  };
}

/** The opened draft's fields, but for the address lines and the subject typed into before it opened. */
export function keepTyped(opened: Fields, typed: Fields): Fields {
  const out = { ...opened };
  for (const key of ['to', 'cc', 'bcc', 'subject'] as const) {
    if (typed[key] !== NO_FIELDS[key]) out[key] = typed[key];
  }
  return out;
}

export function reduceEditor(s: EditorState, e: EditorEvent): EditorState {
  switch (e.type) {
    case 'opened': {
      const next = { ...s, draft: e.draft, accounts: e.accounts, fields: keepTyped(e.fields, s.fields) };
      if (e.tail !== null) next.openingTail = e.tail;
      return e.html !== null ? { ...next, formatted: true, initialHtml: e.html } : next;
    }
    case 'foldersRead':
      return { ...s, folders: e.folders };
    case 'picturesRead':
      return { ...s, pictures: e.pictures };
    case 'settingsRead':
      return { ...s, signature: e.signature, writingLength: e.writingLength };
    case 'failed':
      return { ...s, error: e.error };
    case 'errorDismissed':
      return { ...s, error: null };
    case 'touched':
      return { ...s, fields: e.patch ? { ...s.fields, ...e.patch } : s.fields, dirty: true, note: null };
    case 'fieldsSet':
      return { ...s, fields: e.fields(s.fields) };
    case 'saved': {
      const { saved } = e;
      // Edits made while the save ran stay in the fields and stay unsaved.
      const draft = s.draft ? { ...s.draft, id: saved.id, revision: saved.revision, attachments: saved.attachments } : saved;
      return { ...s, draft, dirty: e.clean ? false : s.dirty };
    }
    case 'attachmentsTaken':
      return s.draft
        ? { ...s, draft: { ...s.draft, id: e.draft.id ?? s.draft.id, revision: e.draft.revision ?? s.draft.revision, attachments: e.draft.attachments } }
        : s;
    case 'attachmentRemoved':
      return s.draft
        ? { ...s, draft: { ...s.draft, attachments: s.draft.attachments.filter((a) => a.part_id !== e.part.part_id) }, dirty: true, note: null }
        : { ...s, dirty: true, note: null };
    case 'actionStarted':
      return { ...s, busy: true, activity: e.label };
    case 'actionEnded':
      return { ...s, busy: false, activity: null };
    case 'note':
      return { ...s, note: e.text };
    case 'sendLater':
      // The time fields start filled with a real value, not an empty field that looks filled.
      return { ...s, sendLater: e.on, sendAt: e.on && !s.sendAt ? e.firstTime : s.sendAt };
    case 'sendAt':
      return { ...s, sendAt: e.value };
    case 'asked':
      return { ...s, asked: e.question };
    case 'signatureEdited':
      return { ...s, signatureDraft: e.text };
    case 'signatureSaved':
      return { ...s, signature: e.text, asked: null };
    case 'signatureMenu':
      return { ...s, signatureMenu: e.at };
    case 'aiMenu':
      return { ...s, aiMenu: e.at };
    case 'aiDialog':
      return { ...s, aiDialog: e.dialog };
    case 'drivePicker':
      return { ...s, drivePicker: e.open };
    case 'toFormatted':
      return { ...s, initialHtml: e.html, formatted: true, dirty: true, note: null };
    case 'toPlain':
      return { ...s, fields: { ...s.fields, text: e.text }, formatted: false, dirty: true, note: null };
    case 'bodyReplaced':
      return { ...s, initialHtml: e.html, bodyKey: s.bodyKey + 1 };
    case 'suggested':
      return { ...s, suggestion: e.suggestion };
  }
}
