// The activity list of the folder pane: background jobs with their progress and controls.
import { useState } from 'react';
import type { Account, Folder, Job, JobItem, Scope } from '../bindings';
import { backend } from '../bridge';
import { failureText, msg, t } from '../i18n';
import { accountName } from '../accounts/account_name';

const KIND_TEXT: Partial<Record<Job['kind'], string>> = {
  ImportFile: msg('Import mail'),
  ExportFile: msg('Export mail'),
  SaveDrive: msg('Save to Drive'),
  CopyMessages: msg('Copy mail'),
  MoveMessages: msg('Move mail'),
  CopyEvents: msg('Copy appointments'),
  MoveEvents: msg('Move appointments'),
};

const STATE_TEXT: Record<Job['state'], string> = {
  done: msg('Completed'),
  queued: msg('Queued'),
  running: msg('Working…'),
  paused: msg('Paused'),
  cancelled: msg('Cancelled'),
  failed: msg('Could not complete'),
};

/** A Drive save says its own end; it pauses itself while the drive asks it to wait, and is started again later. */
const DRIVE_STATE_TEXT: Partial<Record<Job['state'], string>> = {
  done: msg('Drive save finished'),
  paused: msg('Drive will retry when available'),
};

function stateText(job: Job): string {
  return t((job.kind === 'SaveDrive' ? DRIVE_STATE_TEXT[job.state] : undefined) ?? STATE_TEXT[job.state]);
}

const CONTROLLED = new Set<Job['kind']>(['CopyMessages', 'MoveMessages', 'CopyEvents', 'MoveEvents', 'SaveDrive']);

export function needsAttention(job: Job): boolean {
  return job.state === 'failed' || (job.progress.failed > 0 && job.state !== 'cancelled');
}

function pending(job: Job): boolean {
  return job.state === 'queued' || job.state === 'running' || job.state === 'paused' || job.state === 'failed';
}

/** Jobs needing attention first, then pending ones, then the rest; stable within each group. */
export function orderJobs(jobs: readonly Job[]): Job[] {
  const rank = (j: Job) => (needsAttention(j) ? 0 : pending(j) ? 1 : 2);
  return jobs
    .map((j, i) => ({ j, i }))
    .sort((a, b) => rank(a.j) - rank(b.j) || a.i - b.i)
    .map((x) => x.j);
}

/** The commands that steer one job from the activity list. */
export type JobControl = 'jobs.pause' | 'jobs.resume' | 'jobs.retry_failed' | 'jobs.cancel';

/**
 * The controls a job offers, as [command, label] pairs. Imports and exports of message files offer none:
 * once recorded, they run to their end.
 */
export function jobControls(job: Job): [JobControl, string][] {
  if (!CONTROLLED.has(job.kind)) return [];
  const c: [JobControl, string][] = [];
  if (job.state === 'queued' || job.state === 'running') c.push(['jobs.pause', msg('Pause')]);
  if (job.state === 'paused' || job.state === 'failed') c.push(['jobs.resume', msg('Resume')]);
  const retryable = job.state === 'done' || job.state === 'failed' || job.state === 'paused';
  if (job.progress.failed > 0 && retryable) c.push(['jobs.retry_failed', msg('Retry failed')]);
  if (job.state === 'done' && job.progress.failed > 0) c.push(['jobs.cancel', msg('Cancel remaining')]);
  else if (job.state !== 'done' && job.state !== 'cancelled') c.push(['jobs.cancel', msg('Cancel')]);
  return c;
}

/** What a job scope names: its folders (by name, when known), else its account; empty when nothing is known. */
export function scopeText(scope: Scope | null | undefined, folders: readonly Folder[], accounts: readonly Account[]): string {
  if (!scope) return '';
  const names = scope.folder_ids.map((id) => folders.find((f) => f.id === id)?.name).filter((n): n is string => !!n);
  if (names.length) return names.join(', ');
  const account = accounts.find((a) => a.id === scope.account_id);
  return account ? accountName(account) : '';
}

/** The subjects a message transfer recorded for its sources, by message id. */
function sourceSubjects(job: Job): Map<string, string> {
  const options = job.options as { version?: unknown; sources?: unknown } | null;
  const out = new Map<string, string>();
  if (!options || options.version !== 1 || !Array.isArray(options.sources)) return out;
  for (const s of options.sources) {
    const v = s as { id?: unknown; subject?: unknown } | null;
    if (v && typeof v.id === 'string' && typeof v.subject === 'string') out.set(v.id, v.subject);
  }
  return out;
}

