// The formatted message body: an editable region holding only cleaned markup, with its tools.
import { forwardRef, useImperativeHandle, useLayoutEffect, useRef } from 'react';
import { msg, t } from '../i18n';
import { sanitizeHtml, sanitizeToBody } from './sanitize';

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
  // The web view still implements the editing commands; without them (tests) nothing happens.
  if (typeof document.execCommand === 'function') document.execCommand(command, false);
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
        <div className="toolbar format-tools" role="toolbar" aria-label={t('Text formatting')}>
          {TOOLS.map(([command, label, keys]) => (
            <button
              key={command}
              type="button"
              aria-label={t(label)}
              title={t(label)}
              aria-keyshortcuts={keys}
              disabled={props.disabled}
              // Keeps the selection in the body while the button is pressed.
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => {
                run(command);
                props.onEdit();
              }}
            >
              {t(label).charAt(0)}
            </button>
          ))}
        </div>
        <div
          ref={el}
          className="message-editor"
          role="textbox"
          aria-multiline="true"
          aria-label={t('Write your message')}
          contentEditable={!props.disabled}
          suppressContentEditableWarning
          tabIndex={0}
          onInput={() => {
            pristine.current = false;
            props.onEdit();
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
