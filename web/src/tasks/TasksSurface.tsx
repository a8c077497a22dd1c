// The tasks surface: task lists by account, the status filter, search, pages of 100, a completion switch per
// task, and the task editor.
import { useState } from 'react';
import type { Account, TaskDetail, TaskList, TaskStatus } from '../bindings';
import { backend } from '../bridge';
import { failureText, msg, t } from '../i18n';
import { ErrorBanner, Notice, useLanguage, ConfirmDialog } from '../app/common';
import { EditorDialog } from '../calendar/EditorDialog';
import { EmptyState } from '../ui/EmptyState';
import { Icon } from '../ui/icons';
import { formatDate } from '../format';
import { PAGE_SIZE, queryText } from '../people/people_query';
import { ListsSidebar, PageBar, useHiddenLists, useListsAndPage } from '../people/ListPanes';
import { completionDraft, dueDateText, taskDraft, taskFields, type TaskFields } from './task_draft';
import '../people/people.css';

export const STATUS_FILTERS: { value: TaskStatus | null; text: string }[] = [
  { value: null, text: msg('All tasks') },
  { value: 'NeedsAction', text: msg('Not started') },
  { value: 'InProgress', text: msg('In progress') },
  { value: 'Completed', text: msg('Completed') },
  { value: 'Cancelled', text: msg('Cancelled') },
];

function statusText(s: TaskStatus): string {
  return t(STATUS_FILTERS.find((f) => f.value === s)?.text ?? s);
}

