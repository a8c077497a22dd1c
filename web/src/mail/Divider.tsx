// A pane divider: dragging (or the arrow keys) changes a pane size locally; the size is saved once
// when the drag ends, and the local value is dropped when that save completes unless a newer drag began.
import { useRef, useState } from 'react';
import { t } from '../i18n';

export function clampSize(value: number, min: number, max: number): number {
  return Math.round(Math.min(max, Math.max(min, value)));
}

export interface PaneSize {
  /** The size shown: the local value while dragging or saving, else the stored one. */
  value: number;
  divider: React.ReactNode;
}

export function usePaneSize(props: {
  stored: number;
  min: number;
  /** The largest size allowed now (it may depend on the window size). */
  max: () => number;
  orientation: 'vertical' | 'horizontal';
  label: string;
  save: (value: number) => Promise<unknown>;
}): PaneSize {
  const [local, setLocal] = useState<number | null>(null);
  const generation = useRef(0);
  const value = local ?? props.stored;

  const finish = (final: number) => {
    const mine = generation.current;
    props
      .save(final)
      .catch(() => undefined)
      .finally(() => {
        if (generation.current === mine) setLocal(null);
      });
  };

  const onPointerDown = (e: React.PointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    generation.current += 1;
    const start = props.orientation === 'vertical' ? e.clientX : e.clientY;
    const from = value;
    let last = from;
    const move = (ev: PointerEvent) => {
      const delta = (props.orientation === 'vertical' ? ev.clientX : ev.clientY) - start;
      last = clampSize(from + delta, props.min, props.max());
      setLocal(last);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      if (last !== props.stored) finish(last);
      else setLocal(null);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const step = e.shiftKey ? 64 : 16;
    const keys: Record<string, number> = props.orientation === 'vertical' ? { ArrowLeft: -step, ArrowRight: step } : { ArrowUp: -step, ArrowDown: step };
    if (!(e.key in keys)) return;
    e.preventDefault();
    generation.current += 1;
    const next = clampSize(value + keys[e.key], props.min, props.max());
    setLocal(next);
    finish(next);
  };

  const divider = (
    <div
      role="separator"
      tabIndex={0}
      aria-label={props.label}
      title={t(
        'Drag the dividers between folders, messages and the reading pane to resize them. Sizes are saved. Double-click a message to open it in a separate window.',
      )}
      aria-orientation={props.orientation}
      aria-valuenow={value}
      aria-valuemin={props.min}
      aria-valuemax={props.max()}
      className={`divider divider-${props.orientation}`}
      onPointerDown={onPointerDown}
      onKeyDown={onKeyDown}
    />
  );
  return { value, divider };
}
