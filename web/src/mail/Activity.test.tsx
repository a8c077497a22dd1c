import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Job } from '../bindings';
import { job } from '../fake_bridge';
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

  it('offers nothing for jobs that are not transfers', () => {
    expect(jobControls(make('1', 'running', 0, 'ImportFile'))).toEqual([]);
  });
});

describe('Activity', () => {
  it('shows three jobs, then all of them on request, and sends controls by job id', () => {
    const calls: [string, string][] = [];
    render(<Activity jobs={['1', '2', '3', '4'].map((id) => make(id, 'running'))} onControl={(c, id) => calls.push([c, id])} />);
    const section = screen.getByRole('region', { name: 'Activity' });
    expect(within(section).getAllByRole('listitem')).toHaveLength(3);
    fireEvent.click(screen.getByRole('button', { name: 'Show all 4 jobs' }));
    expect(within(section).getAllByRole('listitem')).toHaveLength(4);
    fireEvent.click(within(section).getAllByRole('button', { name: 'Pause' })[1]);
    expect(calls).toEqual([['jobs.pause', '2']]);
  });
});
