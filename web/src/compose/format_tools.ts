// The formatting tools' changes to the body's markup: marks and styles on the selected text, alignment
// and indentation of the blocks it touches, links, tables and their rows and columns. Everything made
// here is of the elements and styles the body's cleaning keeps.

/** The style properties the font tools set on the selected text. */
export type TextStyle = 'font-family' | 'font-size' | 'color' | 'background-color';

/** The marks the tools toggle on the selected text. */
export type Mark = 's' | 'sub' | 'sup';

export type Alignment = 'left' | 'center' | 'right' | 'justify';

/** The font sizes offered, in points; larger and smaller step through them. */
export const FONT_SIZES = [8, 10, 12, 14, 18, 24, 36] as const;
/** The size the body's text has without a size of its own. */
export const DEFAULT_FONT_SIZE = 12;
/** The families offered; "" is the system's own. */
export const FONT_FAMILIES = ['', 'Times New Roman', 'Courier New'] as const;

/** The step of one indentation, and the most a block is indented. */
const INDENT_STEP = 40;
const INDENT_MOST = 400;

const BLOCKS = new Set(['P', 'DIV', 'LI', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'PRE', 'BLOCKQUOTE', 'TD', 'TH']);

/** The selection when it lies in the body, else null. */
export function rangeIn(root: HTMLElement, range: Range | null): Range | null {
  return range && root.contains(range.commonAncestorContainer) ? range : null;
}

function select(range: Range): void {
  const selection = window.getSelection();
  if (!selection) return;
  selection.removeAllRanges();
  selection.addRange(range);
}

function closestIn(root: HTMLElement, node: Node, test: (el: Element) => boolean): Element | null {
  for (let n: Node | null = node; n && n !== root; n = n.parentNode) {
    if (n instanceof Element && test(n)) return n;
  }
  return null;
}

function unwrap(el: Element): void {
  el.replaceWith(...el.childNodes);
}

/**
 * Toggles a mark on the selected text: inside the mark already, the mark is taken off; else the text is
 * marked (superscript and subscript replace each other).
 */
export function toggleMark(root: HTMLElement, range: Range, mark: Mark): boolean {
  const tag = mark.toUpperCase();
  const start = closestIn(root, range.startContainer, (el) => el.tagName === tag);
  if (start && start === closestIn(root, range.endContainer, (el) => el.tagName === tag)) {
    unwrap(start);
    return true;
  }
  if (range.collapsed) return false;
  const other = mark === 'sub' ? 'SUP' : mark === 'sup' ? 'SUB' : null;
  const contents = range.extractContents();
  for (const el of contents.querySelectorAll(other ? `${tag},${other}` : tag)) unwrap(el);
  if (other) {
    const outer = () => closestIn(root, range.startContainer, (el) => el.tagName === other);
    for (let around = outer(); around; around = outer()) splitAround(range, around);
  }
  const wrapper = document.createElement(mark);
  wrapper.append(contents);
  range.insertNode(wrapper);
  range.selectNodeContents(wrapper);
  select(range);
  return true;
}

/**
 * Moves the content at the collapsed `range` (just taken out of `el`) out of `el`: what followed it goes
 * into a copy of `el` after it, and the range ends up between the two.
 */
function splitAround(range: Range, el: Element): void {
  const tail = document.createRange();
  tail.setStart(range.startContainer, range.startOffset);
  tail.setEnd(el, el.childNodes.length);
  const rest = el.cloneNode(false) as Element;
  rest.append(tail.extractContents());
  el.after(rest);
  if (!rest.textContent) rest.remove();
  range.setStartAfter(el);
  range.collapse(true);
  if (!el.textContent) el.remove();
}

/**
 * Gives the selected text one value of a style; the same style inside the selection gives way to it. The
 * empty value takes the style away, out of the elements around the selection too.
 */
export function applyStyle(root: HTMLElement, range: Range, property: TextStyle, value: string): boolean {
  if (range.collapsed) return false;
  // A family named in several words is quoted, as the style's syntax wants.
  const probe = document.createElement('span');
  probe.style.setProperty(property, property === 'font-family' && /\s/.test(value) ? `"${value}"` : value);
  const wanted = probe.style.getPropertyValue(property);
  if (styleOf(root, range, property) === wanted) return false;
  const contents = range.extractContents();
  for (const el of contents.querySelectorAll<HTMLElement>('[style]')) {
    el.style.removeProperty(property);
    if (!el.getAttribute('style')?.trim()) {
      el.removeAttribute('style');
      if (el.tagName === 'SPAN' && el.attributes.length === 0) unwrap(el);
    }
  }
  const nodes = [...contents.childNodes];
  let holder: Node = contents;
  if (value) {
    const span = document.createElement('span');
    span.style.setProperty(property, wanted);
    span.append(contents);
    holder = span;
  } else {
    for (let around = closestIn(root, range.startContainer, (el) => el instanceof HTMLElement && el.style.getPropertyValue(property) !== ''); around;) {
      splitAround(range, around);
      around = closestIn(root, range.startContainer, (el) => el instanceof HTMLElement && el.style.getPropertyValue(property) !== '');
    }
  }
  const first = holder === contents ? nodes[0] : holder;
  const last = holder === contents ? nodes[nodes.length - 1] : holder;
  range.insertNode(holder);
  if (first && last) {
    range.setStartBefore(first);
    range.setEndAfter(last);
  }
  select(range);
  return true;
}

