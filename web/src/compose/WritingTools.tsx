// Local writing help in the editor: the requests it sends and the dialogs that show its suggestions.
import { useRef, useState } from 'react';
import type { ComposeInstructionResult, RewriteResult } from '../bindings';
import { msg, t } from '../i18n';
import { ModalFrame } from '../app/common';
import { fitBytes } from '../text_bytes';

export type WritingMode = 'suggested_reply' | 'expand_notes' | 'suggest_subject' | 'instruction';
export type RewritePreset = 'friendlier' | 'businesslike' | 'shorter' | 'clearer' | 'spelling';

/** The most of the body a request carries, in bytes of UTF-8 as the back end counts them: it refuses a longer text. */
const EXISTING_TEXT_LIMIT = 8000;

/** The start of the body that a writing request carries. */
export function existingText(body: string): string {
  return fitBytes(body, EXISTING_TEXT_LIMIT);
}

export const LENGTHS: [number, string][] = [
  [1, msg('Very short')],
  [2, msg('Short')],
  [3, msg('Usual detail')],
  [4, msg('Detailed')],
  [5, msg('Very detailed')],
];

export const PRESETS: [RewritePreset, string][] = [
  ['friendlier', msg('Friendlier')],
  ['businesslike', msg('Businesslike')],
  ['shorter', msg('Shorter')],
  ['clearer', msg('Clearer')],
  ['spelling', msg('Spelling')],
];

/** The writing language sent with requests: Dutch when the web view's language is Dutch, else English. */
export function writingLanguage(language = typeof navigator === 'undefined' ? '' : navigator.language): 'NL' | 'EN' {
  return language.toLowerCase().startsWith('nl') ? 'NL' : 'EN';
}

/** The stored answer length, 1 to 5 (3 when absent or out of range). */
export function writingLength(raw: unknown): number {
  return typeof raw === 'number' && Number.isInteger(raw) && raw >= 1 && raw <= 5 ? raw : 3;
}

/** The text of a writing-help answer (a subject, a body or a rewritten passage); null when it is blank. */
export function suggestionText(answer: RewriteResult | ComposeInstructionResult): string | null {
  return answer.text.trim() !== '' ? answer.text : null;
}

/** What a suggestion replaces when it is used. */
export type SuggestionTarget = 'body' | 'subject' | 'selection';

export interface Suggestion {
  target: SuggestionTarget;
  original: string;
  text: string;
  /** The editor's edit count when the request was sent; a use after further edits is refused. */
  generation: number;
  /** For a message the assistant planned: the recipient that fills "To" with the body. */
  to?: string;
}

/** The message a stale suggestion gives instead of being used. */
export function staleText(target: SuggestionTarget, planned = false): string {
  if (planned) return t('The message changed while AI was writing. Try again.');
  if (target === 'subject') return t('The message changed while AI was working. Request a new subject.');
  if (target === 'selection') return t('The message changed while AI was working. Select the text again.');
  return t('The message changed while AI was working. Request a new suggestion.');
}

/** Per target: the preview's title, what it asks the user to do, and the button that leaves the message as it was. */
const PREVIEWS: Record<SuggestionTarget, [string, string, string]> = {
  body: [msg('AI draft suggestion'), msg('Review this suggestion before it replaces the message body.'), msg('Keep current draft')],
  subject: [msg('Suggested subject'), msg('Review the subject before replacing your current one.'), msg('Keep current subject')],
  selection: [msg('AI rewrite preview'), msg('Review this local suggestion before changing your draft.'), msg('Cancel')],
};

export function SuggestionDialog(props: { suggestion: Suggestion; onUse: () => void; onClose: () => void }) {
  const { target, original, text } = props.suggestion;
  const use = target === 'subject' ? t('Use this subject') : target === 'selection' ? t('Replace selection') : t('Use this draft');
  const [title, review, keep] = PREVIEWS[target];
  return (
    <ModalFrame labelledBy="suggestion-title" onEscape={props.onClose} scrolling>
      <h2 id="suggestion-title">{t(title)}</h2>
      <p className="hint">
        {t(review)} {t('Your draft stays unchanged until you review the suggestion.')}
      </p>
      <div className="dialog-scroll">
        {original && (
          <section aria-label={t('Original')}>
            <h3>{t('Original')}</h3>
            <pre className="suggestion-text">{original}</pre>
          </section>
        )}
        <section aria-label={t('Suggestion')}>
          {original && <h3>{t('Suggestion')}</h3>}
          {props.suggestion.to && <p>{`${t('To')}: ${props.suggestion.to}`}</p>}
          <pre className="suggestion-text">{text}</pre>
        </section>
      </div>
      <p className="hint">{t('AI processing stays on this computer')}</p>
      <div className="dialog-buttons">
        <button type="button" onClick={props.onClose}>
          {t(keep)}
        </button>
        {/* The suggestion was asked for: Enter takes it, Escape or the other button leaves the message as it was. */}
        <button type="button" autoFocus onClick={props.onUse}>
          {use}
        </button>
      </div>
    </ModalFrame>
  );
}

/** "Write with AI": a free instruction and an answer length. */
export function InstructionDialog(props: { length: number; onAsk: (instruction: string, length: number) => void; onClose: () => void }) {
  const [instruction, setInstruction] = useState('');
  const [length, setLength] = useState(props.length);
  return (
    <ModalFrame labelledBy="instruction-title" onEscape={props.onClose}>
      <h2 id="instruction-title">{t('Write with AI')}</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (instruction.trim()) props.onAsk(instruction.trim(), length);
        }}
      >
        <label>
          {t('Your instruction')}
          <textarea value={instruction} onChange={(e) => setInstruction(e.target.value)} />
        </label>
        <label>
          {t('Answer length')}
          <select value={length} onChange={(e) => setLength(Number(e.target.value))}>
            {LENGTHS.map(([n, label]) => (
              <option key={n} value={n}>
                {t(label)}
              </option>
            ))}
          </select>
        </label>
        <div className="dialog-buttons">
          <button type="button" onClick={props.onClose}>
            {t('Cancel')}
          </button>
          <button type="submit" disabled={!instruction.trim()}>
            {t('Write with AI')}
          </button>
        </div>
      </form>
    </ModalFrame>
  );
}

/** "Rewrite selected text": the style to rewrite in ("Friendlier" first). */
export function RewriteDialog(props: { onAsk: (preset: RewritePreset) => void; onClose: () => void }) {
  const [preset, setPreset] = useState<RewritePreset>('friendlier');
  const first = useRef<HTMLSelectElement>(null);
  return (
    <ModalFrame labelledBy="rewrite-title" onEscape={props.onClose}>
      <h2 id="rewrite-title">{t('Rewrite selected text')}</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          props.onAsk(preset);
        }}
      >
        <label>
          {t('Rewrite style')}
          <select ref={first} value={preset} onChange={(e) => setPreset(e.target.value as RewritePreset)}>
            {PRESETS.map(([p, label]) => (
              <option key={p} value={p}>
                {t(label)}
              </option>
            ))}
          </select>
        </label>
        <div className="dialog-buttons">
          <button type="button" onClick={props.onClose}>
            {t('Cancel')}
          </button>
          <button type="submit">{t('Rewrite selected text')}</button>
        </div>
      </form>
    </ModalFrame>
  );
}
