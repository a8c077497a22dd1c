// The formatted message body: an editable region holding only cleaned markup, with its tools.
import { forwardRef, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState } from 'react';
import { msg, t } from '../i18n';
import { sanitizeHtml, sanitizeToBody } from './sanitize';
import { FormatTools, NO_SELECTION, type BodyChange, type SelectionView } from './FormatTools';
import { cellAt, indent, linkAt, rangeIn, styleOf } from './format_tools';

export interface RichBodyHandle {
  /** The body as markup to save: inline pictures point at their parts again ("cid:"). */
  html(): string;
  /** Inserts cleaned markup where the caret is (at the end when the body has no caret). */
  insert(html: string): void;
  focus(): void;
  /** Focuses the body with the caret in its first paragraph, where a reply is written. */
  focusStart(): void;
  /** Replaces the paragraph that holds exactly `old` (outside quoted text) by `next`; false when none does. */
  replaceParagraph(old: string, next: string): boolean;
  /**
   * Replaces what stands above the blocks that end the body and hold `tail` (compared without white space:
   * the signature, a reply's quote) by `html`; false, and nothing changed, when no blocks at the end do.
   */
  replaceAbove(html: string, tail: string): boolean;
}

const compact = (text: string) => text.replace(/\s+/g, '');

const DATA_IMAGE = /^data:image\/(png|jpe?g|gif|webp);base64,/i;

/** Shows inline pictures from their data addresses; the part reference is kept beside them. */
export function showPictures(root: ParentNode, pictures: ReadonlyMap<string, string>): void {
  for (const img of root.querySelectorAll('img')) {
    const src = img.getAttribute('src') ?? '';
    if (!/^cid:/i.test(src)) continue;
    const cid = src.slice(4);
    const data = pictures.get(cid);
    if (data && DATA_IMAGE.test(data)) {
      img.setAttribute('data-cid', cid);
      img.setAttribute('src', data);
    }
  }
}

/** The markup to save: shown pictures go back to their "cid:" address, then everything is cleaned. */
export function bodyMarkup(root: HTMLElement): string {
  const copy = root.cloneNode(true) as HTMLElement;
  for (const img of copy.querySelectorAll('img[data-cid]')) {
    img.setAttribute('src', `cid:${img.getAttribute('data-cid')}`);
    img.removeAttribute('data-cid');
  }
  return sanitizeHtml(copy.innerHTML);
}

function insertAtCaret(root: HTMLElement, html: string): void {
  const clean = sanitizeToBody(html);
  const nodes = [...document.importNode(clean, true).childNodes];
  const selection = window.getSelection();
  const range = selection && selection.rangeCount > 0 ? selection.getRangeAt(0) : null;
  if (range && root.contains(range.commonAncestorContainer)) {
    range.deleteContents();
    const fragment = document.createDocumentFragment();
    fragment.append(...nodes);
    const last = fragment.lastChild;
    range.insertNode(fragment);
    if (last) {
      range.setStartAfter(last);
      range.collapse(true);
      selection!.removeAllRanges();
      selection!.addRange(range);
    }
  } else {
    root.append(...nodes);
  }
}

/** Puts the caret in the body's first paragraph, where a message or reply is written. */
function caretAtStart(root: HTMLElement): void {
  const first = root.firstElementChild;
  // An empty paragraph has no height and cannot hold the caret: typing would land in the next
  // paragraph (the signature). A line break gives it a line.
  if (first && first.tagName === 'P' && first.childNodes.length === 0) first.append(document.createElement('br'));
  const selection = window.getSelection();
  if (!selection) return;
  const range = document.createRange();
  range.setStart(first && first.tagName !== 'BLOCKQUOTE' ? first : root, 0);
  range.collapse(true);
  selection.removeAllRanges();
  selection.addRange(range);
}

/** Whether the body starts with an empty paragraph: the place left for writing above a signature or quote. */
function opensWithEmptyParagraph(root: HTMLElement): boolean {
  const first = root.firstElementChild;
  return !!first && first.tagName === 'P' && (first.textContent ?? '').trim() === '' && !first.querySelector('img');
}

function run(command: string): void {
  // The web view still implements these editing commands; without them (tests) nothing happens.
  if (typeof document.execCommand === 'function') document.execCommand(command, false);
}

/** The most steps undo goes back. */
const HISTORY_STEPS = 100;
/** Typing within this time of the last keystroke is undone together with it. */
const TYPING_RUN_MS = 1000;

/**
 * The body's own undo history: copies of its content before each change. The tools change the markup
 * themselves, out of the web view's reach, so its own undo would step over them; every undo goes here.
 */
