// The writing preferences of the local AI: language, tone, length, the default appointment length and
// the personal style texts. Each control saves its own key; text fields save when they are left.
import { useEffect, useState } from 'react';
import type { JsonValue } from '../bindings';
import { LANGUAGES, msg, t } from '../i18n';
import { LENGTHS, writingLength } from '../compose/WritingTools';
import { fitBytes } from '../text_bytes';

/** Writing languages the back end accepts besides "auto". */
export const WRITING_LANGUAGES = ['nl', 'en', 'de', 'fr', 'es'] as const;
const TONES: [string, string][] = [
  ['natural', msg('Natural')],
  ['friendly', msg('Friendly')],
  ['formal', msg('Formal')],
  ['direct', msg('Direct')],
];
const APPOINTMENT_MINUTES: [number, string][] = [
  [15, msg('15 minutes')],
  [30, msg('30 minutes')],
  [45, msg('{0} minutes')],
  [60, msg('1 hour')],
  [90, msg('1½ hours')],
  [120, msg('2 hours')],
];
// Limits in bytes of UTF-8, as the back end counts them: a longer text would be refused on saving.
export const INSTRUCTION_LIMIT = 1000;
export const GREETING_LIMIT = 160;

function text(raw: unknown, fallback: string): string {
  return typeof raw === 'string' ? raw : fallback;
}

/** A text field that keeps its edit locally and saves it once when the field is left. */
function SavedText(props: {
  label: string;
  value: string;
  limit: number;
  multiline?: boolean;
  placeholder?: string;
  disabled: boolean;
  onSave: (value: string) => void;
}) {
  const [draft, setDraft] = useState(props.value);
  useEffect(() => setDraft(props.value), [props.value]);
  const common = {
    value: draft,
    maxLength: props.limit,
    placeholder: props.placeholder,
    disabled: props.disabled,
    onBlur: () => {
      if (draft !== props.value) props.onSave(draft);
    },
  };
  return (
    <label>
      {props.label}
      {props.multiline ? (
        <textarea {...common} rows={3} onChange={(e) => setDraft(fitBytes(e.target.value, props.limit))} />
      ) : (
        <input {...common} onChange={(e) => setDraft(fitBytes(e.target.value, props.limit))} />
      )}
    </label>
  );
}

export function AiPreferences(props: { raw: { [key: string]: JsonValue } | null; onSave: (patch: { [key: string]: JsonValue }) => Promise<boolean> }) {
  const [saved, setSaved] = useState(false);
  const raw = props.raw ?? {};
  const disabled = props.raw === null;
  const save = (patch: { [key: string]: JsonValue }, notice = false) => {
    setSaved(false);
    void props.onSave(patch).then((ok) => notice && ok && setSaved(true));
  };

  const language = text(raw['ai.writing_language'], 'auto');
  const languages = [...WRITING_LANGUAGES] as string[];
  if (language !== 'auto' && !languages.includes(language)) languages.push(language);
  const tone = text(raw['ai.writing_tone'], 'natural');
  const minutes = typeof raw['ai.appointment_minutes'] === 'number' ? raw['ai.appointment_minutes'] : 60;
  const minuteChoices = APPOINTMENT_MINUTES.some(([m]) => m === minutes)
    ? APPOINTMENT_MINUTES
    : [...APPOINTMENT_MINUTES, [minutes, '{0} minutes'] as [number, string]];
  const greeting = text(raw['ai.writing_greeting'], 'auto');
  const signoff = text(raw['ai.writing_signoff'], 'auto');
  // "auto" lets the assistant choose; the field shows it empty.
  const shown = (v: string) => (v === 'auto' ? '' : v);
  const stored = (v: string) => (v.trim() === '' ? 'auto' : v);

  return (
    <section aria-label={t('Your writing style')} className="ai-preferences">
      <h2>{t('Your writing style')}</h2>
      <p className="hint">{t('These preferences guide new emails and replies. You can change each suggestion before it is used.')}</p>
      <label>
        {t('Language')}
        <select value={language} disabled={disabled} onChange={(e) => save({ 'ai.writing_language': e.target.value })}>
          <option value="auto">{t('Automatic')}</option>
          {languages.map((code) => (
            <option key={code} value={code} lang={code}>
              {LANGUAGES.find((l) => l.code === code)?.name ?? code}
            </option>
          ))}
        </select>
      </label>
      <label className="toggle">
        <input
          type="checkbox"
          checked={raw['ai.mirror_reply_language'] !== false}
          disabled={disabled}
          onChange={(e) => save({ 'ai.mirror_reply_language': e.target.checked })}
        />
        {t("Reply in the sender's language unless I ask otherwise")}
      </label>
      <label>
        {t('Tone')}
        <select value={tone} disabled={disabled} onChange={(e) => save({ 'ai.writing_tone': e.target.value })}>
          {TONES.map(([value, label]) => (
            <option key={value} value={value}>
              {t(label)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t('Answer length')}
        <select value={writingLength(raw['ai.writing_length'])} disabled={disabled} onChange={(e) => save({ 'ai.writing_length': Number(e.target.value) })}>
          {LENGTHS.map(([value, label]) => (
            <option key={value} value={value}>
              {t(label)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t('Default appointment length')}
        <select value={minutes} disabled={disabled} onChange={(e) => save({ 'ai.appointment_minutes': Number(e.target.value) })}>
          {minuteChoices.map(([value, label]) => (
            <option key={value} value={value}>
              {t(label, value)}
            </option>
          ))}
        </select>
      </label>
      <SavedText
        label={t('My style in one sentence')}
        value={text(raw['ai.writing_instruction'], '')}
        limit={INSTRUCTION_LIMIT}
        multiline
        disabled={disabled}
        onSave={(v) => save({ 'ai.writing_instruction': v }, true)}
      />
      <SavedText
        label={t('Greeting')}
        value={shown(greeting)}
        limit={GREETING_LIMIT}
        placeholder={t('Automatic')}
        disabled={disabled}
        onSave={(v) => save({ 'ai.writing_greeting': stored(v) }, true)}
      />
      <SavedText
        label={t('Sign off')}
        value={shown(signoff)}
        limit={GREETING_LIMIT}
        placeholder={t('Automatic')}
        disabled={disabled}
        onSave={(v) => save({ 'ai.writing_signoff': stored(v) }, true)}
      />
      {saved && <p role="status">{t('Writing preferences saved.')}</p>}
    </section>
  );
}
