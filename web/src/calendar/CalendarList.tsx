// "My calendars": the calendars grouped by account, with a visibility switch per calendar, per account and
// for all, a colour per calendar from the palette, and the invitations of the shown period.
import { useEffect, useRef, useState } from 'react';
import type { Account, CalendarView, EventInstance } from '../bindings';
import { backend } from '../bridge';
import { t } from '../i18n';
import { formatDate, formatTime } from '../format';
import { addDays, occurrenceSpan } from './period';

export interface CalendarGroup {
  accountId: string;
  name: string;
  calendars: CalendarView[];
}

/** Groups in list order; a group is named by its account, else by the calendars' owner, else "Local calendars". */
export function groupCalendars(calendars: CalendarView[], accounts: Account[]): CalendarGroup[] {
  const groups: CalendarGroup[] = [];
  for (const view of calendars) {
    const id = view.calendar.account_id;
    let group = groups.find((g) => g.accountId === id);
    if (!group) {
      const account = accounts.find((a) => a.id === id);
      const name = account?.display_name.trim() || view.calendar.owner?.trim() || t('Local calendars');
      group = { accountId: id, name, calendars: [] };
      groups.push(group);
    }
    group.calendars.push(view);
  }
  return groups;
}

/** The calendars whose visibility must change so that all of `views` are shown (or hidden). */
export function visibilityChanges(views: CalendarView[], visible: boolean): CalendarView[] {
  return views.filter((v) => v.is_visible !== visible);
}

export function CalendarList(props: {
  accounts: Account[];
  calendars: CalendarView[] | null;
  invitations: EventInstance[];
  onSelectInvitation: (i: EventInstance) => void;
  onChanged: () => void;
  onError: (e: unknown) => void;
}) {
  const [colourFor, setColourFor] = useState<CalendarView | null>(null);
  const calendars = props.calendars ?? [];
  const groups = groupCalendars(calendars, props.accounts);

  const setVisible = async (views: CalendarView[], visible: boolean) => {
    try {
      for (const v of visibilityChanges(views, visible)) await backend.calendarsSetVisible({ id: v.calendar.id, visible });
    } catch (e) {
      props.onError(e);
    }
    props.onChanged();
  };

  return (
    <aside className="calendar-list" aria-label={t('Calendars')}>
      <h2>{t('My calendars')}</h2>
      {calendars.length > 0 && (
        <label className="toggle calendar-all">
          <Check views={calendars} onChange={(v) => void setVisible(calendars, v)} />
          {t('All calendars')}
        </label>
      )}
      {groups.map((g) => (
        <div key={g.accountId} role="group" aria-label={g.name} className="calendar-group">
          <label className="toggle calendar-group-toggle">
            <Check views={g.calendars} label={t('Show all calendars for {0}', g.name)} onChange={(v) => void setVisible(g.calendars, v)} />
            <span aria-hidden="true">{g.name}</span>
          </label>
          <ul>
            {g.calendars.map((c) => (
              <li key={c.calendar.id} className="calendar-entry" data-calendar-drop={c.calendar.can_write ? c.calendar.id : undefined}>
                <label className="toggle">
                  <input type="checkbox" checked={c.is_visible} onChange={(e) => void setVisible([c], e.target.checked)} />
                  <span className="calendar-name">{c.calendar.name}</span>
                </label>
                <button
                  type="button"
                  className="swatch-button"
                  aria-label={t('Colour for {0}', c.calendar.name)}
                  aria-expanded={colourFor?.calendar.id === c.calendar.id}
                  onClick={() => setColourFor(colourFor?.calendar.id === c.calendar.id ? null : c)}
                >
                  <span className="swatch" style={{ background: c.display_colour }} />
                </button>
                {colourFor?.calendar.id === c.calendar.id && (
                  <Palette
                    current={c.display_colour}
                    onClose={() => setColourFor(null)}
                    onChoose={(colour) => {
                      setColourFor(null);
                      backend.calendarsSetColour({ id: c.calendar.id, colour }).then(props.onChanged, props.onError);
                    }}
                    onError={props.onError}
                  />
                )}
              </li>
            ))}
          </ul>
        </div>
      ))}
      {calendars.length > 0 && (
        <section className="calendar-invitations" aria-label={t('Invitations in this period')}>
          <h3>{t('Invitations in this period')}</h3>
          {props.invitations.length === 0 ? (
            <p className="hint">{t('No pending invitations in this period.')}</p>
          ) : (
            <p className="hint">{t('Open an invitation to view its details and respond through a supported account.')}</p>
          )}
          <ul>
            {props.invitations.map((i) => {
              const span = occurrenceSpan(i);
              return (
                <li key={`${i.event.id}|${i.start}`}>
                  <button type="button" className="link-button" title={invitationTooltip(i)} onClick={() => props.onSelectInvitation(i)}>
                    {i.event.title.trim() || t('Untitled appointment')}
                    {span && ` · ${formatDate(span.start)} ${i.event.all_day ? '' : formatTime(span.start)}`}
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      )}
    </aside>
  );
}

/** An invitation's tooltip: its title, and when it starts and ends ("Offsite, 12/03/2026 10:00 to 12:00"). */
function invitationTooltip(i: EventInstance): string {
  const title = i.event.title.trim() || t('Untitled appointment');
  const span = occurrenceSpan(i);
  if (!span) return title;
  if (i.event.all_day) return t('{0}, {1} to {2}', title, formatDate(span.start), formatDate(addDays(span.end, -1)));
  const end = span.start.toDateString() === span.end.toDateString() ? formatTime(span.end) : `${formatDate(span.end)} ${formatTime(span.end)}`;
  return t('{0}, {1} to {2}', title, `${formatDate(span.start)} ${formatTime(span.start)}`, end);
}

/** A switch for several calendars at once: on when all are shown, mixed when some are. */
function Check(props: { views: CalendarView[]; label?: string; onChange: (visible: boolean) => void }) {
  const ref = useRef<HTMLInputElement>(null);
  const shown = props.views.filter((v) => v.is_visible).length;
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = shown > 0 && shown < props.views.length;
  });
  return <input ref={ref} type="checkbox" aria-label={props.label} checked={shown === props.views.length} onChange={(e) => props.onChange(e.target.checked)} />;
}

let paletteCache: string[] | null = null;

function Palette(props: { current: string; onChoose: (colour: string) => void; onClose: () => void; onError: (e: unknown) => void }) {
  const [colours, setColours] = useState<string[] | null>(paletteCache);
  const { onError } = props;
  useEffect(() => {
    if (paletteCache) return;
    let live = true;
    backend.calendarsPalette().then(
      (list) => {
        paletteCache = list;
        if (live) setColours(list);
      },
      (e) => live && onError(e),
    );
    return () => {
      live = false;
    };
  }, [onError]);
  return (
    <div
      className="palette"
      role="group"
      aria-label={t('64 calendar colours')}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          props.onClose();
        }
      }}
    >
      {(colours ?? []).map((colour, i) => (
        <button
          key={colour}
          type="button"
          className="palette-colour"
          aria-label={colour}
          aria-pressed={colour.toUpperCase() === props.current.toUpperCase()}
          autoFocus={i === 0}
          style={{ background: colour }}
          onClick={() => props.onChoose(colour)}
        />
      ))}
    </div>
  );
}

/** For tests: forget the palette read earlier. */
export function resetPaletteCache(): void {
  paletteCache = null;
}