function textNodesOf(root: HTMLElement, range: Range): Text[] {
  if (range.collapsed) return range.startContainer instanceof Text ? [range.startContainer] : [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (range.intersectsNode(n) && (n.textContent ?? '').trim() !== '') nodes.push(n as Text);
  }
  return nodes;
}

/** The style's value where it is set on or above `node` in the body; "" where it is not. */
function styleAt(root: HTMLElement, node: Node, property: TextStyle): string {
  const el = closestIn(root, node, (e) => e instanceof HTMLElement && e.style.getPropertyValue(property) !== '');
  return el instanceof HTMLElement ? el.style.getPropertyValue(property) : '';
}

/** The style's value over the selected text: one value, "" where none is set, null where it is mixed. */
export function styleOf(root: HTMLElement, range: Range, property: TextStyle): string | null {
  const nodes = textNodesOf(root, range);
  const values = new Set(nodes.map((n) => styleAt(root, n, property)));
  if (values.size > 1) return null;
  return values.size ? [...values][0] : styleAt(root, range.startContainer, property);
}

/** The size, in points, one step larger or smaller than the selection's (the selection's first text). */
export function steppedSize(root: HTMLElement, range: Range, step: 1 | -1): number {
  const first = textNodesOf(root, range)[0] ?? range.startContainer;
  const current = Number.parseFloat(styleAt(root, first, 'font-size')) || DEFAULT_FONT_SIZE;
  if (step > 0) return FONT_SIZES.find((s) => s > current) ?? FONT_SIZES[FONT_SIZES.length - 1];
  return [...FONT_SIZES].reverse().find((s) => s < current) ?? FONT_SIZES[0];
}

/**
 * The innermost blocks the selection touches. Text standing in the body without a block gets one first,
 * so that it can be aligned and indented like the rest.
 */
function blocksOf(root: HTMLElement, range: Range): HTMLElement[] {
  let run: ChildNode[] = [];
  const close = () => {
    if (run.length && run.some((n) => range.intersectsNode(n))) {
      // Moving the text resets a range inside it; the range is put back where it was.
      const { startContainer, startOffset, endContainer, endOffset } = range;
      const div = document.createElement('div');
      run[0].before(div);
      div.append(...run);
      range.setStart(startContainer, startOffset);
      range.setEnd(endContainer, endOffset);
    }
    run = [];
  };
  for (const child of [...root.childNodes]) {
    if (child instanceof Element && (BLOCKS.has(child.tagName) || ['UL', 'OL', 'TABLE', 'HR'].includes(child.tagName))) close();
    else run.push(child);
  }
  close();
  const all = [...root.querySelectorAll<HTMLElement>([...BLOCKS].join(','))].filter((b) => range.intersectsNode(b));
  return all.filter((b) => !all.some((other) => other !== b && b.contains(other)));
}

export function align(root: HTMLElement, range: Range, alignment: Alignment): boolean {
  let changed = false;
  for (const b of blocksOf(root, range)) {
    changed ||= b.style.textAlign !== alignment;
    b.style.textAlign = alignment;
  }
  return changed;
}

/** Moves the blocks one step in or out; a block at the margin stays there. */
export function indent(root: HTMLElement, range: Range, step: 1 | -1): boolean {
  let moved = false;
  for (const b of blocksOf(root, range)) {
    const now = Number.parseFloat(b.style.marginLeft) || 0;
    const next = Math.min(INDENT_MOST, Math.max(0, now + step * INDENT_STEP));
    if (next === now) continue;
    moved = true;
    if (next) b.style.marginLeft = `${next}px`;
    else b.style.removeProperty('margin-left');
    if (!b.getAttribute('style')) b.removeAttribute('style');
  }
  return moved;
}

