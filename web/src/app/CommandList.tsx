// The command list (Ctrl or Cmd K): every command of the window with its hint, filterable.
import { useMemo, useRef, useState } from 'react';
import { t } from '../i18n';
import { ModalBackdrop, useModalFocus } from './common';

export interface CommandEntry {
  id: string;
  /** Translated label and hint. */
  label: string;
  hint: string;
  enabled: boolean;
  run: () => void;
}

export function filterCommands(entries: readonly CommandEntry[], filter: string): CommandEntry[] {
  const q = filter.trim().toLocaleLowerCase();
  if (!q) return [...entries];
  return entries.filter((e) => e.label.toLocaleLowerCase().includes(q) || e.hint.toLocaleLowerCase().includes(q));
}

export function CommandList(props: { entries: readonly CommandEntry[]; onClose: () => void }) {
  const modal = useRef<HTMLDivElement>(null);
  useModalFocus(modal);
  const [filter, setFilter] = useState('');
  const shown = useMemo(() => filterCommands(props.entries, filter), [props.entries, filter]);
  const enabled = shown.filter((e) => e.enabled);
  const [active, setActive] = useState(0);
  const current = enabled[Math.min(active, enabled.length - 1)];

  const run = (entry: CommandEntry | undefined) => {
    if (!entry || !entry.enabled) return;
    props.onClose();
    entry.run();
  };

  return (
    <ModalBackdrop onEscape={props.onClose}>
      <div ref={modal} role="dialog" aria-modal="true" aria-label={t('Commands')} className="dialog command-list">
        <input
          type="search"
          autoFocus
          role="combobox"
          aria-expanded="true"
          aria-controls="command-options"
          aria-label={t('Find a command')}
          placeholder={t('Find a command…')}
          aria-activedescendant={current ? `command-${current.id}` : undefined}
          value={filter}
          onChange={(e) => {
            setFilter(e.target.value);
            setActive(0);
          }}
          onKeyDown={(e) => {
            if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
              e.preventDefault();
              if (!enabled.length) return;
              const at = Math.min(active, enabled.length - 1);
              setActive((at + (e.key === 'ArrowDown' ? 1 : -1) + enabled.length) % enabled.length);
            } else if (e.key === 'Enter') {
              e.preventDefault();
              run(current);
            }
          }}
        />
        <ul id="command-options" role="listbox" aria-label={t('Commands')}>
          {shown.map((entry) => (
            <li
              key={entry.id}
              id={`command-${entry.id}`}
              role="option"
              aria-selected={entry === current}
              aria-disabled={entry.enabled ? undefined : true}
              className={entry.enabled ? undefined : 'unavailable'}
              onClick={() => run(entry)}
            >
              <span>{entry.label}</span> <small>{entry.hint}</small>
            </li>
          ))}
        </ul>
      </div>
    </ModalBackdrop>
  );
}
