// The message editor window: fields, formatted or plain body, attachments, pictures, signature, saving,
// sending and the guarded close. Its state is editor_state.ts, what it does use_editor.ts (with the
// opening, the window's own work and the writing help in hooks of their own); this file draws, with the
// toolbar, the form and the dialogs drawing themselves.
import { useRef } from 'react';
import { inShell } from '../bridge';
import { msg, t } from '../i18n';
import { ConfirmDialog, ErrorBanner, OutsideShell, openSettingsWindow, useLanguage } from '../app/common';
import { aiSettingsCanMend } from '../app/assistant';
import { PopupMenu } from '../app/menu';
import type { RichBodyHandle } from './RichBody';
import { DrivePanel } from '../drive/DrivePanel';
import { InstructionDialog, RewriteDialog, SuggestionDialog } from './WritingTools';
import { CloseDialog, SignatureDialog } from './EditorDialogs';
import { EditorForm } from './EditorForm';
import { EditorToolbar } from './EditorToolbar';
import { useEditor, type EditorProps } from './use_editor';
import { behaviourOf } from '../accounts/behaviour';
import './editor.css';

type EditorWindow = ReturnType<typeof useEditor>;

export function Editor(props: EditorProps) {
  useLanguage();
  const body = useRef<RichBodyHandle>(null);
  const plainBody = useRef<HTMLTextAreaElement>(null);
  const toField = useRef<HTMLInputElement>(null);
  const editor = useEditor(props, { body, plainBody, toField });
  const { state, dispatch, account, writing } = editor;
  if (!inShell()) return <OutsideShell text={msg('Open the desktop app to compose a message.')} />;
  const { draft, busy, error } = state;
  const off = busy || !draft;
  return (
    <main className="editor-window" aria-label={t('Compose message')}>
      <EditorToolbar
        off={off}
        drive={behaviourOf(account)?.has_drive === true}
        onSend={() => void editor.send()}
        onAttach={() => void editor.attach()}
        onDrive={() => dispatch({ type: 'drivePicker', open: true })}
        onPicture={editor.insertPicture}
        onSignatureMenu={(at) => dispatch({ type: 'signatureMenu', at })}
        onSave={() => void editor.runExclusive(async () => void (await editor.save()), t('Saving…'))}
        onDiscard={() => dispatch({ type: 'asked', question: 'discard' })}
        onAiMenu={(at) => {
          writing.selectedText.current = writing.captureSelection();
          dispatch({ type: 'aiMenu', at });
        }}
      />
      <EditorMenus props={props} editor={editor} />
      <ErrorBanner text={error} onDismiss={() => dispatch({ type: 'errorDismissed' })}>
        {aiSettingsCanMend(error) && (
          <button type="button" onClick={() => void openSettingsWindow('ai').catch((e: Error) => dispatch({ type: 'failed', error: e.message }))}>
            {t('AI-instellingen openen')}
          </button>
        )}
      </ErrorBanner>
      <EditorForm
        draft={draft}
        accounts={state.accounts}
        folders={state.folders}
        fields={state.fields}
        edit={editor.touched}
        busy={busy}
        off={off}
        sendLater={state.sendLater}
        onSendLater={editor.sendLater}
        sendAt={state.sendAt}
        onSendAt={(value) => dispatch({ type: 'sendAt', value })}
        formatted={state.formatted}
        onFormatSwitch={() => (state.formatted ? dispatch({ type: 'asked', question: 'plain' }) : editor.toFormatted())}
        bodyKey={state.bodyKey}
        body={body}
        initialHtml={state.initialHtml}
        pictures={state.pictures}
        onBodyEdit={() => editor.touched()}
        plainBody={plainBody}
        toField={toField}
        onRemoveAttachment={editor.removeAttachment}
      />
      <p className="status-line" role="status">
        {state.activity ??
          state.note ??
          (!draft && !error ? t('Opening draft…') : state.dirty ? t('Unsaved changes') : draft?.id ? t('Saved in Drafts') : t('Not saved yet'))}
      </p>
      {state.drivePicker && account && (
        <DrivePanel
          mode="pick"
          accountId={account.id}
          busy={busy}
          onCancel={() => dispatch({ type: 'drivePicker', open: false })}
          onPick={(pick) => editor.takeDriveFile(account.id, pick)}
        />
      )}
      <EditorQuestions editor={editor} />
    </main>
  );
}

