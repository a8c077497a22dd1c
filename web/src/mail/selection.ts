// Message selection: one primary message, a set of selected messages and an anchor.
export interface Selection {
  primary: string | null;
  selected: ReadonlySet<string>;
  anchor: string | null;
}

export const EMPTY_SELECTION: Selection = { primary: null, selected: new Set(), anchor: null };

export function selectOne(id: string): Selection {
  return { primary: id, selected: new Set([id]), anchor: id };
}

/** Shift: the range from the anchor to `id` in list order; the anchor stays. */
export function selectRange(sel: Selection, order: readonly string[], id: string): Selection {
  const anchor = sel.anchor ?? id;
  const a = order.indexOf(anchor);
  const b = order.indexOf(id);
  if (a < 0 || b < 0) return selectOne(id);
  const [lo, hi] = a <= b ? [a, b] : [b, a];
  return { primary: id, selected: new Set(order.slice(lo, hi + 1)), anchor };
}

/** Ctrl or Cmd: adds or removes one message. */
export function toggleOne(sel: Selection, id: string): Selection {
  const selected = new Set(sel.selected);
  if (selected.has(id)) {
    selected.delete(id);
    const primary = sel.primary === id ? ([...selected].pop() ?? null) : sel.primary;
    return { primary, selected, anchor: primary };
  }
  selected.add(id);
  return { primary: id, selected, anchor: id };
}

export function selectAll(order: readonly string[]): Selection {
  if (!order.length) return EMPTY_SELECTION;
  return { primary: order[order.length - 1], selected: new Set(order), anchor: order[0] };
}

/** After rows changed: keep the remaining ones; primary and anchor fall back to the last remaining. */
export function keepExisting(sel: Selection, order: readonly string[]): Selection {
  const present = new Set(order);
  const remaining = order.filter((id) => sel.selected.has(id));
  if (remaining.length === sel.selected.size && (!sel.primary || present.has(sel.primary))) return sel;
  const last = remaining.length ? remaining[remaining.length - 1] : null;
  return {
    primary: sel.primary && present.has(sel.primary) && sel.selected.has(sel.primary) ? sel.primary : last,
    selected: new Set(remaining),
    anchor: sel.anchor && present.has(sel.anchor) && sel.selected.has(sel.anchor) ? sel.anchor : last,
  };
}

/** Arrow keys: moves (or with Shift extends) by `step` rows from the primary message. */
export function moveBy(sel: Selection, order: readonly string[], step: number, extend: boolean): Selection {
  if (!order.length) return sel;
  const at = sel.primary ? order.indexOf(sel.primary) : -1;
  const next = at < 0 ? (step > 0 ? 0 : order.length - 1) : Math.min(order.length - 1, Math.max(0, at + step));
  const id = order[next];
  return extend ? selectRange(sel, order, id) : selectOne(id);
}
