// What the message editor does: opens the draft and reads its settings, keeps what is typed on this
// computer until it is saved, saves, sends, attaches files, drive files and pictures, keeps the signature,
// and closes or discards the draft; with the window's own work (autosave, the guarded close, dropped
// files, keys) and the writing help. Everything it learns goes to the editor's state as an event.
import { useCallback, useEffect, useReducer, useRef, type RefObject } from 'react';
import type { Draft, DraftAttachment } from '../bindings';
import { CommandError, backend, closeWindow, pickFiles } from '../bridge';
import { failureText, msg, t } from '../i18n';
import type { ComposeKindParam } from '../query';
import { saveSettings } from '../settings';
import type { DrivePick } from '../drive/DrivePanel';
import type { RichBodyHandle } from './RichBody';
import { escapeHtml, htmlToText, textToHtml } from './sanitize';
import { appendSignature, checkSendLater, firstSendLaterTime, identityFor, parseRecipients, type Fields } from './draft_fields';
import { initialEditor, reduceEditor, type EditorEvent, type EditorState } from './editor_state';
import { useEditorSettings, useExclusive, useOpenedDraft } from './use_editor_opening';
import { useEditorWindow } from './use_editor_window';
import { useWritingHelp } from './use_writing_help';
import { announceDraft } from './editor_windows';

const PICTURE_TYPES = ['png', 'jpg', 'jpeg', 'gif', 'webp'];

export interface EditorProps {
  kind: ComposeKindParam;
  source: string | null;
  to: string | null;
  account: string | null;
  now?: () => Date;
}

/** The parts of the window the editor reaches into: the body (formatted or plain) and the "To" field. */
export interface EditorRefs {
  body: RefObject<RichBodyHandle | null>;
  plainBody: RefObject<HTMLTextAreaElement | null>;
  toField: RefObject<HTMLInputElement | null>;
}

/** What the store answers for a draft that is no longer there to save or discard: sent (or queued to be),
 * or thrown away, from another editor or before a restart. */
const GONE_DRAFT = ['Message is not a managed draft', 'Draft is not editable', 'Draft is queued for sending or discard and cannot be edited'];

function draftGone(e: unknown): boolean {
  if (!(e instanceof CommandError)) return false;
  return e.code === 'NotFound' || (e.code === 'Conflict' && GONE_DRAFT.includes(e.message));
}

