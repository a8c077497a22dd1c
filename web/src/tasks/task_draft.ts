// The task editor's fields and the record "tasks.upsert" receives.
import type { Task, TaskDate, TaskDetail, TaskDraft, TaskStatus } from '../bindings';

export interface TaskFields {
  listId: string;
  title: string;
  description: string;
  /** "YYYY-MM-DD" or empty for no due date. */
  due: string;
  status: TaskStatus;
}

export function taskFields(task: Task | null, listId: string): TaskFields {
  return {
    listId: task?.list_id ?? listId,
    title: task?.title ?? '',
    description: task?.description ?? '',
    due: task?.due ? dueDateText(task.due) : '',
    status: task?.status ?? 'NeedsAction',
  };
}

/** The calendar date of a due value: a date as it is, an instant as its local date. */
export function dueDateText(due: TaskDate): string {
  if ('Date' in due) return due.Date.slice(0, 10);
  const d = new Date(due.Instant);
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

/** Percent complete that goes with a status: 100 when completed, 0 when reopened, else as it was. */
function percentFor(status: TaskStatus, before: TaskStatus, percent: number): number {
  if (status === 'Completed') return 100;
  if (status === 'NeedsAction' && before === 'Completed') return 0;
  return percent;
}

/**
 * The draft of a new task (id and revision null, a fresh creation token, no start, percent and priority 0)
 * or of an edited one (its fields and revision kept, the editor's fields over them).
 */
export function taskDraft(f: TaskFields, loaded: TaskDetail | null, creationToken: string): TaskDraft {
  const t = loaded?.task ?? null;
  const dueUnchanged = t?.due ? dueDateText(t.due) === f.due : f.due === '';
  const due: TaskDate | null = dueUnchanged ? (t?.due ?? null) : f.due ? { Date: f.due } : null;
  return {
    id: t ? t.id : null,
    list_id: f.listId,
    expected_revision: loaded ? loaded.revision : null,
    creation_token: t ? null : creationToken,
    title: f.title.trim(),
    description: f.description,
    start: t ? t.start : null,
    due,
    tz: t ? t.tz : null,
    status: f.status,
    percent_complete: percentFor(f.status, t?.status ?? 'NeedsAction', t?.percent_complete ?? 0),
    priority: t ? t.priority : 0,
  };
}

/** The draft the completion switch saves: completed at 100 %, or needing action at 0 %. */
export function completionDraft(detail: TaskDetail, done: boolean): TaskDraft {
  const t = detail.task;
  return {
    id: t.id,
    list_id: t.list_id,
    expected_revision: detail.revision,
    creation_token: null,
    title: t.title,
    description: t.description,
    start: t.start,
    due: t.due,
    tz: t.tz,
    status: done ? 'Completed' : 'NeedsAction',
    percent_complete: done ? 100 : 0,
    priority: t.priority,
  };
}
