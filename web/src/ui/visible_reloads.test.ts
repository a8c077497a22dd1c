import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { visibleReloads } from './visible_reloads';

function setHidden(hidden: boolean) {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  document.dispatchEvent(new Event('visibilitychange'));
}

describe('visibleReloads', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    setHidden(false);
    vi.useRealTimers();
  });

  it('gathers the asks of 250 ms into one reload, and a later ask into another', () => {
    const reload = vi.fn();
    const reloads = visibleReloads(reload);
    reloads.ask();
    reloads.ask();
    vi.advanceTimersByTime(249);
    expect(reload).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(reload).toHaveBeenCalledTimes(1);
    reloads.ask();
    vi.advanceTimersByTime(250);
    expect(reload).toHaveBeenCalledTimes(2);
    reloads.dispose();
  });

  it('keeps the asks made while hidden for when the window is shown, once', () => {
    const reload = vi.fn();
    const reloads = visibleReloads(reload);
    setHidden(true);
    reloads.ask();
    reloads.ask();
    vi.advanceTimersByTime(1000);
    expect(reload).not.toHaveBeenCalled();
    setHidden(false);
    vi.advanceTimersByTime(250);
    expect(reload).toHaveBeenCalledTimes(1);
    setHidden(true);
    setHidden(false);
    vi.advanceTimersByTime(1000);
    expect(reload).toHaveBeenCalledTimes(1);
    reloads.dispose();
  });

  it('runs nothing once disposed', () => {
    const reload = vi.fn();
    const reloads = visibleReloads(reload);
    reloads.ask();
    setHidden(true);
    reloads.ask();
    reloads.dispose();
    setHidden(false);
    vi.advanceTimersByTime(1000);
    expect(reload).not.toHaveBeenCalled();
  });
});
