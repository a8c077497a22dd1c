// The editor's writing help: suggested replies, notes expanded into a message, subject suggestions,
// a whole new message written from an instruction, and rewrites of the selected text. Each answer is
// shown for review and used only while the draft is still as it was when it was asked for.
import { useRef, type RefObject } from 'react';
import { backend } from '../bridge';
import { msg, t } from '../i18n';
import { planView, recipientOf } from '../app/assistant_state';
import type { ComposeKindParam } from '../query';
import { parseRecipients, type Fields } from './draft_fields';
import type { EditorEvent, EditorState } from './editor_state';
import type { EditorRefs } from './use_editor';
import { htmlToText, textToHtml } from './sanitize';
import { existingText, staleText, suggestionText, writingLanguage, type RewritePreset, type Suggestion, type WritingMode } from './WritingTools';

/** Where a rewrite puts its text: a range of the plain body or of the formatted one. */
type ChosenText = { plain: { start: number; end: number } } | { rich: Range } | null;

/** Takes note of the selected text of the body (in `chosen`); null when nothing is selected there. */
function selectionOf(formatted: boolean, plain: HTMLTextAreaElement | null, text: string, chosen: { current: ChosenText }): string | null {
  chosen.current = null;
  if (!formatted) {
    if (!plain || plain.selectionStart === plain.selectionEnd) return null;
    chosen.current = { plain: { start: plain.selectionStart, end: plain.selectionEnd } };
    return text.slice(plain.selectionStart, plain.selectionEnd);
  }
  const selection = window.getSelection();
  const editor = document.querySelector('.message-editor');
  if (!selection || selection.rangeCount === 0 || selection.isCollapsed || !editor || !editor.contains(selection.anchorNode)) return null;
  chosen.current = { rich: selection.getRangeAt(0).cloneRange() };
  return selection.toString();
}

/** Puts a rewrite where the text it was asked for was selected, as the user's edit. */
function putInSelection(where: ChosenText, text: string, plainText: string, touched: (patch?: Partial<Fields>) => void) {
  if (where && 'plain' in where) {
    touched({ text: plainText.slice(0, where.plain.start) + text + plainText.slice(where.plain.end) });
  } else if (where && 'rich' in where) {
    where.rich.deleteContents();
    where.rich.insertNode(document.createTextNode(text));
    touched();
  }
}

/** What the status line says while the writing help works on a request of each kind. */
const WORKING: Record<WritingMode, string> = {
  suggested_reply: msg('Writing a suggested reply'),
  expand_notes: msg('Expanding your points'),
  suggest_subject: msg('Suggesting a subject'),
  instruction: msg('AI is writing…'),
};

export function useWritingHelp(ctx: {
  props: { kind: ComposeKindParam; source: string | null };
  state: EditorState;
  dispatch: (e: EditorEvent) => void;
  /** The user's change of the message (`patch` of its fields, or the body). */
  touched: (patch?: Partial<Fields>) => void;
  refs: EditorRefs;
  /** Counts the edits: an answer to an older draft is not used. */
  editGeneration: RefObject<number>;
  runExclusive: (action: () => Promise<void>, label?: string | null) => Promise<void>;
  /** What stands below the message and stays when a written draft is used: the text the draft opened with there, the sender's signature. */
  keptBelow: string[];
}) {
  const { props, state, dispatch, touched, refs, editGeneration, runExclusive } = ctx;
  const { fields, formatted, writingLength: writingLen } = state;
  const { body, plainBody } = refs;
  const edit = (patch: Partial<Fields>) => touched(patch);
  const setError = (error: string) => dispatch({ type: 'failed', error });
  const setSuggestion = (suggestion: Suggestion | null) => dispatch({ type: 'suggested', suggestion });
  /** The selected text a rewrite replaces: a range of the plain body or of the formatted one. */
  const chosen = useRef<ChosenText>(null);
  /** Whether text written by the writing help was put into this message. */
  const aiWritten = useRef(false);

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
    const accountId = fields.accountId;
    if (!accountId) {
      setError(t('Choose a sending account first.'));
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
          account_id: accountId,
          subject,
          recipients: [...parseRecipients(fields.to), ...parseRecipients(fields.cc)].map((a) => a.email),
          existing_text: existingText(text),
          language: writingLanguage(),
          desired_length: length,
        },
      });
      const suggested = suggestionText(answer);
      if (suggested === null) throw new Error(t('The operation could not be completed. Please try again.'));
      setSuggestion(
        mode === 'suggest_subject'
          ? { target: 'subject', original: subject, text: suggested, generation }
          : { target: 'body', original: text, text: suggested, generation },
      );
    }, t(WORKING[mode]));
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
      const plan = planView(answer);
      const only = plan.actions.length === 1 ? plan.actions[0] : null;
      if (!only || only.kind !== 'compose_mail' || !only.body.trim()) throw new Error(t('Describe one email to write in this composer.'));
      const to = only.to.length ? only.to.join(', ') : recipientOf(only, undefined);
      setSuggestion({ target: 'body', original: text, text: only.body, generation, to: to ?? '' });
    }, t('AI is writing…'));
    return true;
  };

  /** Takes note of the selected text of the body; null when nothing is selected there. */
  const captureSelection = (): string | null => selectionOf(formatted, plainBody.current, fields.text, chosen);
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
      const suggested = suggestionText(answer);
      if (suggested === null) throw new Error(t('The operation could not be completed. Please try again.'));
      setSuggestion({ target: 'selection', original: selection, text: suggested, generation });
    }, t('Rewriting selected text'));
  };

  /** Uses a suggestion, unless the draft changed since it was asked for. */
  const applySuggestion = () => {
    const s = state.suggestion;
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
      // The written draft takes the place of the message above what stands below it (the signature, a
      // reply's quote), which stays as it is.
      const below = ctx.keptBelow.filter((text) => text.trim());
      if (formatted) {
        const html = textToHtml(s.text);
        if (!below.some((tail) => body.current?.replaceAbove(html, tail))) dispatch({ type: 'bodyReplaced', html });
        touched();
      } else {
        const text = fields.text.trimEnd();
        const tail = below.map((b) => b.trim()).find((b) => text.endsWith(b));
        edit({ text: tail ? `${s.text}\n\n${tail}` : s.text });
      }
    } else {
      putInSelection(chosen.current, s.text, fields.text, touched);
    }
    if (s.target !== 'subject') dispatch({ type: 'note', text: t('AI suggestion inserted. Review and adjust the style before sending.') });
  };

  return { setSuggestion, askWriting, planMessage, captureSelection, selectedText, askRewrite, applySuggestion };
}
