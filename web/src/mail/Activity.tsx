// The activity list of the folder pane: background jobs with their progress and controls.
import { useState } from 'react';
import type { Job } from '../bindings';
import { msg, t } from '../i18n';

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
  return jobs.map((j, i) => ({ j, i })).sort((a, b) => rank(a.j) - rank(b.j) || a.i - b.i).map((x) => x.j);
}

/** The controls a job offers, as [command, label] pairs. */
export function jobControls(job: Job): [string, string][] {
  if (!CONTROLLED.has(job.kind)) return [];
  const c: [string, string][] = [];
  if (job.state === 'queued' || job.state === 'running') c.push(['jobs.pause', msg('Pause')]);
  if (job.state === 'paused' || job.state === 'failed') c.push(['jobs.resume', msg('Resume')]);
  if (job.progress.failed > 0 && (job.state === 'done' || job.state === 'paused' || job.state === 'failed')) {
    c.push(['jobs.retry_failed', msg('Retry failed')]);
  }
  if (job.state === 'done' && job.progress.failed > 0) c.push(['jobs.cancel', msg('Cancel remaining')]);
  else if (job.state !== 'done' && job.state !== 'cancelled') c.push(['jobs.cancel', msg('Cancel')]);
  return c;
}

export function Activity(props: { jobs: readonly Job[]; onControl: (command: string, id: string) => void }) {
  const [all, setAll] = useState(false);
  const ordered = orderJobs(props.jobs);
  if (!ordered.length) return null;
  const shown = all ? ordered : ordered.slice(0, 3);
  return (
    <section className="activity" aria-labelledby="activity-heading">
      <h3 id="activity-heading">{t('Activity')}</h3>
      <ul>
        {shown.map((job) => {
          const { total, done, failed, skipped } = job.progress;
          const label = t(KIND_TEXT[job.kind] ?? msg('Background task'));
          return (
            <li key={job.id} className={needsAttention(job) ? 'attention' : undefined}>
              <span className="job-kind">{label}</span> <span className="job-count">{`${done}/${total}`}</span>
              <progress aria-label={label} max={Math.max(total, 1)} value={Math.min(done + failed + skipped, Math.max(total, 1))} />
              <span className="job-state">{job.error ?? t(STATE_TEXT[job.state])}</span>
              {jobControls(job).map(([command, text]) => (
                <button key={command} type="button" onClick={() => props.onControl(command, job.id)}>
                  {t(text)}
                </button>
              ))}
            </li>
          );
        })}
      </ul>
      {!all && ordered.length > 3 && (
        <button type="button" onClick={() => setAll(true)}>
          {t('Show all {0} jobs', ordered.length)}
        </button>
      )}
    </section>
  );
}