/** The draft as the fields make it now, as "compose.save" takes it. */
function currentDraft(s: EditorState, base: Draft, body: RichBodyHandle | null): Draft {
  const { fields } = s;
  const account = s.accounts.find((a) => a.id === fields.accountId);
  const html = s.formatted ? (body?.html() ?? '') : null;
  const identity = identityFor(account, base)?.email ?? base.identity_email;
  const delegated = fields.senderMode !== 'Own' && fields.delegatedOwner !== null;
  return {
    ...base,
    options: {
      ...base.options,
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
  };
}

/**
 * Once the draft is open, the caret goes where writing starts: the recipients of a message without any,
 * else the body's first line (above the quote and the signature of a reply). The fields are there before
 * the draft answers: whoever has begun typing into one meanwhile keeps the caret where it is. And the
 * signature follows the chosen sender: the one of the sender before is replaced where it still stands
 * unchanged in the body.
 */
function useCaretAndSignature(s: EditorState, refs: EditorRefs, dispatch: (e: EditorEvent) => void) {
  const { draft, fields, formatted, accounts } = s;
  const focusedOnce = useRef(false);
  useEffect(() => {
    if (!draft || focusedOnce.current) return;
    focusedOnce.current = true;
    const active = document.activeElement;
    if (active && active !== document.body && active !== document.documentElement) return;
    if (!fields.to.trim()) refs.toField.current?.focus();
    else if (formatted) refs.body.current?.focusStart();
    else {
      refs.plainBody.current?.focus();
      refs.plainBody.current?.setSelectionRange(0, 0);
    }
  }, [draft, fields.to, formatted]);

  const previousAccount = useRef<string | null>(null);
  useEffect(() => {
    const before = previousAccount.current;
    previousAccount.current = fields.accountId || null;
    if (!draft || !before || !fields.accountId || before === fields.accountId) return;
    const oldSignature =
      identityFor(
        accounts.find((a) => a.id === before),
        draft,
      )?.signature_text ?? '';
    const newSignature =
      identityFor(
        accounts.find((a) => a.id === fields.accountId),
        draft,
      )?.signature_text ?? '';
    if (!oldSignature.trim() || oldSignature === newSignature) return;
    if (formatted) {
      refs.body.current?.replaceParagraph(oldSignature, newSignature);
    } else {
      dispatch({
        type: 'fieldsSet',
        fields: (f) => {
          const at = f.text.lastIndexOf(oldSignature);
          return at < 0 ? f : { ...f, text: f.text.slice(0, at) + newSignature + f.text.slice(at + oldSignature.length) };
        },
      });
    }
    // Only a change of sender swaps the signature.
  }, [fields.accountId]);
}

/** Saving, sending, discarding and closing. */
function useDraftActions(
  props: EditorProps,
  s: EditorState,
  refs: EditorRefs,
  ctx: {
    dispatch: (e: EditorEvent) => void;
    editGeneration: RefObject<number>;
    closing: RefObject<boolean>;
    runExclusive: (action: () => Promise<void>, label?: string | null) => Promise<void>;
  },
) {
  const { dispatch, editGeneration, closing, runExclusive } = ctx;
  const { draft } = s;

  /** Saves; `replaced` when the stored draft had gone (sent or thrown away elsewhere) and what this editor
   * holds became a new draft of its own. */
  const saveDraft = useCallback(async (): Promise<{ saved: Draft; replaced: boolean } | null> => {
    // Cmd/Ctrl S or Enter, or files dropped, before the draft is there: nothing to save yet.
    if (!draft) throw new Error(msg('The draft has not loaded yet.'));
    const generation = editGeneration.current;
    const current = currentDraft(s, draft, refs.body.current);
    let saved: Draft;
    let replaced = false;
    try {
      saved = await backend.composeSave({ draft: current });
    } catch (e) {
      if (!current.id || !draftGone(e)) throw e;
      // A draft removed elsewhere can never be saved again: without a new draft what was written is lost.
      saved = await backend.composeSave({ draft: { ...current, id: null, revision: null } });
      replaced = true;
    }
    // Edits made while the save ran stay in the fields and stay unsaved.
    const clean = generation === editGeneration.current;
    dispatch({ type: 'saved', saved, clean });
    if (replaced)
      dispatch({
        type: 'note',
        text: t('This message was already sent or removed. What you wrote is now saved as a new draft: send it again only if you mean to.'),
      });
    return { saved, replaced };
  }, [draft, s.fields, s.accounts, s.formatted]);

  const save = useCallback(async (): Promise<Draft | null> => (await saveDraft())?.saved ?? null, [saveDraft]);

  // The message answered or forwarded shows it (and carries "\\Answered" or "$Forwarded" on the server)
  // once the answer is on its way. The answer is sent either way: a failure here is not the send's.
  const markSource = async () => {
    const answered = props.kind === 'Reply' || props.kind === 'ReplyAll';
    if (!props.source || (!answered && props.kind !== 'Forward')) return;
    const patch = { seen: null, flagged: null, answered: answered ? true : null, forwarded: answered ? null : true, draft: null, deleted: null, junk: null };
    await backend.messagesSetFlags({ ids: [props.source], patch }).catch(() => undefined);
  };

  const send = () =>
    runExclusive(async () => {
      let at: string | null = null;
      if (s.sendLater) {
        const checked = checkSendLater(s.sendAt, props.now ? props.now() : new Date());
        if ('error' in checked) {
          dispatch({ type: 'failed', error: t(checked.error) });
          return;
        }
        at = checked.at;
      }
      const result = await saveDraft();
      // A message sent before from another editor is not sent again unasked: the new draft waits.
      const draftId = result?.saved.id;
      if (!result || !draftId || result.replaced) return;
      await backend.composeSend({ draftId, options: { send_at: at } });
      await markSource();
      closing.current = true;
      try {
        await closeWindow();
      } catch {
        closing.current = false;
        const note = at
          ? t('Scheduled in Outbox. Keep Quillpost running to send at the chosen time.')
          : t('Queued in Outbox. Quillpost will send when the account is connected.');
        dispatch({ type: 'note', text: note });
      }
    });

  const close = async () => {
    closing.current = true;
    try {
      await closeWindow();
    } catch (e) {
      closing.current = false;
      dispatch({ type: 'failed', error: failureText(e) });
    }
  };

  const discard = () =>
    runExclusive(async () => {
      // A draft sent or thrown away elsewhere leaves nothing on the server to discard.
      if (draft?.id) {
        await backend.composeDiscard({ draftId: draft.id, expectedRevision: draft.revision ?? 0 }).catch((e: unknown) => {
          if (!draftGone(e)) throw e;
        });
      }
      await close();
    }, t('Discarding…'));

  return { save, send, close, discard };
}

/** Files, drive files and pictures: each saves the draft first and attaches to the saved draft. */
function useAttachments(
  s: EditorState,
  refs: EditorRefs,
  ctx: {
    dispatch: (e: EditorEvent) => void;
    save: () => Promise<Draft | null>;
    runExclusive: (action: () => Promise<void>, label?: string | null) => Promise<void>;
    touched: (patch?: Partial<Fields>) => void;
  },
) {
  const { dispatch, save, runExclusive, touched } = ctx;
  const take = (draft: Draft, note: string) => {
    dispatch({ type: 'attachmentsTaken', draft });
    dispatch({ type: 'errorDismissed' });
    dispatch({ type: 'note', text: note });
  };

  const attach = (paths?: string[]) =>
    runExclusive(async () => {
      const chosen = paths ?? (await pickFiles({ multiple: true, filterName: t('Attachments'), extensions: [] }));
      if (!chosen || !chosen.length) return;
      const saved = await save();
      if (!saved?.id) return;
      take(await backend.composeAttach({ draftId: saved.id, paths: chosen }), t('Attachments saved in Drafts'));
    }, t('Attaching…'));

  /** A drive file picked in the drive panel: a copy attached to the saved draft, or a share link in the text. */
  const takeDriveFile = (accountId: string, pick: DrivePick) => {
    dispatch({ type: 'drivePicker', open: false });
    if (pick.action === 'copy') {
      void runExclusive(async () => {
        const saved = await save();
        if (!saved?.id) return;
        take(await backend.driveAttachCopy({ account: accountId, node: pick.node, draft: saved.id }), t('Drive file attached to draft.'));
      }, t('Attaching…'));
      return;
    }
    void runExclusive(async () => {
      const link = await backend.driveCreateLink({ account: accountId, node: pick.node.id, days: pick.days });
      if (!/^https:\/\//i.test(link)) throw new Error(t('Could not insert the Drive link into this draft.'));
      if (s.formatted) {
        if (!refs.body.current) throw new Error(t('Could not insert the Drive link into this draft.'));
        refs.body.current.insert(`<a href="${escapeHtml(link)}">${escapeHtml(pick.node.name)}</a>`);
        touched();
      } else {
        touched({ text: s.fields.text ? `${s.fields.text.replace(/\s+$/, '')}\n${link}\n` : `${link}\n` });
      }
      dispatch({ type: 'errorDismissed' });
      dispatch({ type: 'note', text: t('Drive link added to draft.') });
    });
  };

  const insertPicture = () => {
    if (!s.formatted) {
      dispatch({ type: 'failed', error: t('Switch to formatted text before inserting a picture.') });
      return;
    }
    void runExclusive(async () => {
      const chosen = await pickFiles({ multiple: false, filterName: t('Picture'), extensions: PICTURE_TYPES });
      if (!chosen || !chosen.length) return;
      const before = new Set((s.draft?.attachments ?? []).map((a) => a.content_id).filter(Boolean));
      const saved = await save();
      if (!saved?.id) return;
      const result = await backend.composeAttachInline({ draftId: saved.id, path: chosen[0] });
      dispatch({ type: 'attachmentsTaken', draft: result });
      // The new inline part is the one whose content id the draft did not have before.
      const cid = result.attachments.map((a) => a.content_id).find((c): c is string => typeof c === 'string' && !before.has(c));
      try {
        if (!cid) throw new Error('no content id');
        const list = await backend.composeImages({ draftId: saved.id });
        const next = new Map(list.map((p) => [p.content_id, p.data_url]));
        if (!next.has(cid)) throw new Error('no picture');
        dispatch({ type: 'picturesRead', pictures: next });
        refs.body.current?.insert(`<img src="cid:${cid.replace(/[^A-Za-z0-9@._\-$]/g, '')}">`);
        dispatch({ type: 'note', text: t('Picture inserted, unsaved changes') });
      } catch {
        dispatch({ type: 'failed', error: t('The image is attached. Reopen the draft to insert it in the text.') });
      }
    }, t('Inserting picture…'));
  };

  return { attach, takeDriveFile, insertPicture };
}

export function useEditor(props: EditorProps, refs: EditorRefs) {
  const [state, dispatch] = useReducer(reduceEditor, undefined, initialEditor);
  useEditorSettings(dispatch);
  useOpenedDraft(props, dispatch);
  const { busyRef, runExclusive } = useExclusive(dispatch);
  const editGeneration = useRef(0);
  const closing = useRef(false);
  useCaretAndSignature(state, refs, dispatch);
  const fail = useCallback((e: unknown) => dispatch({ type: 'failed', error: failureText(e) }), []);

  // The main window learns which saved draft this editor holds, to bring it forward when the draft is opened again.
  const draftId = state.draft?.id ?? null;
  useEffect(() => {
    if (draftId) announceDraft(draftId);
  }, [draftId]);

  /** The user changed the message (`patch` of its fields, or the body or attachments). */
  const touched = useCallback((patch?: Partial<Fields>) => {
    editGeneration.current += 1;
    dispatch({ type: 'touched', patch });
  }, []);

  const actions = useDraftActions(props, state, refs, { dispatch, editGeneration, closing, runExclusive });
  const files = useAttachments(state, refs, { dispatch, save: actions.save, runExclusive, touched });
  const account = state.accounts.find((a) => a.id === state.fields.accountId);
  const writing = useWritingHelp({
    props,
    state,
    dispatch,
    touched,
    refs,
    editGeneration,
    runExclusive,
    keptBelow: [state.openingTail, identityFor(account, state.draft)?.signature_text ?? ''],
  });

  const insertSignature = (text: string) => {
    if (!text) return;
    if (state.formatted) refs.body.current?.insert(textToHtml(`\n${text}`));
    else touched({ text: appendSignature(state.fields.text, text) });
  };

  /** Keeps the reusable signature (`mail.signature_text`); then inserts it, or says where it is kept. */
  const saveSignature = (insert: boolean) => {
    const text = state.signatureDraft;
    saveSettings({ 'mail.signature_text': text }).then(() => {
      dispatch({ type: 'signatureSaved', text });
      if (insert) insertSignature(text);
      else dispatch({ type: 'note', text: t('Saved locally and available in other compose windows.') });
    }, fail);
  };

  const removeAttachment = (part: DraftAttachment) => {
    editGeneration.current += 1;
    dispatch({ type: 'attachmentRemoved', part });
  };

  const toFormatted = () => {
    editGeneration.current += 1;
    dispatch({ type: 'toFormatted', html: textToHtml(state.fields.text) });
  };

  const toPlain = () => {
    editGeneration.current += 1;
    dispatch({ type: 'toPlain', text: htmlToText(refs.body.current?.html() ?? '') });
  };

  const sendLater = (on: boolean) => dispatch({ type: 'sendLater', on, firstTime: firstSendLaterTime(props.now ? props.now() : new Date()) });

  useEditorWindow(
    { busy: state.busy, dirty: state.dirty, save: actions.save, send: actions.send, attach: files.attach, runExclusive, close: actions.close },
    busyRef,
    closing,
    {
      error: (text) => dispatch({ type: 'failed', error: text }),
      askClose: () => dispatch({ type: 'asked', question: 'close' }),
    },
  );

  return {
    state,
    dispatch,
    account,
    accountSignature: identityFor(account, state.draft)?.signature_text ?? '',
    runExclusive,
    touched,
    ...actions,
    ...files,
    writing,
    insertSignature,
    saveSignature,
    removeAttachment,
    toFormatted,
    toPlain,
    sendLater,
  };
}
