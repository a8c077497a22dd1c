// The message editor window: fields, formatted or plain body, attachments, pictures, signature,
// saving, sending and the guarded close.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Account, Address, Draft, DraftAttachment, Folder, Importance, SenderMode } from '../bindings';
import { backend, closeWindow, inShell, listen, listenShell, pickFiles } from '../bridge';
import { FILES_DROPPED_EVENT, readFilesDropped } from '../files_dropped';
import { failureText, msg, t } from '../i18n';
import { readSettings, saveSettings } from '../settings';
import { ConfirmDialog, ErrorBanner, ModalFrame, OutsideShell, useLanguage } from '../app/common';
import { readPlan, recipientOf } from '../app/assistant';
import { PopupMenu } from '../app/menu';
import { flattenFolderNodes } from '../mail/folder_nodes';
import { sizeText } from '../mail/ReadingView';
import type { ComposeKindParam } from '../query';
import { RichBody, type RichBodyHandle } from './RichBody';
import { escapeHtml, htmlToText, textToHtml } from './sanitize';
import { DrivePanel, type DrivePick } from '../drive/DrivePanel';
import {
  EXISTING_TEXT_LIMIT, InstructionDialog, RewriteDialog, staleText, SuggestionDialog, suggestionText, writingLanguage, writingLength,
  type RewritePreset, type Suggestion, type WritingMode,
} from './WritingTools';

export const AUTOSAVE_MS = 30_000;
const PICTURE_TYPES = ['png', 'jpg', 'jpeg', 'gif', 'webp'];

/** Parses a recipient field: addresses separated by commas or semicolons, "Name <a@b>" allowed. */
export function parseRecipients(text: string): Address[] {
  return text
    .split(/[,;]/)
    .map((part) => part.trim())
    .filter(Boolean)
    .map((part) => {
      const m = /^(.*)<([^<>]+)>$/.exec(part);
      if (m) {
        const name = m[1].trim().replace(/^"|"$/g, '');
        return { name: name || null, email: m[2].trim() };
      }
      return { name: null, email: part };
    });
}

function formatRecipients(list: readonly Address[]): string {
  return list.map((a) => (a.name ? `${a.name} <${a.email}>` : a.email)).join(', ');
}

/** Checks the "Send later" time; returns the instant or an error text. */
export function checkSendLater(local: string, now: Date): { at: string } | { error: string } {
  const when = new Date(local);
  if (!local || Number.isNaN(when.getTime())) return { error: msg('Choose a valid local date and time, or turn off Send later.') };
  if (when.getTime() <= now.getTime()) return { error: msg('Choose a future date and time, or turn off Send later.') };
  return { at: when.toISOString().replace(/\.\d{3}Z$/, 'Z') };
}

/** The text a signature adds to a plain body. */
export function appendSignature(text: string, signature: string): string {
  const body = text.replace(/\s+$/, '');
  return body ? `${body}\n\n${signature}` : signature;
}

/** A shared mailbox that an account may send for: its owner's address and the name shown. */
export interface DelegatedMailbox {
  owner: string;
  name: string;
}

/**
 * The shared mailboxes `accountId` may send for: shared inboxes of that account, with an owner, that
 * allow submission and are not virtual; one per owner (addresses compared without regard to case).
 */
export function delegatedMailboxes(folders: readonly Folder[], accountId: string): DelegatedMailbox[] {
  const out: DelegatedMailbox[] = [];
  for (const f of folders) {
    if (f.account_id !== accountId || !f.is_shared || f.shared_role !== 'inbox' || !f.owner || !f.can_submit || f.is_virtual) continue;
    const owner = f.owner;
    if (out.some((m) => m.owner.toLowerCase() === owner.toLowerCase())) continue;
    // The shared mailbox's own folder (the inbox's parent of the same owner) names it; else the address does.
    const parent = f.parent_id ? folders.find((p) => p.id === f.parent_id && p.is_shared && p.owner === owner) : undefined;
    out.push({ owner, name: parent?.name || owner.split('@')[0] });
  }
  return out;
}

/** The value of the "From" choice: the account id for its own identity, else account, mode and owner. */
export function senderValue(accountId: string, mode: SenderMode, owner: string | null): string {
  return mode === 'Own' || !owner ? accountId : `${accountId}|${mode}|${owner}`;
}

export function readSenderValue(value: string): { accountId: string; mode: SenderMode; owner: string | null } {
  const [accountId, mode, ...rest] = value.split('|');
  if ((mode === 'OnBehalf' || mode === 'SendAs') && rest.length) return { accountId, mode, owner: rest.join('|') };
  return { accountId, mode: 'Own', owner: null };
}

