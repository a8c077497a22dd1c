// The message list's view controls: sort field and direction, filters and date groups.
import { useState } from 'react';
import type { JsonValue } from '../bindings';
import { msg, t } from '../i18n';
import type { CheckedSettings } from '../settings';

const FIELDS: [string, string][] = [
  ['received', msg('Date received')],
  ['sent', msg('Date sent')],
  ['from', msg('From')],
  ['to', msg('To')],
  ['subject', msg('Subject')],
  ['size', msg('Size')],
  ['flagged', msg('Flag status')],
  ['seen', msg('Read status')],
  ['attachments', msg('Attachments')],
  ['importance', msg('Priority')],
];

export function splitSort(sort: string): { field: string; dir: 'asc' | 'desc' } {
  const cut = sort.lastIndexOf('_');
  return { field: sort.slice(0, cut), dir: sort.slice(cut + 1) === 'asc' ? 'asc' : 'desc' };
}

/** The patch that puts every view preference back to its default. */
export const VIEW_DEFAULTS: { [key: string]: JsonValue } = {
  'mail.view_sort': 'received_desc',
  'mail.view_unread': false,
  'mail.view_flagged': false,
  'mail.view_attachments': false,
  'mail.view_groups': true,
};

export function ViewControls(props: { settings: CheckedSettings; onSave: (patch: { [key: string]: JsonValue }) => void }) {
  const [open, setOpen] = useState(false);
  const { field, dir } = splitSort(props.settings.sort);
  const f = props.settings.filters;
  const active = f.unread || f.flagged || f.attachments;
  const check = (key: string, label: string, value: boolean) => (
    <label className="toggle">
      <input type="checkbox" checked={value} onChange={(e) => props.onSave({ [key]: e.target.checked })} />
      {t(label)}
    </label>
  );
  return (
    <div className="view-controls">
      <label>
        {t('By')}
        <select title={t('Arrange messages by')} value={field} onChange={(e) => props.onSave({ 'mail.view_sort': `${e.target.value}_${dir}` })}>
          {FIELDS.map(([value, label]) => (
            <option key={value} value={value}>
              {t(label)}
            </option>
          ))}
        </select>
      </label>
      <button
        type="button"
        aria-label={dir === 'asc' ? t('Sort descending') : t('Sort ascending')}
        onClick={() => props.onSave({ 'mail.view_sort': `${field}_${dir === 'asc' ? 'desc' : 'asc'}` })}
      >
        {dir === 'asc' ? '↑' : '↓'}
      </button>
      <button type="button" aria-expanded={open} aria-controls="view-filters" onClick={() => setOpen(!open)}>
        {active ? t('Filters active') : t('Filter messages')}
      </button>
      {open && (
        <fieldset id="view-filters" className="view-filters">
          <legend>{t('Filter')}</legend>
          <div role="group" aria-label={t('Show only')}>
            {check('mail.view_unread', msg('Unread'), f.unread)}
            {check('mail.view_flagged', msg('Flagged'), f.flagged)}
            {check('mail.view_attachments', msg('With attachments'), f.attachments)}
          </div>
          {field === 'received' && check('mail.view_groups', msg('Group by received date'), props.settings.groups)}
          <button type="button" onClick={() => props.onSave(VIEW_DEFAULTS)}>
            {t('Restore defaults')}
          </button>
          <p className="hint">{t('Saved for all folders in this profile.')}</p>
        </fieldset>
      )}
    </div>
  );
}
