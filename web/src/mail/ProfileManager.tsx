// Managing account profiles: create one, edit its name, icon, colour and accounts, delete it, and put the
// profiles in order (drag a row, or move it with the Up and Down keys). Each change is saved at once and
// the main window reads the profiles again afterwards.
import { useEffect, useState } from 'react';
import type { Account, AccountProfile, AccountProfileInput, AccountProfileState } from '../bindings';
import { backend } from '../bridge';
import { failureText, t } from '../i18n';
import { ConfirmDialog, ModalFrame } from '../app/common';

/** The profile order after moving the profile at `from` to `to`. */
export function movedOrder(ids: readonly string[], from: number, to: number): string[] {
  const out = [...ids];
  if (from < 0 || from >= out.length || to < 0 || to >= out.length || from === to) return out;
  const [moved] = out.splice(from, 1);
  out.splice(to, 0, moved);
  return out;
}

function Choice(props: { label: string; value: string; choices: readonly string[]; onChange: (value: string) => void }) {
  return (
    <label>
      {props.label}
      <select value={props.value} onChange={(e) => props.onChange(e.target.value)}>
        {props.choices.map((choice) => (
          <option key={choice} value={choice}>
            {choice}
          </option>
        ))}
      </select>
    </label>
  );
}

function ProfileEditor(props: {
  input: AccountProfileInput;
  state: AccountProfileState;
  accounts: readonly Account[];
  onSave: (input: AccountProfileInput) => void;
  onCancel: () => void;
}) {
  const [input, setInput] = useState(props.input);
  const toggle = (id: string, on: boolean) => setInput((i) => ({ ...i, account_ids: on ? [...i.account_ids, id] : i.account_ids.filter((x) => x !== id) }));
  const [asking, setAsking] = useState(false);
  const changed = JSON.stringify(input) !== JSON.stringify(props.input);
  const cancel = () => (changed ? setAsking(true) : props.onCancel());
  return (
    <form
      className="profile-editor"
      onSubmit={(e) => {
        e.preventDefault();
        if (input.name.trim()) props.onSave({ ...input, name: input.name.trim() });
      }}
    >
      <label>
        {t('Profile name')}
        <input value={input.name} required onChange={(e) => setInput({ ...input, name: e.target.value })} />
      </label>
      <Choice label={t('Icon')} value={input.icon} choices={props.state.icons} onChange={(icon) => setInput({ ...input, icon })} />
      <Choice label={t('Colour')} value={input.colour} choices={props.state.colours} onChange={(colour) => setInput({ ...input, colour })} />
      <fieldset>
        <legend>{t('Accounts')}</legend>
        <p className="hint">{t('Accounts can belong to more than one profile.')}</p>
        {props.accounts.map((a) => (
          <label key={a.id}>
            <input type="checkbox" checked={input.account_ids.includes(a.id)} onChange={(e) => toggle(a.id, e.target.checked)} />
            {a.display_name || a.email}
          </label>
        ))}
        {input.account_ids.length === 0 && <p className="hint">{t('No accounts in this profile')}</p>}
      </fieldset>
      <div className="dialog-buttons">
        <button type="button" onClick={cancel}>
          {t('Cancel')}
        </button>
        <button type="submit" disabled={!input.name.trim()}>
          {t('Save profile')}
        </button>
      </div>
      {asking && (
        <ConfirmDialog title={t('Discard unsaved profile changes?')} confirmLabel={t('Discard')} onCancel={() => setAsking(false)} onConfirm={props.onCancel} />
      )}
    </form>
  );
}

export function ProfileManager(props: { accounts: readonly Account[]; onChanged: () => void; onClose: () => void }) {
  const [state, setState] = useState<AccountProfileState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<AccountProfileInput | null>(null);
  const [deleting, setDeleting] = useState<AccountProfile | null>(null);
  const [dragged, setDragged] = useState<number | null>(null);

  const load = () => {
    setError(null);
    backend.profilesGet().then(setState, (e) => setError(failureText(e)));
  };
  useEffect(load, []);

  const apply = (change: Promise<AccountProfileState>) =>
    change.then(
      (next) => {
        setState(next);
        setError(null);
        props.onChanged();
      },
      (e) => setError(failureText(e)),
    );
  const move = (from: number, to: number) => {
    if (!state) return;
    const ids = state.profiles.map((p) => p.id);
    const order = movedOrder(ids, from, to);
    if (order.join() !== ids.join()) void apply(backend.profilesReorder({ ids: order }));
  };
  const save = (input: AccountProfileInput) => {
    setEditing(null);
    void apply(backend.profilesSave({ input }));
  };

  return (
    <ModalFrame labelledBy="profiles-title" onEscape={props.onClose} scrolling>
      <h2 id="profiles-title">{t('Profiles')}</h2>
      {error !== null && (
        <p role="alert">
          {error}{' '}
          <button type="button" onClick={load}>
            {t('Retry profiles')}
          </button>
        </p>
      )}
      {state === null ? (
        error === null && <p role="status">{t('Loading profiles…')}</p>
      ) : editing ? (
        <ProfileEditor input={editing} state={state} accounts={props.accounts} onSave={save} onCancel={() => setEditing(null)} />
      ) : (
        <>
          {state.profiles.length > 1 && <p className="hint">{t('Drag the handles to reorder profiles, or use Up and Down.')}</p>}
          <ol className="profile-list">
            {state.profiles.map((p, index) => (
              <li
                key={p.id}
                draggable
                onDragStart={() => setDragged(index)}
                onDragOver={(e) => e.preventDefault()}
                onDrop={() => {
                  if (dragged !== null) move(dragged, index);
                  setDragged(null);
                }}
              >
                <span
                  className="profile-handle"
                  role="button"
                  tabIndex={0}
                  aria-label={t('Reorder {0}', p.name)}
                  title={t('Drag to reorder. Use Up or Down to move.')}
                  onKeyDown={(e) => {
                    if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
                      e.preventDefault();
                      move(index, index + (e.key === 'ArrowUp' ? -1 : 1));
                    }
                  }}
                >
                  ⠿
                </span>
                <span className="profile-icon" role="img" aria-label={t('Icon: {0}', p.icon)}>
                  {p.icon}
                </span>
                <span className="profile-name">{p.name}</span>
                {p.id !== state.active_profile_id && (
                  <button type="button" onClick={() => void apply(backend.profilesSelect({ id: p.id }))}>
                    {t('Switch to {0} profile', p.name)}
                  </button>
                )}
                <button type="button" onClick={() => setEditing({ ...p })}>
                  {t('Edit {0} profile', p.name)}
                </button>
                <button type="button" onClick={() => setDeleting(p)}>
                  {t('Delete profile')}
                </button>
              </li>
            ))}
          </ol>
          <div className="dialog-buttons">
            <button
              type="button"
              onClick={() => setEditing({ id: null, name: '', icon: state.icons[0] ?? '', colour: state.colours[0] ?? '', account_ids: [] })}
            >
              {t('Create a profile')}
            </button>
            <button type="button" onClick={props.onClose}>
              {t('Close account profiles')}
            </button>
          </div>
        </>
      )}
      {deleting && (
        <ConfirmDialog
          title={t('Delete profile')}
          body={`${t('Delete “')}${deleting.name}${t('” on your connected devices? Accounts and emails are kept.')}`}
          confirmLabel={t('Delete profile')}
          cancelLabel={t('Keep profile')}
          onCancel={() => setDeleting(null)}
          onConfirm={() => {
            const id = deleting.id;
            setDeleting(null);
            void apply(backend.profilesDelete({ id }));
          }}
        />
      )}
    </ModalFrame>
  );
}