export function TasksSurface(props: { accounts: Account[]; shownAccountIds: string[] | null }) {
  useLanguage();
  const [status, setStatus] = useState<TaskStatus | null>(null);
  const [search, setSearch] = useState('');
  const [offset, setOffset] = useState(0);
  const [selected, setSelected] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ detail: TaskDetail | null } | null>(null);
  const [deleting, setDeleting] = useState<TaskDetail | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const shown = props.shownAccountIds;
  const [hidden, toggleList] = useHiddenLists(() => setOffset(0));
  const {
    lists,
    items: tasks,
    error,
    setError,
    notBuilt,
    load,
  } = useListsAndPage({
    lists: backend.tasklistsList,
    page: (listIds) => backend.tasksList({ listIds, status, query: queryText(search), offset, limit: PAGE_SIZE }),
    scopes: ['tasks', 'accounts'],
    hidden,
    shownAccountIds: shown,
    query: JSON.stringify([status, search, offset]),
  });

  const accountName = (id: string) => props.accounts.find((a) => a.id === id)?.display_name || t('Task lists');
  const visibleLists = (lists ?? []).filter((l) => shown === null || shown.includes(l.account_id));
  const writable = visibleLists.filter((l) => l.can_write);
  const current = tasks?.find((d) => d.task.id === selected) ?? null;

  const complete = async (d: TaskDetail, done: boolean) => {
    try {
      await backend.tasksUpsert({ draft: completionDraft(d, done) });
      void load();
    } catch (e) {
      setError(failureText(e));
    }
  };

  const remove = async (d: TaskDetail) => {
    setDeleting(null);
    try {
      await backend.tasksDelete({ id: d.task.id, expectedRevision: d.revision });
      setSelected(null);
      setNotice(t('Task deleted'));
      void load();
    } catch (e) {
      setError(failureText(e));
    }
  };

  if (notBuilt && !lists) {
    return (
      <main className="pim-surface">
        <EmptyState icon="tasks" title={t('Tasks')} text={t('This feature is not available yet.')} />
      </main>
    );
  }

  return (
    <main className="pim-surface tasks-surface">
      <ListsSidebar
        title={t('Task lists')}
        emptyText={t('No task lists available yet.')}
        lists={lists ? visibleLists : null}
        accountName={accountName}
        hidden={hidden}
        onToggle={toggleList}
      />
      <section className="pim-list-pane" aria-label={t('Tasks workspace')}>
        <div className="toolbar" role="toolbar" aria-label={t('Tasks')}>
          <button type="button" disabled={!writable.length} onClick={() => setEditing({ detail: null })}>
            <Icon name="tasks" />
            {t('New task')}
          </button>
          <select
            aria-label={t('Task status filter')}
            value={status ?? ''}
            onChange={(e) => {
              setStatus((e.target.value || null) as TaskStatus | null);
              setOffset(0);
            }}
          >
            {STATUS_FILTERS.map((f) => (
              <option key={f.value ?? 'all'} value={f.value ?? ''}>
                {t(f.text)}
              </option>
            ))}
          </select>
          <input
            type="search"
            aria-label={t('Search tasks')}
            placeholder={t('Search tasks')}
            value={search}
            onChange={(e) => {
              setSearch(e.target.value);
              setOffset(0);
            }}
          />
        </div>
        <ErrorBanner text={error} onRetry={() => void load()} onDismiss={() => setError(null)} />
        <Notice text={notice} />
        {tasks === null ? (
          <p role="status" className="list-state-text">
            {t('Loading…')}
          </p>
        ) : tasks.length === 0 ? (
          <p role="status" className="list-state-text">
            {t('No tasks in this view.')}
          </p>
        ) : (
          <ul className="pim-items" aria-label={t('Tasks')}>
            {tasks.map((d) => {
              const done = d.task.status === 'Completed';
              const name = d.task.title.trim() || t('Untitled task');
              return (
                <li key={d.task.id} className={`${selected === d.task.id ? 'selected' : ''}${done ? ' done' : ''}`}>
                  <input
                    type="checkbox"
                    aria-label={t('Completed: {0}', name)}
                    checked={done}
                    disabled={!writable.some((l) => l.id === d.task.list_id)}
                    onChange={(e) => void complete(d, e.target.checked)}
                  />
                  <button type="button" className="flat pim-item-text" aria-pressed={selected === d.task.id} onClick={() => setSelected(d.task.id)}>
                    <span className="pim-item-title">{name}</span>
                    <span className="pim-item-detail">
                      {statusText(d.task.status)}
                      {d.task.due ? ` · ${t('Due date')} ${dueText(dueDateText(d.task.due))}` : ''}
                    </span>
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        <PageBar
          offset={offset}
          shown={tasks ? tasks.length : null}
          pageSize={PAGE_SIZE}
          previousLabel={t('Previous task page')}
          nextLabel={t('Next task page')}
          onOffset={setOffset}
        />
      </section>
      <section className="pim-detail" aria-label={t('Task')}>
        {current ? (
          <article aria-label={current.task.title.trim() || t('Untitled task')} className="contact-card">
            <h2>{current.task.title.trim() || t('Untitled task')}</h2>
            <dl>
              <dt>{t('Status')}</dt>
              <dd>{statusText(current.task.status)}</dd>
              <dt>{t('Due date')}</dt>
              <dd>{current.task.due ? dueText(dueDateText(current.task.due)) : t('None')}</dd>
              <dt>{t('Task list')}</dt>
              <dd>{lists?.find((l) => l.id === current.task.list_id)?.name ?? ''}</dd>
              {current.task.description && (
                <>
                  <dt>{t('Description')}</dt>
                  <dd className="contact-notes">{current.task.description}</dd>
                </>
              )}
            </dl>
            <div className="appointment-actions">
              <button type="button" disabled={!writable.some((l) => l.id === current.task.list_id)} onClick={() => setEditing({ detail: current })}>
                {t('Edit task')}
              </button>
              <button type="button" className="destructive" disabled={!writable.some((l) => l.id === current.task.list_id)} onClick={() => setDeleting(current)}>
                {t('Delete task')}
              </button>
            </div>
          </article>
        ) : (
          <EmptyState icon="tasks" title={t('Tasks')} text={t('Select a task to see its details.')} />
        )}
      </section>
      {editing && (
        <TaskEditor
          detail={editing.detail}
          lists={writable}
          onClose={() => setEditing(null)}
          onSaved={(saved) => {
            setEditing(null);
            setSelected(saved.task.id);
            setNotice(t('Task saved'));
            void load();
          }}
        />
      )}
      {deleting && (
        <ConfirmDialog
          title={t('Delete task')}
          body={deleting.task.title.trim() || t('Untitled task')}
          confirmLabel={t('Delete')}
          onCancel={() => setDeleting(null)}
          onConfirm={() => void remove(deleting)}
        />
      )}
    </main>
  );
}

function dueText(date: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  return m ? formatDate(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]))) : date;
}

export function TaskEditor(props: { detail: TaskDetail | null; lists: TaskList[]; onClose: () => void; onSaved: (saved: TaskDetail) => void }) {
  const [initial] = useState<TaskFields>(() => taskFields(props.detail?.task ?? null, props.lists[0]?.id ?? ''));
  const [f, setF] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [token] = useState(() => crypto.randomUUID());
  const changed = JSON.stringify(f) !== JSON.stringify(initial);
  const set = <K extends keyof TaskFields>(key: K, value: TaskFields[K]) => setF((x) => ({ ...x, [key]: value }));

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      props.onSaved(await backend.tasksUpsert({ draft: taskDraft(f, props.detail, token) }));
    } catch (e) {
      setError(failureText(e));
      setBusy(false);
    }
  };

  return (
    <EditorDialog
      id="task-editor"
      title={props.detail ? t('Edit task') : t('New task')}
      className="task-editor"
      changed={changed}
      busy={busy}
      error={error}
      discardQuestion={t('Discard unsaved task changes?')}
      onSubmit={() => void save()}
      onClose={props.onClose}
    >
      <label>
        {t('Task list')}
        <select value={f.listId} onChange={(e) => set('listId', e.target.value)} disabled={!!props.detail}>
          {props.lists.map((l) => (
            <option key={l.id} value={l.id}>
              {l.name}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t('Title')}
        <input autoFocus value={f.title} onChange={(e) => set('title', e.target.value)} />
      </label>
      <label>
        {t('Description')}
        <textarea rows={4} value={f.description} onChange={(e) => set('description', e.target.value)} />
      </label>
      <div className="editor-times">
        <label>
          {t('Due date')}
          <input type="date" value={f.due} onChange={(e) => set('due', e.target.value)} />
        </label>
        <label>
          {t('Status')}
          <select value={f.status} onChange={(e) => set('status', e.target.value as TaskStatus)}>
            {STATUS_FILTERS.filter((s) => s.value).map((s) => (
              <option key={s.value} value={s.value ?? ''}>
                {t(s.text)}
              </option>
            ))}
          </select>
        </label>
      </div>
    </EditorDialog>
  );
}