/** Whether a typed link address is one the body may hold: a web address with a host, or a mail address. */
export function linkAddressValid(address: string): boolean {
  const value = address.trim();
  if (/^mailto:/i.test(value)) return /^mailto:[^\s@]+@[^\s@]+$/i.test(value);
  if (!/^https?:\/\//i.test(value)) return false;
  try {
    return new URL(value).host !== '';
  } catch {
    return false;
  }
}

/** Makes the selection a link to `address`; with nothing selected the address itself is inserted as one. */
export function insertLink(root: HTMLElement, range: Range, address: string): void {
  const href = address.trim();
  const existing = closestIn(root, range.commonAncestorContainer, (el) => el.tagName === 'A');
  if (existing) {
    existing.setAttribute('href', href);
    return;
  }
  const a = document.createElement('a');
  a.setAttribute('href', href);
  if (range.collapsed) {
    a.textContent = href;
    range.insertNode(a);
    range.setStartAfter(a);
    range.collapse(true);
    select(range);
    return;
  }
  const contents = range.extractContents();
  for (const inner of contents.querySelectorAll('a')) unwrap(inner);
  a.append(contents);
  range.insertNode(a);
  range.selectNodeContents(a);
  select(range);
}

/** The link the selection is in, if any. */
export function linkAt(root: HTMLElement, range: Range): HTMLAnchorElement | null {
  return closestIn(root, range.commonAncestorContainer, (el) => el.tagName === 'A') as HTMLAnchorElement | null;
}

export function removeLink(root: HTMLElement, range: Range): boolean {
  const a = linkAt(root, range);
  if (a) unwrap(a);
  return !!a;
}

function emptyCell(): HTMLTableCellElement {
  const td = document.createElement('td');
  td.append(document.createElement('br'));
  return td;
}

/**
 * Puts a table of empty cells after the block holding the caret (a table may not stand inside a paragraph),
 * with an empty paragraph after it for writing on, and the caret in its first cell.
 */
export function insertTable(root: HTMLElement, range: Range | null, rows = 2, columns = 2): void {
  const table = document.createElement('table');
  table.setAttribute('border', '1');
  table.style.borderCollapse = 'collapse';
  const body = document.createElement('tbody');
  for (let r = 0; r < rows; r += 1) {
    const tr = document.createElement('tr');
    for (let c = 0; c < columns; c += 1) tr.append(emptyCell());
    body.append(tr);
  }
  table.append(body);
  const after = document.createElement('p');
  after.append(document.createElement('br'));
  let top: Node | null = range ? range.startContainer : null;
  while (top && top.parentNode !== root) top = top.parentNode;
  if (top) (top as ChildNode).after(table, after);
  else root.append(table, after);
  const caret = document.createRange();
  caret.setStart(table.querySelector('td')!, 0);
  caret.collapse(true);
  select(caret);
}

/** The cell holding the selection, with its row and table, when the selection is in a table of the body. */
export function cellAt(root: HTMLElement, range: Range): { cell: HTMLTableCellElement; row: HTMLTableRowElement; table: HTMLTableElement } | null {
  const cell = closestIn(root, range.startContainer, (el) => el.tagName === 'TD' || el.tagName === 'TH') as HTMLTableCellElement | null;
  const row = cell?.parentElement;
  const table = cell ? (closestIn(root, cell, (el) => el.tagName === 'TABLE') as HTMLTableElement | null) : null;
  if (!cell || !(row instanceof HTMLTableRowElement) || !table) return null;
  return { cell, row, table };
}

export type TableChange = 'addRow' | 'addColumn' | 'deleteRow' | 'deleteColumn' | 'deleteTable';

/** Changes the table the selection is in: a row below, a column to the right, or the selection's row, column or table taken away. */
export function changeTable(root: HTMLElement, range: Range, change: TableChange): boolean {
  const at = cellAt(root, range);
  if (!at) return false;
  const { cell, row, table } = at;
  const rows = [...table.rows];
  const column = cell.cellIndex;
  if (change === 'addRow') {
    const tr = document.createElement('tr');
    const width = Math.max(...rows.map((r) => r.cells.length));
    for (let c = 0; c < width; c += 1) tr.append(emptyCell());
    row.after(tr);
  } else if (change === 'addColumn') {
    for (const r of rows) {
      const next = emptyCell();
      const here = r.cells[Math.min(column, r.cells.length - 1)];
      if (here) here.after(next);
      else r.append(next);
    }
  } else if (change === 'deleteRow') {
    row.remove();
  } else if (change === 'deleteColumn') {
    for (const r of rows) r.cells[column]?.remove();
  }
  if (change === 'deleteTable' || table.querySelectorAll('td, th').length === 0) table.remove();
  return true;
}