/** The writing help's menu and dialogs, and the signature menu. */
function EditorMenus(props: { props: EditorProps; editor: EditorWindow }) {
  const { kind, source } = props.props;
  const { state, dispatch, writing, insertSignature, accountSignature } = props.editor;
  const { signature } = state;
  return (
    <>
      {state.aiMenu && (
        <PopupMenu
          label={t('AI writing tools')}
          x={state.aiMenu.x}
          y={state.aiMenu.y}
          onClose={() => dispatch({ type: 'aiMenu', at: null })}
          items={[
            { label: t('Suggested reply'), disabled: !source || (kind !== 'Reply' && kind !== 'ReplyAll'), run: () => writing.askWriting('suggested_reply') },
            { label: t('Expand notes into email'), run: () => writing.askWriting('expand_notes') },
            { label: t('Suggest subject'), run: () => writing.askWriting('suggest_subject') },
            { label: t('Write with AI'), run: () => dispatch({ type: 'aiDialog', dialog: 'instruction' }) },
            {
              label: t('Rewrite selected text'),
              run: () =>
                writing.selectedText.current
                  ? dispatch({ type: 'aiDialog', dialog: 'rewrite' })
                  : dispatch({ type: 'failed', error: t('Select text in the message body first.') }),
            },
          ]}
        />
      )}
      {state.aiDialog === 'instruction' && (
        <InstructionDialog
          length={state.writingLength}
          onClose={() => dispatch({ type: 'aiDialog', dialog: null })}
          onAsk={(instruction, length) => {
            dispatch({ type: 'aiDialog', dialog: null });
            if (!writing.planMessage(instruction)) writing.askWriting('instruction', instruction, length);
          }}
        />
      )}
      {state.aiDialog === 'rewrite' && (
        <RewriteDialog
          onClose={() => dispatch({ type: 'aiDialog', dialog: null })}
          onAsk={(preset) => {
            dispatch({ type: 'aiDialog', dialog: null });
            writing.askRewrite(preset);
          }}
        />
      )}
      {state.suggestion && <SuggestionDialog suggestion={state.suggestion} onUse={writing.applySuggestion} onClose={() => writing.setSuggestion(null)} />}
      {state.signatureMenu && (
        <PopupMenu
          label={t('Signature')}
          x={state.signatureMenu.x}
          y={state.signatureMenu.y}
          onClose={() => dispatch({ type: 'signatureMenu', at: null })}
          items={[
            { label: t('Insert signature'), disabled: !signature, run: () => insertSignature(signature) },
            { label: t('Insert account signature'), disabled: !accountSignature, run: () => insertSignature(accountSignature) },
            {
              label: t('Signature'),
              run: () => {
                dispatch({ type: 'signatureEdited', text: signature });
                dispatch({ type: 'asked', question: 'signature' });
              },
            },
          ]}
        />
      )}
    </>
  );
}

/** The questions over the editor: discard the draft, switch to plain text, close with changes, the signature. */
function EditorQuestions(props: { editor: EditorWindow }) {
  const { editor } = props;
  const { state, dispatch } = editor;
  const { draft, asked } = state;
  const answered = () => dispatch({ type: 'asked', question: null });
  return (
    <>
      {asked === 'discard' && (
        <ConfirmDialog
          title={t('Discard draft?')}
          body={
            draft?.id
              ? t('This draft will be removed from Drafts and deleted from the server when the account syncs. Any unsaved changes will also be lost.')
              : t('This message has not been saved. Its contents will be lost.')
          }
          confirmLabel={t('Discard draft')}
          cancelLabel={t('Keep draft')}
          onCancel={answered}
          onConfirm={() => {
            answered();
            void editor.discard();
          }}
        />
      )}
      {asked === 'plain' && (
        <ConfirmDialog
          title={t('Convert to plain text?')}
          body={t('Formatting will be removed. Text and attachments will be kept.')}
          confirmLabel={t('Convert to plain text')}
          cancelLabel={t('Keep formatting')}
          onCancel={answered}
          onConfirm={() => {
            answered();
            editor.toPlain();
          }}
        />
      )}
      {asked === 'close' && (
        <CloseDialog
          onKeep={answered}
          onDiscard={() => {
            answered();
            void editor.close();
          }}
          onSaveAndClose={() => {
            answered();
            void editor.runExclusive(async () => {
              await editor.save();
              await editor.close();
            });
          }}
        />
      )}
      {asked === 'signature' && (
        <SignatureDialog
          value={state.signatureDraft}
          onChange={(text) => dispatch({ type: 'signatureEdited', text })}
          onCancel={answered}
          onSave={() => editor.saveSignature(false)}
          onSaveAndInsert={() => editor.saveSignature(true)}
        />
      )}
    </>
  );
}
