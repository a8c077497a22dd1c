import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { ConfirmDialog, ModalFrame, NOTICE_SHOWN_MS, Notice } from './common';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// jsdom has no top layer; the browser's showModal is what keeps clicks off the window behind. Like the
// browser's, it moves the focus to the dialog's first control.
function stubModal() {
  const proto = HTMLDialogElement.prototype as HTMLDialogElement & { showModal?: () => void };
  const shown: HTMLDialogElement[] = [];
  const had = 'showModal' in proto;
  proto.showModal = function (this: HTMLDialogElement) {
    shown.push(this);
    this.setAttribute('open', '');
    this.querySelector<HTMLElement>('button, input, select, textarea')?.focus();
  };
  return {
    shown,
    restore: () => {
      if (!had) delete (proto as { showModal?: unknown }).showModal;
    },
  };
}

describe('modal dialogs', () => {
  const cases = [
    {
      name: 'frame',
      build: (escape: () => void) => (
        <ModalFrame labelledBy="t" onEscape={escape}>
          <h2 id="t">Title</h2>
          <button type="button">Inside</button>
        </ModalFrame>
      ),
    },
    {
      name: 'confirmation',
      build: (escape: () => void) => <ConfirmDialog title="Delete?" confirmLabel="Delete" onConfirm={() => undefined} onCancel={escape} />,
    },
  ];

  it.each(cases)('the $name opens as a modal dialog in the top layer, announced once', ({ build }) => {
    const modal = stubModal();
    try {
      render(
        <>
          <button type="button">Behind</button>
          {build(() => undefined)}
        </>,
      );
      expect(modal.shown).toHaveLength(1);
      expect(modal.shown[0].className).toBe('dialog-backdrop');
      // The box inside is the one dialog assistive technology sees.
      expect([...screen.queryAllByRole('dialog'), ...screen.queryAllByRole('alertdialog')]).toHaveLength(1);
      expect(modal.shown[0].contains(document.activeElement)).toBe(true);
    } finally {
      modal.restore();
    }
  });

  it("keeps the focus on the control the dialog chose over the first one the browser gives it, but not on a question's answer", () => {
    const modal = stubModal();
    try {
      const offer = render(
        <ModalFrame labelledBy="t" onEscape={() => undefined}>
          <h2 id="t">Suggestion</h2>
          <button type="button">Cancel</button>
          <button type="button" autoFocus>
            Use this draft
          </button>
        </ModalFrame>,
      );
      // Enter takes what was asked for; Cancel, the first button, is one Tab away.
      expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Use this draft' }));
      offer.unmount();
      // A question keeps Cancel under Enter: nothing is confirmed by a key pressed too soon.
      render(<ConfirmDialog title="Delete?" confirmLabel="Delete" onConfirm={() => undefined} onCancel={() => undefined} />);
      expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' }));
      expect(modal.shown).toHaveLength(2);
    } finally {
      modal.restore();
    }
  });

  it.each(cases)('Escape and the browser cancel of the $name ask the owner once and leave it open', ({ build }) => {
    const escape = vi.fn();
    render(build(escape));
    const backdrop = document.querySelector('dialog.dialog-backdrop') as HTMLDialogElement;
    fireEvent.keyDown(document.activeElement ?? backdrop, { key: 'Escape' });
    expect(escape).toHaveBeenCalledTimes(1);
    const cancel = new Event('cancel', { cancelable: true });
    backdrop.dispatchEvent(cancel);
    expect(cancel.defaultPrevented).toBe(true);
    expect(escape).toHaveBeenCalledTimes(2);
    expect(backdrop.open).toBe(true);
  });
});

describe('a passing notice', () => {
  afterEach(() => vi.useRealTimers());

  it('shows a text with its action for a few seconds, then leaves the status line empty; a new text shows again', () => {
    vi.useFakeTimers();
    const undo = <button type="button">Undo</button>;
    const { rerender } = render(<Notice text="Moved to Deleted Items. Undo is available.">{undo}</Notice>);
    const status = screen.getByRole('status');
    expect(status.textContent).toBe('Moved to Deleted Items. Undo is available.Undo');
    act(() => vi.advanceTimersByTime(NOTICE_SHOWN_MS - 1));
    expect(status.textContent).toContain('Moved to Deleted Items.');
    act(() => vi.advanceTimersByTime(1));
    expect(status.textContent).toBe('');
    expect(screen.queryByRole('button', { name: 'Undo' })).toBeNull();

    rerender(<Notice text="Sync requested.">{undo}</Notice>);
    expect(status.textContent).toBe('Sync requested.Undo');
    // A change of text starts its time again.
    act(() => vi.advanceTimersByTime(NOTICE_SHOWN_MS / 2));
    rerender(<Notice text="Export queued.">{undo}</Notice>);
    act(() => vi.advanceTimersByTime(NOTICE_SHOWN_MS - 1));
    expect(status.textContent).toBe('Export queued.Undo');
    rerender(<Notice text={null}>{undo}</Notice>);
    expect(status.textContent).toBe('');
  });
});
