import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Job, JobItem } from '../bindings';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, job, makeMailbox } from '../fake_bridge';
import { Activity, jobControls, orderJobs } from './Activity';

function make(id: string, state: Job['state'], failed = 0, kind: Job['kind'] = 'MoveMessages'): Job {
  const j = job(id, state);
  return { ...j, kind, progress: { ...j.progress, total: 4, failed } };
}

describe('orderJobs', () => {
  it('puts jobs needing attention first, then pending ones, then the rest', () => {
    const ordered = orderJobs([make('1', 'done'), make('2', 'running'), make('3', 'done', 2), make('4', 'cancelled', 1), make('5', 'failed')]);
    expect(ordered.map((j) => j.id)).toEqual(['3', '5', '2', '1', '4']);
  });
});

describe('jobControls', () => {
  it.each([
    ['running', 0, ['Pause', 'Cancel']],
    ['paused', 1, ['Resume', 'Retry failed', 'Cancel']],
    ['failed', 0, ['Resume', 'Cancel']],
    ['done', 2, ['Retry failed', 'Cancel remaining']],
    ['done', 0, []],
    ['cancelled', 0, []],
  ] as const)('%s with %d failed items offers %j', (state, failed, labels) => {
    expect(jobControls(make('1', state, failed)).map(([, label]) => label)).toEqual(labels);
  });

  it.each([
    ['ImportFile', 'running', 0],
    ['ImportFile', 'failed', 0],
    ['ImportFile', 'done', 2],
    ['ExportFile', 'queued', 0],
    ['ExportFile', 'failed', 0],
  ] as const)('%s %s with %d failed files offers nothing', (kind, state, failed) => {
    expect(jobControls(make('1', state, failed, kind))).toEqual([]);
  });

  it('offers nothing for jobs without controls', () => {
    expect(jobControls(make('1', 'running', 0, 'Migrate'))).toEqual([]);
  });
});

describe('Activity', () => {
  it('shows three jobs, then all of them on request and the first three again, and sends controls by job id', () => {
    const calls: [string, string][] = [];
    render(<Activity jobs={['1', '2', '3', '4'].map((id) => make(id, 'running'))} onControl={(c, id) => calls.push([c, id])} />);
    const section = screen.getByRole('region', { name: 'Activity' });
    expect(within(section).getAllByRole('listitem')).toHaveLength(3);
    fireEvent.click(screen.getByRole('button', { name: 'Show all 4 jobs' }));
    expect(within(section).getAllByRole('listitem')).toHaveLength(4);
    fireEvent.click(within(section).getAllByRole('button', { name: 'Pause' })[1]);
    expect(calls).toEqual([['jobs.pause', '2']]);
    fireEvent.click(screen.getByRole('button', { name: 'Show recent jobs' }));
    expect(within(section).getAllByRole('listitem')).toHaveLength(3);
    expect(screen.getByRole('button', { name: 'Show all 4 jobs' })).toBeTruthy();
  });
});

describe('Activity of a Drive save', () => {
  // Skipped messages of a Drive save are the ones the drive already holds; other jobs say nothing of it.
  it.each([
    ['SaveDrive', 2, '2 already in Drive'],
    ['SaveDrive', 0, null],
    ['CopyMessages', 2, null],
  ] as const)('%s with %d skipped says %j', (kind, skipped, note) => {
    const j = make('1', 'done', 0, kind);
    render(<Activity jobs={[{ ...j, progress: { ...j.progress, done: 4 - skipped, skipped } }]} onControl={() => undefined} />);
    expect(screen.getByRole('listitem').querySelector('.job-note')?.textContent ?? null).toBe(note);
  });
});

describe('the state a job shows', () => {
  it.each([
    ['SaveDrive', 'done', 'Drive save finished'],
    ['SaveDrive', 'paused', 'Drive will retry when available'],
    ['SaveDrive', 'running', 'Working…'],
    ['CopyMessages', 'done', 'Completed'],
    ['CopyMessages', 'paused', 'Paused'],
  ] as const)('%s %s says %j', (kind, state, text) => {
    render(<Activity jobs={[make('1', state, 0, kind)]} onControl={() => undefined} />);
    expect(screen.getByRole('listitem').querySelector('.job-state')?.textContent).toBe(text);
  });
});

describe('Activity without jobs', () => {
  it('says there are none yet', () => {
    render(<Activity jobs={[]} onControl={() => undefined} />);
    expect(screen.getByRole('region', { name: 'Activity' }).textContent).toBe('ActivityNo background jobs yet');
  });
});

describe('Activity details', () => {
  it('sums up, names source and destination, and lists the failed and skipped items of a job', async () => {
    const box = makeMailbox(0);
    const failedJob: Job = {
      ...make('7', 'done', 1),
      source: { account_id: '1', folder_ids: ['10'], calendar_ids: [], addressbook_ids: [], recursive: false },
      target: { account_id: '2', folder_ids: ['20'], calendar_ids: [], addressbook_ids: [], recursive: false },
      options: { version: 1, sources: [{ id: '1000', subject: 'Quarterly report' }] },
      progress: { total: 3, done: 1, failed: 1, skipped: 1 },
    };
    const item = (seq: number, local_id: string, state: JobItem['state']): JobItem => ({
      job_id: '7',
      seq,
      kind: 'Message',
      local_id,
      fingerprint: null,
      state,
      target_remote_id: null,
      attempts: 1,
      last_error: null,
    });
    setTransport(
      fakeTransport(box, {
        ...fakeHandlers(box),
        'jobs.get': () => ({
          job: failedJob,
          items_failed: [item(0, '1000', { Failed: 'Mailbox is full' })],
          items_skipped: [item(2, '1002', { Skipped: 'Already there' })],
        }),
      }),
    );
    render(<Activity jobs={[failedJob, make('8', 'running')]} folders={box.folders} accounts={box.accounts} onControl={() => undefined} />);
    const section = screen.getByRole('region', { name: 'Activity' });
    expect(section.textContent).toContain('1 need attention · 1 pending');
    expect(section.textContent).toContain('Inbox → Local Folders');
    // The bar and the count say in words what they measure.
    const bar = within(section).getAllByRole('progressbar')[0];
    expect(bar.getAttribute('aria-label')).toBe(`${bar.closest('li')!.querySelector('.job-kind')!.textContent} progress`);
    expect(bar.closest('li')!.querySelector('.job-count')!.getAttribute('title')).toBe('1 of 3 processed');
    fireEvent.click(within(section).getByRole('button', { name: 'Show details' }));
    await within(section).findByText('Could not complete: Quarterly report · Mailbox is full');
    expect(within(section).getByText('Skipped: 1002 · Already there')).toBeTruthy();
    expect(box.calls.filter((c) => c.cmd === 'jobs.get').map((c) => c.args)).toEqual([{ id: '7' }]);
  });

  it('shows why the details could not be read', async () => {
    const box = makeMailbox(0);
    setTransport(
      fakeTransport(box, {
        ...fakeHandlers(box),
        'jobs.get': () => {
          throw new FakeError('Unsupported', 'Not supported: jobs.get is not available in Phase 0');
        },
      }),
    );
    render(<Activity jobs={[make('7', 'failed', 2)]} onControl={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: 'Show details' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Not supported: jobs.get is not available in Phase 0');
  });
});
