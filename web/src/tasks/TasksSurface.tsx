// The tasks surface: task lists by account, the status filter, search, pages of 100, a completion switch per
// task, and the task editor.
import { useState } from 'react';
import type { Account, TaskDetail, TaskList, TaskStatus } from '../bindings';
import { backend } from '../bridge';
import { msg, t } from '../i18n';
import { useLanguage } from '../app/common';
import { EditorDialog } from '../calendar/EditorDialog';
import { formatDate } from '../format';
import { ListChoice, ListEditorFrame, useEditorForm, useListEditor } from '../people/ListEditorFrame';
import { completionDraft, dueDateText, taskDraft, taskFields, type TaskFields } from './task_draft';
import '../people/people.css';
import { DateInput } from '../ui/DateInput';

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
  const [selected, setSelected] = useState<string | null>(null);
  const frame = useListEditor({
    lists: backend.tasklistsList,
    page: (listIds, at) => backend.tasksList({ listIds, status, ...at }),
    scopes: ['tasks', 'accounts'],
    shownAccountIds: props.shownAccountIds,
    filter: status,
  });
  const { lists, items: tasks, writable } = frame;
  const current = tasks?.find((d) => d.task.id === selected) ?? null;
  const canWrite = (d: TaskDetail) => writable.some((l) => l.id === d.task.list_id);

  return (
    <ListEditorFrame
      state={frame}
      icon="tasks"
      className="tasks-surface"
      accounts={props.accounts}
      texts={{
        surface: t('Tasks'),
        lists: t('Task lists'),
        noLists: t('No task lists available yet.'),
        unnamedAccount: t('Task lists'),
        workspace: t('Tasks workspace'),
        toolbar: t('Tasks'),
        newItem: t('New task'),
        search: t('Search tasks'),
        noItems: t('No tasks in this view.'),
        previousPage: t('Previous page'),
        nextPage: t('Next page'),
        details: t('Task'),
        selectTitle: t('Tasks'),
        selectText: t('Select a task to see its details.'),
        deleteTitle: t('Delete task'),
        note: t('Changes are saved on this computer and synchronized with supported server accounts.'),
      }}
      filters={
        <select
          aria-label={t('Task status filter')}
          value={status ?? ''}
          onChange={(e) => {
            setStatus((e.target.value || null) as TaskStatus | null);
            frame.setOffset(0);
          }}
        >
          {STATUS_FILTERS.map((f) => (
            <option key={f.value ?? 'all'} value={f.value ?? ''}>
              {t(f.text)}
            </option>
          ))}
        </select>
      }
      list={(shown) => (
        <ul className="pim-items" aria-label={t('Tasks')}>
          {shown.map((d) => {
            const done = d.task.status === 'Completed';
            const name = taskName(d);
            return (
              <li key={d.task.id} className={`${selected === d.task.id ? 'selected' : ''}${done ? ' done' : ''}`}>
                <input
                  type="checkbox"
                  aria-label={t('Complete {0}', name)}
                  checked={done}
                  disabled={!canWrite(d)}
                  onChange={(e) => void frame.perform(() => backend.tasksUpsert({ draft: completionDraft(d, e.target.checked) }))}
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
      details={
        current && (
          <article aria-label={taskName(current)} className="contact-card">
            <h2>{taskName(current)}</h2>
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
              <button type="button" disabled={!canWrite(current)} onClick={() => frame.setEditing({ item: current })}>
                {t('Edit task')}
              </button>
              <button type="button" className="destructive" disabled={!canWrite(current)} onClick={() => frame.setDeleting(current)}>
                {t('Delete task')}
              </button>
            </div>
          </article>
        )
      }
      editor={(editing) => (
        <TaskEditor
          detail={editing.item}
          lists={writable}
          onClose={() => frame.setEditing(null)}
          onSaved={(saved) => {
            frame.saved(t('Task saved'));
            setSelected(saved.task.id);
          }}
        />
      )}
      deleteBody={taskName}
      onDelete={(d) =>
        void frame.perform(async () => {
          await backend.tasksDelete({ id: d.task.id, expectedRevision: d.revision });
          setSelected(null);
        }, t('Removed'))
      }
    />
  );
}

function taskName(d: TaskDetail): string {
  return d.task.title.trim() || t('Untitled task');
}

function dueText(date: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  return m ? formatDate(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]))) : date;
}

export function TaskEditor(props: { detail: TaskDetail | null; lists: TaskList[]; onClose: () => void; onSaved: (saved: TaskDetail) => void }) {
  const form = useEditorForm<TaskFields>(() => taskFields(props.detail?.task ?? null, props.lists[0]?.id ?? ''));
  const { fields: f, set } = form;

  return (
    <EditorDialog
      id="task-editor"
      title={props.detail ? t('Edit task') : t('New task')}
      className="task-editor"
      {...form.dialog}
      discardQuestion={t('Discard unsaved task changes?')}
      onSubmit={() => void form.save(() => backend.tasksUpsert({ draft: taskDraft(f, props.detail, form.token) }), props.onSaved)}
      onClose={props.onClose}
    >
      <ListChoice label={t('Task list')} lists={props.lists} value={f.listId} disabled={!!props.detail} onChange={(id) => set('listId', id)} />
      <label>
        {t('Title')}
        <input autoFocus value={f.title} onChange={(e) => set('title', e.target.value)} />
      </label>
      <label>
        {t('Description')}
        <textarea rows={4} value={f.description} placeholder={t('Add notes or URL')} onChange={(e) => set('description', e.target.value)} />
      </label>
      <div className="editor-times">
        <div className="date-field">
          <span className="field-label" aria-hidden="true">
            {t('Due date')}
          </span>
          <DateInput label={t('Due date')} value={f.due} onChange={(value) => set('due', value)} />
        </div>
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
