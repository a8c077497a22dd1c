// The message editor window: fields, formatted or plain body, attachments, pictures, signature,
// saving, sending and the guarded close. The toolbar, the form and the dialogs draw themselves; the
// hooks keep the opened draft, the settings, the one running draft action and the window's own work.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Draft, DraftAttachment } from '../bindings';
import { backend, closeWindow, inShell, pickFiles } from '../bridge';
import { failureText, msg, t } from '../i18n';
import { saveSettings } from '../settings';
import { ConfirmDialog, ErrorBanner, OutsideShell, openSettingsWindow, useLanguage } from '../app/common';
import { aiSettingsCanMend } from '../app/assistant';
import { PopupMenu } from '../app/menu';
import type { ComposeKindParam } from '../query';
import type { RichBodyHandle } from './RichBody';
import { escapeHtml, htmlToText, textToHtml } from './sanitize';
import { DrivePanel, type DrivePick } from '../drive/DrivePanel';
import { InstructionDialog, RewriteDialog, SuggestionDialog } from './WritingTools';
import { appendSignature, checkSendLater, firstSendLaterTime, identityFor, parseRecipients, type Fields } from './draft_fields';
import { CloseDialog, SignatureDialog } from './EditorDialogs';
import { EditorForm } from './EditorForm';
import { EditorToolbar } from './EditorToolbar';
import { useEditorSettings, useExclusive, useOpenedDraft } from './use_editor_state';
import { useEditorWindow } from './use_editor_window';
import { useWritingHelp } from './use_writing_help';
import { newCopyKey, useUnsavedCopy } from './unsaved';

const PICTURE_TYPES = ['png', 'jpg', 'jpeg', 'gif', 'webp'];

type Asked = 'discard' | 'close' | 'plain' | 'signature' | null;