function useBodyHistory(el: React.RefObject<HTMLDivElement | null>, onEdit: () => void) {
  const past = useRef<Node[][]>([]);
  const future = useRef<Node[][]>([]);
  const typedAt = useRef(0);
  const copy = () => [...(el.current?.childNodes ?? [])].map((n) => n.cloneNode(true));
  const remember = () => {
    past.current.push(copy());
    if (past.current.length > HISTORY_STEPS) past.current.shift();
    future.current = [];
    typedAt.current = 0;
  };
  const step = (from: React.MutableRefObject<Node[][]>, to: React.MutableRefObject<Node[][]>) => {
    const root = el.current;
    const back = from.current.pop();
    if (!root || !back) return;
    to.current.push(copy());
    root.replaceChildren(...back);
    typedAt.current = 0;
    onEdit();
  };
  const typed = () => {
    const now = Date.now();
    if (now - typedAt.current > TYPING_RUN_MS) {
      past.current.push(copy());
      if (past.current.length > HISTORY_STEPS) past.current.shift();
      future.current = [];
    }
    typedAt.current = now;
  };
  return { remember, typed, undo: () => step(past, future), redo: () => step(future, past), forget: () => past.current.pop() };
}

function viewOf(root: HTMLElement, range: Range | null): SelectionView {
  if (!range) return NO_SELECTION;
  return {
    family: styleOf(root, range, 'font-family'),
    size: styleOf(root, range, 'font-size'),
    inTable: cellAt(root, range) !== null,
    inLink: linkAt(root, range) !== null,
  };
}

/**
 * The formatting tools' hold on the body: its last selection and what the tools show of it, the undo
 * history, and `change`, which applies a tool there as one undo step.
 */
function useBodyTools(
  el: React.RefObject<HTMLDivElement | null>,
  pristine: React.MutableRefObject<boolean>,
  props: { onEdit: () => void; disabled?: boolean },
) {
  /** The body's last selection: the tools act on it after a click elsewhere took the focus. */
  const lastRange = useRef<Range | null>(null);
  const [view, setView] = useState<SelectionView>(NO_SELECTION);
  const history = useBodyHistory(el, props.onEdit);

  useEffect(() => {
    const seen = () => {
      const root = el.current;
      const selection = window.getSelection();
      if (!root || !selection || selection.rangeCount === 0) return;
      const range = rangeIn(root, selection.getRangeAt(0));
      if (!range) return;
      lastRange.current = range.cloneRange();
      setView(viewOf(root, range));
    };
    document.addEventListener('selectionchange', seen);
    return () => document.removeEventListener('selectionchange', seen);
  }, []);

  useEffect(() => {
    const root = el.current;
    if (!root) return;
    // Undo and redo from the keyboard or the window's menu come here too.
    const before = (e: InputEvent) => {
      if (e.inputType === 'historyUndo' || e.inputType === 'historyRedo') {
        e.preventDefault();
        if (e.inputType === 'historyUndo') history.undo();
        else history.redo();
      } else {
        history.typed();
      }
    };
    root.addEventListener('beforeinput', before);
    return () => root.removeEventListener('beforeinput', before);
  });

  /** Applies a tool at the last selection in the body (its end when it had none), as one undo step. */
  const change = (apply: BodyChange) => {
    const root = el.current;
    if (!root || props.disabled) return;
    let range = rangeIn(root, lastRange.current);
    if (!range) {
      range = document.createRange();
      range.selectNodeContents(root);
      range.collapse(false);
    }
    const selection = window.getSelection();
    selection?.removeAllRanges();
    selection?.addRange(range);
    history.remember();
    if (apply(root, range) === false) {
      history.forget();
      return;
    }
    pristine.current = false;
    const now = selection && selection.rangeCount ? rangeIn(root, selection.getRangeAt(0)) : null;
    lastRange.current = now ? now.cloneRange() : null;
    setView(viewOf(root, now));
    props.onEdit();
  };

  return { view, change, history };
}

const TOOLS: [string, string, string | undefined][] = [
  ['bold', msg('Bold (Cmd/Ctrl B)'), 'Control+B'],
  ['italic', msg('Italic (Cmd/Ctrl I)'), 'Control+I'],
  ['underline', msg('Underline (Cmd/Ctrl U)'), 'Control+U'],
  ['insertUnorderedList', msg('Bulleted list'), undefined],
  ['insertOrderedList', msg('Numbered list'), undefined],
  ['removeFormat', msg('Clear formatting'), undefined],
];