/**
 * The identity a draft is written from with `account`: the draft's own identity while it belongs to
 * that account (a reply keeps the address the message was sent to), else the account's first.
 */
export function identityFor(account: Account | undefined, draft: Pick<Draft, 'account_id' | 'identity_email'> | null) {
  if (!account) return null;
  if (draft && draft.account_id === account.id) {
    const own = account.identities.find((i) => i.email === draft.identity_email);
    if (own) return own;
  }
  return account.identities[0] ?? null;
}

interface Fields {
  accountId: string;
  /** Own identity, or sending for a shared mailbox (`owner`) on behalf of it or as it. */
  senderMode: SenderMode;
  delegatedOwner: string | null;
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  text: string;
  priority: Importance;
  readReceipt: boolean;
  deliveryReceipt: boolean;
}

type Asked = 'discard' | 'close' | 'plain' | 'signature' | null;

export function Editor(props: { kind: ComposeKindParam; source: string | null; to: string | null; account: string | null; now?: () => Date }) {
  useLanguage();
  const [draft, setDraft] = useState<Draft | null>(null);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [fields, setFields] = useState<Fields>({
    accountId: '', senderMode: 'Own', delegatedOwner: null, to: '', cc: '', bcc: '', subject: '', text: '', priority: 'Normal',
    readReceipt: false, deliveryReceipt: false,
  });
  /** Every folder, for the shared mailboxes an account may send for. */
  const [folders, setFolders] = useState<Folder[]>([]);
  const [formatted, setFormatted] = useState(false);
  const [initialHtml, setInitialHtml] = useState('');
  const [pictures, setPictures] = useState<ReadonlyMap<string, string>>(new Map());
  const [signature, setSignature] = useState('');
  const [signatureDraft, setSignatureDraft] = useState('');
  const [dirty, setDirty] = useState(false);
  const [busy, setBusy] = useState(false);
  const [drivePicker, setDrivePicker] = useState(false);
  const [activity, setActivity] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sendLater, setSendLater] = useState(false);
  const [sendAt, setSendAt] = useState('');
  const [asked, setAsked] = useState<Asked>(null);
  const [signatureMenu, setSignatureMenu] = useState<{ x: number; y: number } | null>(null);
  const [aiMenu, setAiMenu] = useState<{ x: number; y: number } | null>(null);
  const [aiDialog, setAiDialog] = useState<'instruction' | 'rewrite' | null>(null);
  const [suggestion, setSuggestion] = useState<Suggestion | null>(null);
  const [writingLen, setWritingLen] = useState(3);
  const [bodyKey, setBodyKey] = useState(0);
  const plainBody = useRef<HTMLTextAreaElement>(null);
  /** The selected text a rewrite replaces: a range of the plain body or of the formatted one. */
  const chosen = useRef<{ plain: { start: number; end: number } } | { rich: Range } | null>(null);
  const editGeneration = useRef(0);
  /** Whether text written by the writing help was put into this message. */
  const aiWritten = useRef(false);
  const busyRef = useRef(false);
  const closing = useRef(false);
  const body = useRef<RichBodyHandle>(null);

  // The settings the editor uses (signature, writing length) are read at opening, whenever the window
  // gains focus and when they change; an answer overtaken by a newer read is dropped.
  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    let seq = 0;
    const read = () => {
      const mine = ++seq;
      readSettings().then(
        (s) => {
          if (!live || mine !== seq) return;
          setSignature(typeof s.raw['mail.signature_text'] === 'string' ? (s.raw['mail.signature_text'] as string) : '');
          setWritingLen(writingLength(s.raw['ai.writing_length']));
        },
        (e) => live && mine === seq && setError(failureText(e)),
      );
    };
    read();
    const off = listen('store:changed', (n) => {
      if (n.scope === 'settings') read();
    });
    window.addEventListener('focus', read);
    return () => {
      live = false;
      off();
      window.removeEventListener('focus', read);
    };
  }, []);

  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    // The folder tree is asked for at the same time; without it only the accounts' own identities are offered.
    backend.foldersTree({ accountId: null }).then(
      (nodes) => live && setFolders(flattenFolderNodes(nodes)),
      (e) => live && setError(failureText(e)),
    );
    Promise.all([
      backend.composeNew({ kind: props.kind, sourceId: props.source, accountId: props.account }),
      backend.composeAccounts(),
    ]).then(
      ([d, a]) => {
        if (!live) return;
        setDraft(d);
        setAccounts(a);
        const delegated = d.options?.sender_mode === 'OnBehalf' || d.options?.sender_mode === 'SendAs';
        setFields({
          accountId: d.account_id,
          senderMode: delegated && d.options.delegated_owner ? d.options.sender_mode : 'Own',
          delegatedOwner: delegated ? (d.options.delegated_owner ?? null) : null,
          to: props.kind === 'New' && props.to ? props.to : formatRecipients(d.to),
          cc: formatRecipients(d.cc),
          bcc: formatRecipients(d.bcc),
          subject: d.subject,
          text: d.text,
          priority: d.options?.priority ?? 'Normal',
          readReceipt: d.options?.request_read_receipt === true,
          deliveryReceipt: d.options?.request_delivery_receipt === true,
        });
        if (d.html !== null && d.html !== undefined) {
          setFormatted(true);
          setInitialHtml(d.html);
          const owner = d.id ?? props.source;
          if (owner && /cid:/i.test(d.html)) {
            backend.composeImages({ draftId: owner }).then(
              (list) => live && setPictures(new Map(list.map((p) => [p.content_id, p.data_url]))),
              (e) => live && setError(failureText(e)),
            );
          }
        }
      },
      (e) => live && setError(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, [props.kind, props.source, props.to, props.account]);

  const touched = useCallback(() => {
    editGeneration.current += 1;
    setDirty(true);
    setNote(null);
  }, []);

  const edit = (patch: Partial<Fields>) => {
    setFields((f) => ({ ...f, ...patch }));
    touched();
  };

  const runExclusive = useCallback(async (action: () => Promise<void>, label: string | null = null) => {
    if (busyRef.current) {
      setError(t('Finish the current draft action first.'));
      return;
    }
    busyRef.current = true;
    setBusy(true);
    setActivity(label);
    try {
      await action();
    } catch (e) {
      setError(failureText(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
      setActivity(null);
    }
  }, []);

  const save = useCallback(async (): Promise<Draft | null> => {
    if (!draft) return null;
    const generation = editGeneration.current;
    const account = accounts.find((a) => a.id === fields.accountId);
    const html = formatted ? (body.current?.html() ?? '') : null;
    const identity = identityFor(account, draft)?.email ?? draft.identity_email;
    const delegated = fields.senderMode !== 'Own' && fields.delegatedOwner !== null;
    const saved = await backend.composeSave({
      draft: {
        ...draft,
        options: {
          ...draft.options,
          priority: fields.priority,
          request_read_receipt: fields.readReceipt,
          request_delivery_receipt: fields.deliveryReceipt,
          sender_mode: delegated ? fields.senderMode : 'Own',
          delegated_owner: delegated ? fields.delegatedOwner : null,
          delegated_identity: delegated ? identity : null,
        },
        account_id: fields.accountId,
        identity_email: identity,
        to: parseRecipients(fields.to),
        cc: parseRecipients(fields.cc),
        bcc: parseRecipients(fields.bcc),
        subject: fields.subject,
        text: html !== null ? htmlToText(html) : fields.text,
        html,
      },
    });
    // Edits made while the save ran stay in the fields and stay unsaved.
    setDraft((d) => (d ? { ...d, id: saved.id, revision: saved.revision, attachments: saved.attachments } : saved));
    if (generation === editGeneration.current) setDirty(false);
    return saved;
  }, [draft, fields, accounts, formatted]);

  const send = () =>
    runExclusive(async () => {
      let at: string | null = null;
      if (sendLater) {
        const checked = checkSendLater(sendAt, props.now ? props.now() : new Date());
        if ('error' in checked) {
          setError(t(checked.error));
          return;
        }
        at = checked.at;
      }
      const saved = await save();
      if (!saved?.id) return;
      await backend.composeSend({ draftId: saved.id, options: { send_at: at } });
      closing.current = true;
      try {
        await closeWindow();
      } catch {
        closing.current = false;
        setNote(
          at
            ? t('Scheduled in Outbox. Keep Quillpost running to send at the chosen time.')
            : t('Queued in Outbox. Quillpost will send when the account is connected.'),
        );
      }
    });

  const bodyText = () => (formatted ? htmlToText(body.current?.html() ?? '') : fields.text);

  /** Writing help: the request goes out with the draft as it is now; its answer is shown for review. */
  const askWriting = (mode: WritingMode, instruction = '', length = writingLen) => {
    const text = bodyText();
    if (mode === 'expand_notes' && !text.trim()) {
      setError(t('Add your points to the message body first.'));
      return;
    }
    if (mode === 'suggest_subject' && !text.trim() && !props.source) {
      setError(t('Write the message before suggesting a subject.'));
      return;
    }
    const generation = editGeneration.current;
    const subject = fields.subject;
    void runExclusive(async () => {
      const answer = await backend.aiComposeInstruction({
        input: {
          mode,
          instruction,
          kind: props.kind,
          source_id: props.source,
          account_id: fields.accountId || null,
          subject,
          recipients: [...parseRecipients(fields.to), ...parseRecipients(fields.cc)].map((a) => a.email),
          existing_text: text.slice(0, EXISTING_TEXT_LIMIT),
          language: writingLanguage(),
          desired_length: length,
        },
      });
      const suggested = suggestionText(answer, mode);
      if (suggested === null) throw new Error(t('The operation could not be completed. Please try again.'));
      setSuggestion(
        mode === 'suggest_subject'
          ? { target: 'subject', original: subject, text: suggested, generation }
          : { target: 'body', original: text, text: suggested, generation },
      );
    }, mode === 'suggested_reply' ? t('Writing a suggested reply') : t('Working…'));
  };

  /**
   * "Write with AI" on a new, still empty message (not a saved draft opened again; no recipient, no
   * subject, no earlier AI text): the assistant plans the whole message, which must be one e-mail
   * with a body; its chosen or only recipient fills "To" when the suggestion is used.
   */
  const planMessage = (instruction: string): boolean => {
    const blank =
      props.kind === 'New' &&
      props.source === null &&
      !aiWritten.current &&
      !fields.subject.trim() &&
      [fields.to, fields.cc, fields.bcc].every((f) => parseRecipients(f).length === 0);
    if (!blank) return false;
    const generation = editGeneration.current;
    const text = bodyText();
    void runExclusive(async () => {
      const requestId = crypto.randomUUID();
      const answer = await backend.aiAssistantPlan({
        input: {
          instruction,
          request_id: requestId,
          source_message_id: null,
          account_hint: fields.accountId || null,
          calendar_hint: null,
          timezone: Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC',
        },
      });
      const plan = readPlan(answer, requestId);
      const only = plan && plan.actions.length === 1 ? plan.actions[0] : null;
      if (!only || only.kind !== 'compose_mail' || !only.body.trim()) throw new Error(t('Describe one email to write in this composer.'));
      const to = only.to.length ? only.to.join(', ') : recipientOf(only, undefined);
      setSuggestion({ target: 'body', original: text, text: only.body, generation, to: to ?? '' });
    }, t('AI is writing…'));
    return true;
  };

  /** Takes note of the selected text of the body; null when nothing is selected there. */
  const captureSelection = (): string | null => {
    chosen.current = null;
    if (!formatted) {
      const area = plainBody.current;
      if (!area || area.selectionStart === area.selectionEnd) return null;
      chosen.current = { plain: { start: area.selectionStart, end: area.selectionEnd } };
      return fields.text.slice(area.selectionStart, area.selectionEnd);
    }
    const selection = window.getSelection();
    const editor = document.querySelector('.message-editor');
    if (!selection || selection.rangeCount === 0 || selection.isCollapsed || !editor || !editor.contains(selection.anchorNode)) return null;
    chosen.current = { rich: selection.getRangeAt(0).cloneRange() };
    return selection.toString();
  };
  const selectedText = useRef<string | null>(null);

  const askRewrite = (preset: RewritePreset) => {
    const selection = selectedText.current;
    if (!selection) {
      setError(t('Select text in the message body first.'));
      return;
    }
    const generation = editGeneration.current;
    void runExclusive(async () => {
      const answer = await backend.aiRewriteSelection({
        input: { selection, surrounding: '', language: writingLanguage(), preset },
      });
      const suggested = suggestionText(answer, 'rewrite');
      if (suggested === null) throw new Error(t('The operation could not be completed. Please try again.'));
      setSuggestion({ target: 'selection', original: selection, text: suggested, generation });
    }, t('Working…'));
  };

  /** Uses a suggestion, unless the draft changed since it was asked for. */
  const applySuggestion = () => {
    const s = suggestion;
    setSuggestion(null);
    if (!s) return;
    if (editGeneration.current !== s.generation) {
      setError(staleText(s.target, s.to !== undefined));
      return;
    }
    if (s.target !== 'subject') aiWritten.current = true;
    if (s.to) edit({ to: s.to });
    if (s.target === 'subject') {
      edit({ subject: s.text });
    } else if (s.target === 'body') {
      if (formatted) {
        setInitialHtml(textToHtml(s.text));
        setBodyKey((k) => k + 1);
        touched();
      } else {
        edit({ text: s.text });
      }
    } else {
      const where = chosen.current;
      if (where && 'plain' in where) {
        edit({ text: fields.text.slice(0, where.plain.start) + s.text + fields.text.slice(where.plain.end) });
      } else if (where && 'rich' in where) {
        where.rich.deleteContents();
        where.rich.insertNode(document.createTextNode(s.text));
        touched();
      }
    }
  };

  const close = async () => {
    closing.current = true;
    try {
      await closeWindow();
    } catch (e) {
      closing.current = false;
      setError(failureText(e));
    }
  };

  const discard = () =>
    runExclusive(async () => {
      if (draft?.id) await backend.composeDiscard({ draftId: draft.id, expectedRevision: draft.revision ?? 0 });
      await close();
    });

  const takeAttachments = (result: unknown) => {
    const r = result as Partial<Draft> | null;
    if (!r || !Array.isArray(r.attachments)) return;
    setDraft((d) => (d ? { ...d, id: r.id ?? d.id, revision: r.revision ?? d.revision, attachments: r.attachments as DraftAttachment[] } : d));
  };

  const attach = (paths?: string[]) =>
    runExclusive(async () => {
      const chosen = paths ?? (await pickFiles({ multiple: true, filterName: t('Attachments'), extensions: [] }));
      if (!chosen || !chosen.length) return;
      const saved = await save();
      if (!saved?.id) return;
      takeAttachments(await backend.composeAttach({ draftId: saved.id, paths: chosen }));
      setError(null);
      setNote(t('Attachments saved in Drafts'));
    }, t('Attaching…'));

  /** A drive file picked in the drive panel: a copy attached to the saved draft, or a share link in the text. */
  const takeDriveFile = (accountId: string, pick: DrivePick) => {
    setDrivePicker(false);
    if (pick.action === 'copy') {
      void runExclusive(async () => {
        const saved = await save();
        if (!saved?.id) return;
        takeAttachments(await backend.driveAttachCopy({ account: accountId, node: pick.node, draft: saved.id }));
        setError(null);
        setNote(t('Drive file attached to draft.'));
      }, t('Attaching…'));
      return;
    }
    void runExclusive(async () => {
      const link = await backend.driveCreateLink({ account: accountId, node: pick.node.id, days: pick.days });
      if (typeof link !== 'string' || !/^https:\/\//i.test(link)) throw new Error(t('Could not insert the Drive link into this draft.'));
      if (formatted) {
        if (!body.current) throw new Error(t('Could not insert the Drive link into this draft.'));
        body.current.insert(`<a href="${escapeHtml(link)}">${escapeHtml(pick.node.name)}</a>`);
        touched();
      } else {
        edit({ text: fields.text ? `${fields.text.replace(/\s+$/, '')}\n${link}\n` : `${link}\n` });
      }
      setError(null);
      setNote(t('Drive link added to draft.'));
    });
  };

  const insertPicture = () => {
    if (!formatted) {
      setError(t('Switch to formatted text before inserting a picture.'));
      return;
    }
    void runExclusive(async () => {
      const chosen = await pickFiles({ multiple: false, filterName: t('Picture'), extensions: PICTURE_TYPES });
      if (!chosen || !chosen.length) return;
      const before = new Set((draft?.attachments ?? []).map((a) => a.content_id).filter(Boolean));
      const saved = await save();
      if (!saved?.id) return;
      const result = await backend.composeAttachInline({ draftId: saved.id, path: chosen[0] });
      takeAttachments(result);
      const r = result as { content_id?: unknown; attachments?: DraftAttachment[] } | null;
      const cid =
        typeof r?.content_id === 'string'
          ? r.content_id
          : (r?.attachments ?? []).map((a) => a.content_id).find((c): c is string => typeof c === 'string' && !before.has(c));
      try {
        if (!cid) throw new Error('no content id');
        const list = await backend.composeImages({ draftId: saved.id });
        const next = new Map(list.map((p) => [p.content_id, p.data_url]));
        if (!next.has(cid)) throw new Error('no picture');
        setPictures(next);
        body.current?.insert(`<img src="cid:${cid.replace(/[^A-Za-z0-9@._\-$]/g, '')}">`);
        setNote(t('Picture inserted, unsaved changes'));
      } catch {
        setError(t('The image is attached. Reopen the draft to insert it in the text.'));
      }
    });
  };

  const removeAttachment = (part: DraftAttachment) => {
    setDraft((d) => (d ? { ...d, attachments: d.attachments.filter((a) => a.part_id !== part.part_id) } : d));
    touched();
  };

  const insertSignature = (text: string) => {
    if (!text) return;
    if (formatted) body.current?.insert(textToHtml(`\n${text}`));
    else edit({ text: appendSignature(fields.text, text) });
  };

  const toFormatted = () => {
    setInitialHtml(textToHtml(fields.text));
    setFormatted(true);
    touched();
  };

  const toPlain = () => {
    const html = body.current?.html() ?? '';
    setFields((f) => ({ ...f, text: htmlToText(html) }));
    setFormatted(false);
    touched();
  };

  // Saves by itself every 30 s while there are unsaved changes and nothing else runs.
  const latest = useRef({ dirty, save, runExclusive });
  latest.current = { dirty, save, runExclusive };
  useEffect(() => {
    const id = setInterval(() => {
      const l = latest.current;
      if (!l.dirty || busyRef.current) return;
      void l.runExclusive(async () => void (await l.save()), t('Autosaving…'));
    }, AUTOSAVE_MS);
    return () => clearInterval(id);
  }, []);

  // The window's close request: refused while an action runs, asked about with unsaved changes.
  const guard = useRef({ busy, dirty });
  guard.current = { busy, dirty };
  useEffect(() => {
    const onBeforeUnload = (e: BeforeUnloadEvent) => {
      if (closing.current) return;
      if (guard.current.busy) {
        setError(t('Wait for the current operation to finish before closing.'));
      } else if (guard.current.dirty) {
        setAsked('close');
      } else {
        return;
      }
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onBeforeUnload);
    return () => window.removeEventListener('beforeunload', onBeforeUnload);
  }, []);

  // Files dropped on the window are attached like "Attach" does, with the same rules.
  const attachLatest = useRef(attach);
  attachLatest.current = attach;
  useEffect(() => {
    if (!inShell()) return;
    return listenShell<unknown>(FILES_DROPPED_EVENT, (payload) => {
      const drop = readFilesDropped(payload);
      if (drop) void attachLatest.current(drop.paths);
    });
  }, []);

  // The keys reach the newest draft at once: the handlers are taken from the latest render, not
  // from an effect that runs some time after it.
  const keys = useRef({ save, send, runExclusive });
  keys.current = { save, send, runExclusive };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      const k = keys.current;
      if (mod && (e.key === 's' || e.key === 'S')) {
        e.preventDefault();
        void k.runExclusive(async () => void (await k.save()));
      } else if (mod && e.key === 'Enter') {
        e.preventDefault();
        void k.send();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (!inShell()) return <OutsideShell text={msg('Open the desktop app to compose a message.')} />;

  const account = accounts.find((a) => a.id === fields.accountId);
  const accountSignature = identityFor(account, draft)?.signature_text ?? '';
  const status = activity ?? note ?? (dirty ? t('Unsaved changes') : draft?.id ? t('Saved in Drafts') : t('Not saved yet'));
  const off = busy || !draft;
  return (
    <div className="editor-window">
      <div className="toolbar" role="toolbar" aria-label={t('Message')}>
        <button type="button" disabled={off} aria-keyshortcuts="Control+Enter" onClick={() => void send()}>{t('Send (Cmd/Ctrl Enter)')}</button>
        <button type="button" disabled={off} onClick={() => void attach()}>{t('Attach')}</button>
        {account?.kind === 'Corvane' && (
          <button type="button" disabled={off} onClick={() => setDrivePicker(true)}>{t('From Drive')}</button>
        )}
        <button type="button" disabled={off} onClick={insertPicture}>{t('Picture')}</button>
        <button
          type="button"
          disabled={off}
          aria-haspopup="menu"
          onClick={(e) => {
            const box = e.currentTarget.getBoundingClientRect();
            setSignatureMenu({ x: box.left, y: box.bottom });
          }}
        >
          {t('Signature')}
        </button>
        <button type="button" disabled={off} aria-keyshortcuts="Control+S" onClick={() => void runExclusive(async () => void (await save()))}>{t('Save (Cmd/Ctrl S)')}</button>
        <button type="button" disabled={off} onClick={() => setAsked('discard')}>{t('Discard')}</button>
        <button
          type="button"
          disabled={off}
          aria-haspopup="menu"
          onClick={(e) => {
            selectedText.current = captureSelection();
            const box = e.currentTarget.getBoundingClientRect();
            setAiMenu({ x: box.left, y: box.bottom });
          }}
        >
          {t('AI writing tools')}
        </button>
      </div>
      {aiMenu && (
        <PopupMenu
          label={t('AI writing tools')}
          x={aiMenu.x}
          y={aiMenu.y}
          onClose={() => setAiMenu(null)}
          items={[
            { label: t('Suggested reply'), disabled: !props.source || (props.kind !== 'Reply' && props.kind !== 'ReplyAll'), run: () => askWriting('suggested_reply') },
            { label: t('Expand notes into email'), run: () => askWriting('expand_notes') },
            { label: t('Suggest subject'), run: () => askWriting('suggest_subject') },
            { label: t('Write with AI'), run: () => setAiDialog('instruction') },
            { label: t('Rewrite selected text'), run: () => (selectedText.current ? setAiDialog('rewrite') : setError(t('Select text in the message body first.'))) },
          ]}
        />
      )}
      {aiDialog === 'instruction' && (
        <InstructionDialog
          length={writingLen}
          onClose={() => setAiDialog(null)}
          onAsk={(instruction, length) => {
            setAiDialog(null);
            if (!planMessage(instruction)) askWriting('instruction', instruction, length);
          }}
        />
      )}
      {aiDialog === 'rewrite' && (
        <RewriteDialog
          onClose={() => setAiDialog(null)}
          onAsk={(preset) => {
            setAiDialog(null);
            askRewrite(preset);
          }}
        />
      )}
      {suggestion && <SuggestionDialog suggestion={suggestion} onUse={applySuggestion} onClose={() => setSuggestion(null)} />}
      {signatureMenu && (
        <PopupMenu
          label={t('Signature')}
          x={signatureMenu.x}
          y={signatureMenu.y}
          onClose={() => setSignatureMenu(null)}
          items={[
            { label: t('Insert signature'), disabled: !signature, run: () => insertSignature(signature) },
            { label: t('Insert account signature'), disabled: !accountSignature, run: () => insertSignature(accountSignature) },
            {
              label: t('Signature'),
              run: () => {
                setSignatureDraft(signature);
                setAsked('signature');
              },
            },
          ]}
        />
      )}
      <ErrorBanner text={error} onDismiss={() => setError(null)} />
      <form className="editor-fields" onSubmit={(e) => e.preventDefault()} aria-busy={busy}>
        <label>
          {t('From')}
          <select
            value={senderValue(fields.accountId, fields.senderMode, fields.delegatedOwner)}
            aria-describedby={fields.senderMode === 'SendAs' ? 'send-as-hint' : undefined}
            onChange={(e) => {
              const chosen = readSenderValue(e.target.value);
              edit({ accountId: chosen.accountId, senderMode: chosen.mode, delegatedOwner: chosen.owner });
            }}
          >
            {accounts.map((a) => {
              const shared = delegatedMailboxes(folders, a.id);
              // A reopened draft keeps its delegated sender even when the folder list does not show it (yet).
              if (a.id === fields.accountId && fields.delegatedOwner && !shared.some((m) => m.owner.toLowerCase() === fields.delegatedOwner?.toLowerCase())) {
                shared.push({ owner: fields.delegatedOwner, name: fields.delegatedOwner.split('@')[0] });
              }
              return [
                <option key={a.id} value={a.id}>{identityFor(a, draft)?.email ?? a.email}</option>,
                ...shared.flatMap((m) => [
                  <option key={`${a.id}|OnBehalf|${m.owner}`} value={senderValue(a.id, 'OnBehalf', m.owner)}>
                    {t('On behalf of {0} <{1}>', m.name, m.owner)}
                  </option>,
                  <option key={`${a.id}|SendAs|${m.owner}`} value={senderValue(a.id, 'SendAs', m.owner)}>
                    {m.owner}
                  </option>,
                ]),
              ];
            })}
          </select>
        </label>
        {fields.senderMode === 'SendAs' && (
          <p id="send-as-hint" className="hint">{t('Without Send As permission, the server may deliver this on behalf of the owner instead.')}</p>
        )}
        <label>
          {t('To')}
          <input value={fields.to} onChange={(e) => edit({ to: e.target.value })} aria-describedby="recipients-hint" />
        </label>
        <fieldset className="cc-bcc">
          <legend>{t('Cc / Bcc')}</legend>
          <label>
            {t('Cc')}
            <input value={fields.cc} onChange={(e) => edit({ cc: e.target.value })} aria-describedby="recipients-hint" />
          </label>
          <label>
            {t('Bcc')}
            <input value={fields.bcc} onChange={(e) => edit({ bcc: e.target.value })} aria-describedby="recipients-hint" />
          </label>
        </fieldset>
        <p id="recipients-hint" className="hint">{t('Separate email addresses with commas.')}</p>
        <label>
          {t('Subject')}
          <input value={fields.subject} onChange={(e) => edit({ subject: e.target.value })} />
        </label>
        <div className="editor-options">
          <label>
            {t('Priority')}
            <select value={fields.priority} onChange={(e) => edit({ priority: e.target.value as Importance })}>
              <option value="Normal">{t('Normal')}</option>
              <option value="High">{t('High')}</option>
              <option value="Low">{t('Low')}</option>
            </select>
          </label>
          <label>
            <input type="checkbox" checked={fields.readReceipt} onChange={(e) => edit({ readReceipt: e.target.checked })} />
            {t('Request read receipt')}
          </label>
          <label>
            <input type="checkbox" checked={fields.deliveryReceipt} onChange={(e) => edit({ deliveryReceipt: e.target.checked })} />
            {t('Request delivery receipt')}
          </label>
          <label className="send-later">
            <input type="checkbox" checked={sendLater} onChange={(e) => setSendLater(e.target.checked)} />
            {t('Send later')}
          </label>
          {sendLater && (
            <input type="datetime-local" aria-label={t('Date and time')} value={sendAt} onChange={(e) => setSendAt(e.target.value)} />
          )}
        </div>
        {draft && draft.attachments.length > 0 && (
          <ul className="draft-attachments" aria-label={t('Attachments')}>
            {draft.attachments.map((a) => (
              <li key={a.part_id}>
                <span>{a.filename}</span> · <span>{sizeText(a.size)}</span>
                <button type="button" aria-label={t('Remove {0}', a.filename)} disabled={busy} onClick={() => removeAttachment(a)}>
                  {t('Remove')}
                </button>
              </li>
            ))}
          </ul>
        )}
        <button
          type="button"
          className="format-switch"
          disabled={off}
          onClick={() => (formatted ? setAsked('plain') : toFormatted())}
        >
          {formatted ? t('Switch to plain text') : t('Format text')}
        </button>
        {formatted ? (
          <RichBody key={bodyKey} ref={body} initial={initialHtml} pictures={pictures} onEdit={touched} disabled={!draft} />
        ) : (
          <textarea ref={plainBody} aria-label={t('Write your message')} value={fields.text} onChange={(e) => edit({ text: e.target.value })} />
        )}
      </form>
      <p className="status-line" role="status">{status}</p>
      {drivePicker && account && (
        <DrivePanel mode="pick" accountId={account.id} busy={busy} onCancel={() => setDrivePicker(false)} onPick={(pick) => takeDriveFile(account.id, pick)} />
      )}
      {asked === 'discard' && (
        <ConfirmDialog
          title={t('Discard draft?')}
          body={draft?.id ? t('This draft will be removed from Drafts and deleted from the server when the account syncs. Any unsaved changes will also be lost.') : undefined}
          confirmLabel={t('Discard draft')}
          onCancel={() => setAsked(null)}
          onConfirm={() => {
            setAsked(null);
            void discard();
          }}
        />
      )}
      {asked === 'plain' && (
        <ConfirmDialog
          title={t('Switch to plain text')}
          body={t('Formatting will be removed. Text and attachments will be kept.')}
          confirmLabel={t('Switch to plain text')}
          onCancel={() => setAsked(null)}
          onConfirm={() => {
            setAsked(null);
            toPlain();
          }}
        />
      )}
      {asked === 'close' && (
        <ModalFrame role="alertdialog" labelledBy="close-title" onEscape={() => setAsked(null)}>
            <h2 id="close-title">{t('Save changes before closing?')}</h2>
            <div className="dialog-buttons">
              <button type="button" autoFocus onClick={() => setAsked(null)}>{t('Keep editing')}</button>
              <button
                type="button"
                onClick={() => {
                  setAsked(null);
                  void close();
                }}
              >
                {t('Discard changes')}
              </button>
              <button
                type="button"
                onClick={() => {
                  setAsked(null);
                  void runExclusive(async () => {
                    await save();
                    await close();
                  });
                }}
              >
                {t('Save and close')}
              </button>
            </div>
        </ModalFrame>
      )}
      {asked === 'signature' && (
        <ModalFrame labelledBy="signature-title" onEscape={() => setAsked(null)}>
            <h2 id="signature-title">{t('Signature')}</h2>
            <textarea aria-label={t('Signature')} autoFocus value={signatureDraft} onChange={(e) => setSignatureDraft(e.target.value)} />
            <div className="dialog-buttons">
              <button type="button" onClick={() => setAsked(null)}>{t('Cancel')}</button>
              <button
                type="button"
                onClick={() => {
                  const text = signatureDraft;
                  saveSettings({ 'mail.signature_text': text }).then(
                    () => {
                      setSignature(text);
                      setAsked(null);
                      setNote(t('Saved locally and available in other compose windows.'));
                    },
                    (e) => setError(failureText(e)),
                  );
                }}
              >
                {t('Save')}
              </button>
              <button
                type="button"
                onClick={() => {
                  const text = signatureDraft;
                  saveSettings({ 'mail.signature_text': text }).then(
                    () => {
                      setSignature(text);
                      setAsked(null);
                      insertSignature(text);
                    },
                    (e) => setError(failureText(e)),
                  );
                }}
              >
                {t('Save and insert')}
              </button>
            </div>
        </ModalFrame>
      )}
    </div>
  );
}
