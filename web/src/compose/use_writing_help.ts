// The editor's writing help: suggested replies, notes expanded into a message, subject suggestions,
// a whole new message written from an instruction, and rewrites of the selected text. Each answer is
// shown for review and used only while the draft is still as it was when it was asked for.
import { useRef, useState, type Dispatch, type RefObject, type SetStateAction } from 'react';
import { backend } from '../bridge';
import { t } from '../i18n';
import { readPlan, recipientOf } from '../app/assistant';
import type { ComposeKindParam } from '../query';
import { parseRecipients, type Fields } from './draft_fields';
import type { RichBodyHandle } from './RichBody';
import { htmlToText, textToHtml } from './sanitize';
import { EXISTING_TEXT_LIMIT, staleText, suggestionText, writingLanguage, type RewritePreset, type Suggestion, type WritingMode } from './WritingTools';

export function useWritingHelp(ctx: {
  props: { kind: ComposeKindParam; source: string | null };
  fields: Fields;
  edit: (patch: Partial<Fields>) => void;
  touched: () => void;
  formatted: boolean;
  body: RefObject<RichBodyHandle | null>;
  plainBody: RefObject<HTMLTextAreaElement | null>;
  /** Counts the edits: an answer to an older draft is not used. */
  editGeneration: RefObject<number>;
  writingLen: number;
  runExclusive: (action: () => Promise<void>, label?: string | null) => Promise<void>;
  setError: (text: string) => void;
  /** Replaces the formatted body with new text (a new key starts the body again). */
  setInitialHtml: (html: string) => void;
  setBodyKey: Dispatch<SetStateAction<number>>;
  /** What stands below the message and stays when a written draft is used: the text the draft opened with there, the sender's signature. */
  keptBelow: string[];
}) {
  const { props, fields, edit, touched, formatted, body, plainBody, editGeneration, writingLen, runExclusive, setError, setInitialHtml, setBodyKey } = ctx;
  const [suggestion, setSuggestion] = useState<Suggestion | null>(null);
  /** The selected text a rewrite replaces: a range of the plain body or of the formatted one. */
  const chosen = useRef<{ plain: { start: number; end: number } } | { rich: Range } | null>(null);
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
    const generation = editGeneration.current;
    const subject = fields.subject;
    void runExclusive(
      async () => {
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
        const suggested = suggestionText(answer);
        if (suggested === null) throw new Error(t('The operation could not be completed. Please try again.'));
        setSuggestion(
          mode === 'suggest_subject'
            ? { target: 'subject', original: subject, text: suggested, generation }
            : { target: 'body', original: text, text: suggested, generation },
        );
      },
      mode === 'suggested_reply' ? t('Writing a suggested reply') : t('Working…'),
    );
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
      const suggested = suggestionText(answer);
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
      // The written draft takes the place of the message above what stands below it (the signature, a
      // reply's quote), which stays as it is.
      const below = ctx.keptBelow.filter((text) => text.trim());
      if (formatted) {
        const html = textToHtml(s.text);
        if (!below.some((tail) => body.current?.replaceAbove(html, tail))) {
          setInitialHtml(html);
          setBodyKey((k) => k + 1);
        }
        touched();
      } else {
        const text = fields.text.trimEnd();
        const tail = below.map((b) => b.trim()).find((b) => text.endsWith(b));
        edit({ text: tail ? `${s.text}\n\n${tail}` : s.text });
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

  return { suggestion, setSuggestion, askWriting, planMessage, captureSelection, selectedText, askRewrite, applySuggestion };
}