function itemReason(item: JobItem): string {
  const state = item.state;
  if (typeof state === 'object' && state !== null) return 'Failed' in state ? state.Failed : state.Skipped;
  return item.last_error ?? '';
}

/** The failed and skipped items of one job, read with "jobs.get" when shown. */
function JobDetails(props: { job: Job }) {
  const [detail, setDetail] = useState<{ failed: JobItem[]; skipped: JobItem[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [loading, setLoading] = useState(false);
  const toggle = () => {
    if (open) {
      setOpen(false);
      return;
    }
    setOpen(true);
    setLoading(true);
    setError(null);
    backend
      .jobsGet({ id: props.job.id })
      .then(
        (answer) => setDetail({ failed: answer?.items_failed ?? [], skipped: answer?.items_skipped ?? [] }),
        (e) => setError(failureText(e)),
      )
      .finally(() => setLoading(false));
  };
  const subjects = sourceSubjects(props.job);
  const line = (item: JobItem, label: string) => {
    const what = subjects.get(item.local_id) || item.local_id;
    const reason = itemReason(item);
    return <li key={`${label}-${item.seq}`}>{`${t(label)}: ${what}${reason ? ` · ${failureText(reason)}` : ''}`}</li>;
  };
  return (
    <div className="job-details">
      <button type="button" aria-expanded={open} onClick={toggle}>
        {open ? t('Hide details') : t('Show details')}
      </button>
      {open && loading && <p role="status">{t('Loading details…')}</p>}
      {open && error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      {open && detail && !loading && (
        <ul>
          {detail.failed.map((item) => line(item, msg('Could not complete')))}
          {detail.skipped.map((item) => line(item, msg('Skipped')))}
        </ul>
      )}
    </div>
  );
}

export function Activity(props: {
  jobs: readonly Job[];
  onControl: (command: JobControl, id: string) => void;
  folders?: readonly Folder[];
  accounts?: readonly Account[];
}) {
  const [all, setAll] = useState(false);
  const ordered = orderJobs(props.jobs);
  if (!ordered.length) {
    return (
      <section className="activity" aria-labelledby="activity-heading">
        <h3 id="activity-heading">{t('Activity')}</h3>
        <p className="hint">{t('No background jobs yet')}</p>
      </section>
    );
  }
  const shown = all ? ordered : ordered.slice(0, 3);
  const attention = ordered.filter(needsAttention).length;
  const busy = ordered.filter((j) => !needsAttention(j) && pending(j)).length;
  const summary = [attention ? t('{0} need attention', attention) : null, busy ? t('{0} pending', busy) : null].filter(Boolean).join(' · ');
  return (
    <section className="activity" aria-labelledby="activity-heading">
      <h3 id="activity-heading">{t('Activity')}</h3>
      {summary && <p className="activity-summary">{summary}</p>}
      <ul>
        {shown.map((job) => {
          const { total, done, failed, skipped } = job.progress;
          const label = t(KIND_TEXT[job.kind] ?? msg('Background task'));
          const from = scopeText(job.source, props.folders ?? [], props.accounts ?? []);
          const to = scopeText(job.target, props.folders ?? [], props.accounts ?? []);
          return (
            <li key={job.id} className={needsAttention(job) ? 'attention' : undefined}>
              <span className="job-kind">{label}</span> <span className="job-count" title={t('{0} of {1} processed', done, total)}>{`${done}/${total}`}</span>
              {(from || to) && <span className="job-route">{from && to ? `${from} → ${to}` : from || to}</span>}
              <progress aria-label={t('{0} progress', label)} max={Math.max(total, 1)} value={Math.min(done + failed + skipped, Math.max(total, 1))} />
              <span className="job-state">{job.error ?? stateText(job)}</span>
              {job.kind === 'SaveDrive' && skipped > 0 && (
                // A Drive save skips the messages the drive already holds.
                <span className="job-note">{t('{0} already in Drive', skipped)}</span>
              )}
              {jobControls(job).map(([command, text]) => (
                <button key={command} type="button" onClick={() => props.onControl(command, job.id)}>
                  {t(text)}
                </button>
              ))}
              {CONTROLLED.has(job.kind) && (failed > 0 || skipped > 0) && <JobDetails job={job} />}
            </li>
          );
        })}
      </ul>
      {ordered.length > 3 && (
        <button type="button" onClick={() => setAll(!all)}>
          {all ? t('Show recent jobs') : t('Show all {0} jobs', ordered.length)}
        </button>
      )}
    </section>
  );
}