export const RichBody = forwardRef<RichBodyHandle, { initial: string; pictures: ReadonlyMap<string, string>; onEdit: () => void; disabled?: boolean }>(
  function RichBody(props, ref) {
    const el = useRef<HTMLDivElement>(null);
    /** Nothing typed yet since the draft was placed: a click anywhere starts the writing at the top. */
    const pristine = useRef(true);
    const { view, change, history } = useBodyTools(el, pristine, props);

    // The initial markup is placed once per draft; afterwards the region owns its content.
    useLayoutEffect(() => {
      const root = el.current;
      if (!root) return;
      root.replaceChildren(...document.importNode(sanitizeToBody(props.initial), true).childNodes);
      pristine.current = true;
    }, [props.initial]);

    useLayoutEffect(() => {
      if (el.current) showPictures(el.current, props.pictures);
    }, [props.pictures, props.initial]);

    useImperativeHandle(ref, () => ({
      html: () => (el.current ? bodyMarkup(el.current) : ''),
      insert: (html: string) => {
        if (!el.current) return;
        history.remember();
        insertAtCaret(el.current, html);
        showPictures(el.current, props.pictures);
        props.onEdit();
      },
      focus: () => el.current?.focus(),
      replaceParagraph: (old: string, next: string) => {
        const root = el.current;
        if (!root || !compact(old)) return false;
        const block = [...root.children].find((c) => c.tagName !== 'BLOCKQUOTE' && compact(c.textContent ?? '') === compact(old));
        if (!block) return false;
        history.remember();
        if (next) {
          block.replaceChildren(
            ...next.split('\n').flatMap((line, i) => (i ? [document.createElement('br'), document.createTextNode(line)] : [document.createTextNode(line)])),
          );
        } else {
          block.remove();
        }
        props.onEdit();
        return true;
      },
      replaceAbove: (html: string, tail: string) => {
        const root = el.current;
        const wanted = compact(tail);
        if (!root || !wanted) return false;
        const blocks = [...root.childNodes];
        let held = '';
        let start = -1;
        for (let i = blocks.length - 1; i >= 0 && wanted.endsWith(held); i -= 1) {
          held = compact(blocks[i].textContent ?? '') + held;
          if (held === wanted) {
            start = i;
            break;
          }
        }
        if (start < 0) return false;
        history.remember();
        blocks.slice(0, start).forEach((b) => b.remove());
        blocks[start].before(...document.importNode(sanitizeToBody(html), true).childNodes);
        showPictures(root, props.pictures);
        props.onEdit();
        return true;
      },
      focusStart: () => {
        const root = el.current;
        if (!root) return;
        root.focus();
        caretAtStart(root);
      },
    }));

    return (
      <div className="rich-body">
        <FormatTools
          disabled={props.disabled}
          view={view}
          change={change}
          commands={TOOLS}
          command={(command) =>
            change(() => {
              run(command);
            })
          }
          onUndo={history.undo}
          onRedo={history.redo}
        />
        <div
          ref={el}
          className="message-editor"
          role="textbox"
          aria-multiline="true"
          aria-label={t('Write your message')}
          aria-placeholder={t('Write your message…')}
          data-placeholder={t('Write your message…')}
          contentEditable={!props.disabled}
          suppressContentEditableWarning
          tabIndex={0}
          onInput={() => {
            pristine.current = false;
            props.onEdit();
          }}
          onKeyDown={(e) => {
            if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
            const key = e.key.toLowerCase();
            if (key === 'z' || key === 'y') {
              e.preventDefault();
              if (key === 'y' || e.shiftKey) history.redo();
              else history.undo();
            } else if (e.key === '[' || e.key === ']') {
              e.preventDefault();
              const step = e.key === ']' ? 1 : -1;
              change((root, range) => indent(root, range, step));
            }
          }}
          onMouseUp={() => {
            // The first click into an untouched draft lands where the writing goes, not at the end of
            // the signature the click happened to fall after.
            const root = el.current;
            if (!root || !pristine.current || !opensWithEmptyParagraph(root)) return;
            const selection = window.getSelection();
            if (selection && !selection.isCollapsed) return;
            pristine.current = false;
            caretAtStart(root);
          }}
          onPaste={(e) => {
            // Pasted markup is cleaned like a draft's own; plain text stays text.
            const html = e.clipboardData.getData('text/html');
            const text = e.clipboardData.getData('text/plain');
            if (!html && !text) return;
            e.preventDefault();
            if (!el.current) return;
            history.remember();
            insertAtCaret(el.current, html || text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/\n/g, '<br>'));
            props.onEdit();
          }}
          onDrop={(e) => {
            // Only text moved inside the body may be dropped; outside markup and files are refused here.
            if (e.dataTransfer.types.includes('Files') || e.dataTransfer.types.includes('text/html')) e.preventDefault();
          }}
        />
      </div>
    );
  },
);