export function Editor(props: {
  kind: ComposeKindParam;
  source: string | null;
  to: string | null;
  account: string | null;
  /** The key of a kept copy to take up instead of opening a new draft. */
  restore?: string | null;
  now?: () => Date;
}) {
  useLanguage();
  const [error, setError] = useState<string | null>(null);
  const { signature, setSignature, writingLen } = useEditorSettings(setError);
  const opened = useOpenedDraft(props, setError);
  const {
    draft,
    setDraft,
    accounts,
    folders,
    fields,
    setFields,
    formatted,
    setFormatted,
    initialHtml,
    setInitialHtml,
    pictures,
    setPictures,
    restored,
    openingTail,
  } = opened;
  const [signatureDraft, setSignatureDraft] = useState('');
  const [dirty, setDirty] = useState(false);
  const { busy, busyRef, activity, runExclusive } = useExclusive(setError);
  const [drivePicker, setDrivePicker] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [sendLater, setSendLater] = useState(false);
  const [sendAt, setSendAt] = useState('');
  const [asked, setAsked] = useState<Asked>(null);
  const [signatureMenu, setSignatureMenu] = useState<{ x: number; y: number } | null>(null);
  const [aiMenu, setAiMenu] = useState<{ x: number; y: number } | null>(null);
  const [aiDialog, setAiDialog] = useState<'instruction' | 'rewrite' | null>(null);
  const [bodyKey, setBodyKey] = useState(0);
  const plainBody = useRef<HTMLTextAreaElement>(null);
  const editGeneration = useRef(0);
  const closing = useRef(false);
  const body = useRef<RichBodyHandle>(null);
  const toField = useRef<HTMLInputElement>(null);
  const focusedOnce = useRef(false);
  const copyKey = useRef(props.restore ?? newCopyKey()).current;

  // Once the draft is open, the caret goes where writing starts: the recipients of a message without
  // any, else the body's first line (above the quote and the signature of a reply). The fields are there
  // before the draft answers: whoever has begun typing into one meanwhile keeps the caret where it is.
  useEffect(() => {
    if (!draft || focusedOnce.current) return;
    focusedOnce.current = true;
    const active = document.activeElement;
    if (active && active !== document.body && active !== document.documentElement) return;
    if (!fields.to.trim()) toField.current?.focus();
    else if (formatted) body.current?.focusStart();
    else {
      plainBody.current?.focus();
      plainBody.current?.setSelectionRange(0, 0);
    }
  }, [draft, fields.to, formatted]);

  // The signature follows the chosen sender: the one of the sender before is replaced where it still
  // stands unchanged in the body.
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
      body.current?.replaceParagraph(oldSignature, newSignature);
    } else {
      setFields((f) => {
        const at = f.text.lastIndexOf(oldSignature);
        return at < 0 ? f : { ...f, text: f.text.slice(0, at) + newSignature + f.text.slice(at + oldSignature.length) };
      });
    }
    // Only a change of sender swaps the signature.
  }, [fields.accountId]);

  /** The draft as the fields make it now, as "compose.save" takes it. */
  const currentDraft = (base: Draft): Draft => {
    const account = accounts.find((a) => a.id === fields.accountId);
    const html = formatted ? (body.current?.html() ?? '') : null;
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
  };

  // What is typed is kept on this computer a moment after each change, until it is saved.
  const keeper = useUnsavedCopy(
    copyKey,
    () => (draft ? { version: 1, key: copyKey, kind: props.kind, source: props.source, fields, formatted, draft: currentDraft(draft) } : null),
    (e) => setError(failureText(e)),
  );

  // A message taken up from a kept copy is unsaved, and is kept at once under this run of the program.
  useEffect(() => {
    if (!restored) return;
    setDirty(true);
    void keeper.flush();
  }, [restored]);

  const touched = useCallback(() => {
    editGeneration.current += 1;
    setDirty(true);
    setNote(null);
    keeper.changed();
  }, [keeper.changed]);

  const edit = (patch: Partial<Fields>) => {
    setFields((f) => ({ ...f, ...patch }));
    touched();
  };

  const save = useCallback(async (): Promise<Draft | null> => {
    if (!draft) return null;
    const generation = editGeneration.current;
    let saved: Draft;
    try {
      saved = await backend.composeSave({ draft: currentDraft(draft) });
    } catch (e) {
      // What the server could not take stays on this computer, and the editor says so.
      if (await keeper.flush()) throw new Error(t('Saved on this computer: {0}', failureText(e)));
      throw e;
    }
    // Edits made while the save ran stay in the fields and stay unsaved (and in the kept copy).
    setDraft((d) => (d ? { ...d, id: saved.id, revision: saved.revision, attachments: saved.attachments } : saved));
    if (generation === editGeneration.current) {
      setDirty(false);
      await keeper.forget();
    }
    return saved;
  }, [draft, fields, accounts, formatted, keeper]);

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
      await keeper.forget();
      await markSource();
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

  const writing = useWritingHelp({
    props,
    fields,
    edit,
    touched,
    formatted,
    body,
    plainBody,
    editGeneration,
    writingLen,
    runExclusive,
    setError,
    setInitialHtml,
    setBodyKey,
    keptBelow: [
      openingTail,
      identityFor(
        accounts.find((a) => a.id === fields.accountId),
        draft,
      )?.signature_text ?? '',
    ],
  });
  const { suggestion, setSuggestion, askWriting, planMessage, captureSelection, selectedText, askRewrite, applySuggestion } = writing;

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
      await keeper.forget();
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

  useEditorWindow({ busy, dirty, save, send, attach, runExclusive, close }, busyRef, closing, { error: setError, askClose: () => setAsked('close') });

  if (!inShell()) return <OutsideShell text={msg('Open the desktop app to compose a message.')} />;

  const account = accounts.find((a) => a.id === fields.accountId);
  const accountSignature = identityFor(account, draft)?.signature_text ?? '';
  const status = activity ?? note ?? (dirty ? t('Unsaved changes') : draft?.id ? t('Saved in Drafts') : t('Not saved yet'));
  const off = busy || !draft;
  return (
    <div className="editor-window">
      <EditorToolbar
        off={off}
        drive={account?.behaviour.has_drive === true}
        onSend={() => void send()}
        onAttach={() => void attach()}
        onDrive={() => setDrivePicker(true)}
        onPicture={insertPicture}
        onSignatureMenu={setSignatureMenu}
        onSave={() => void runExclusive(async () => void (await save()))}
        onDiscard={() => setAsked('discard')}
        onAiMenu={(at) => {
          selectedText.current = captureSelection();
          setAiMenu(at);
        }}
      />
      {aiMenu && (
        <PopupMenu
          label={t('AI writing tools')}
          x={aiMenu.x}
          y={aiMenu.y}
          onClose={() => setAiMenu(null)}
          items={[
            {
              label: t('Suggested reply'),
              disabled: !props.source || (props.kind !== 'Reply' && props.kind !== 'ReplyAll'),
              run: () => askWriting('suggested_reply'),
            },
            { label: t('Expand notes into email'), run: () => askWriting('expand_notes') },
            { label: t('Suggest subject'), run: () => askWriting('suggest_subject') },
            { label: t('Write with AI'), run: () => setAiDialog('instruction') },
            {
              label: t('Rewrite selected text'),
              run: () => (selectedText.current ? setAiDialog('rewrite') : setError(t('Select text in the message body first.'))),
            },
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
      <ErrorBanner text={error} onDismiss={() => setError(null)}>
        {aiSettingsCanMend(error) && (
          <button type="button" onClick={() => void openSettingsWindow('ai').catch((e: Error) => setError(e.message))}>
            {t('AI-instellingen openen')}
          </button>
        )}
      </ErrorBanner>
      <EditorForm
        draft={draft}
        accounts={accounts}
        folders={folders}
        fields={fields}
        edit={edit}
        busy={busy}
        off={off}
        sendLater={sendLater}
        onSendLater={(on) => {
          setSendLater(on);
          // The time fields start filled with a real value, not an empty field that looks filled.
          if (on && !sendAt) setSendAt(firstSendLaterTime(props.now ? props.now() : new Date()));
        }}
        sendAt={sendAt}
        onSendAt={setSendAt}
        formatted={formatted}
        onFormatSwitch={() => (formatted ? setAsked('plain') : toFormatted())}
        bodyKey={bodyKey}
        body={body}
        initialHtml={initialHtml}
        pictures={pictures}
        onBodyEdit={touched}
        plainBody={plainBody}
        toField={toField}
        onRemoveAttachment={removeAttachment}
      />
      <p className="status-line" role="status">
        {status}
      </p>
      {drivePicker && account && (
        <DrivePanel mode="pick" accountId={account.id} busy={busy} onCancel={() => setDrivePicker(false)} onPick={(pick) => takeDriveFile(account.id, pick)} />
      )}
      {asked === 'discard' && (
        <ConfirmDialog
          title={t('Discard draft?')}
          body={
            draft?.id
              ? t('This draft will be removed from Drafts and deleted from the server when the account syncs. Any unsaved changes will also be lost.')
              : undefined
          }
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
        <CloseDialog
          onKeep={() => setAsked(null)}
          onDiscard={() => {
            setAsked(null);
            void keeper.forget().then(close);
          }}
          onSaveAndClose={() => {
            setAsked(null);
            void runExclusive(async () => {
              await save();
              await close();
            });
          }}
        />
      )}
      {asked === 'signature' && (
        <SignatureDialog
          value={signatureDraft}
          onChange={setSignatureDraft}
          onCancel={() => setAsked(null)}
          onSave={() => {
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
          onSaveAndInsert={() => {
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
        />
      )}
    </div>
  );
}
