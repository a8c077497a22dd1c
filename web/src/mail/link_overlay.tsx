// The links of a message body. The body runs in a frame without scripts; where the shell stops every
// navigation of the window (it says so with `__quillpostNativeMessageLinks`), the page lays a transparent
// link of its own over each box of each acceptable link of the body, so that links can be focused, named and
// opened through the page's opener. Loaded on demand, with the first body shown where the shell intercepts.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { checkLink } from './links';

/** How often the overlay is measured again while the page is shown. */
export const REMEASURE_MS = 120;

/** One box of a link, in the frame's coordinates. */
export interface LinkBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** One acceptable link of the body, with the boxes that show it (the link's and those of its images). */
export interface OverlayLink {
  element: HTMLAnchorElement;
  address: string;
  name: string;
  boxes: LinkBox[];
}

function boxesOf(element: Element): LinkBox[] {
  return [...element.getClientRects()].filter((r) => r.width > 0 && r.height > 0).map((r) => ({ left: r.left, top: r.top, width: r.width, height: r.height }));
}

/** The visible boxes of a link: its own and those of the images inside it. */
function linkBoxes(element: HTMLAnchorElement): LinkBox[] {
  return [...boxesOf(element), ...[...element.querySelectorAll('img')].flatMap(boxesOf)];
}

/** The acceptable links of `doc` with their visible boxes; a link with none is left out. */
export function overlayLinks(doc: Document): OverlayLink[] {
  const out: OverlayLink[] = [];
  for (const element of doc.querySelectorAll<HTMLAnchorElement>('a[href]')) {
    const address = element.getAttribute('href') ?? '';
    if ('error' in checkLink(address)) continue;
    const images = [...element.querySelectorAll('img')];
    const boxes = linkBoxes(element);
    if (boxes.length === 0) continue;
    const text = (element.textContent ?? '').trim();
    const alt = images.map((i) => (i.getAttribute('alt') ?? '').trim()).find((a) => a) ?? '';
    out.push({ element, address, name: text || alt || address, boxes });
  }
  return out;
}

/** Takes the body's own links out of the focus order and out of what assistive technology reads. */
export function hideBodyLinks(doc: Document): void {
  for (const element of doc.querySelectorAll<HTMLAnchorElement>('a[href]')) {
    element.setAttribute('tabindex', '-1');
    element.setAttribute('aria-hidden', 'true');
  }
}

/** The geometry of an overlay, compared to decide whether it must be drawn again. */
function geometry(links: OverlayLink[]): string {
  return JSON.stringify(links.map((l) => [l.address, l.name, l.boxes]));
}

function inside(boxes: LinkBox[], x: number, y: number): boolean {
  return boxes.some((b) => x >= b.left && x <= b.left + b.width && y >= b.top && y <= b.top + b.height);
}

/**
 * The overlay of the frame's links, measured at once when the frame loads, every 120 ms, when the frame
 * changes size and when the window gains focus, but not while the page is hidden.
 */
export function LinkOverlay(props: { frame: RefObject<HTMLIFrameElement | null>; onOpen: (address: string) => void }) {
  const { frame, onOpen } = props;
  const [links, setLinks] = useState<OverlayLink[]>([]);
  const drawn = useRef('');
  const layer = useRef<HTMLDivElement>(null);

  const measure = useCallback(() => {
    if (document.hidden) return;
    const doc = frame.current?.contentDocument;
    if (!doc) return;
    hideBodyLinks(doc);
    const found = overlayLinks(doc);
    const shape = geometry(found);
    if (shape === drawn.current) return;
    drawn.current = shape;
    setLinks(found);
  }, [frame]);

  useEffect(() => {
    const element = frame.current;
    measure();
    const timer = setInterval(measure, REMEASURE_MS);
    element?.addEventListener('load', measure);
    window.addEventListener('focus', measure);
    const resized = typeof ResizeObserver === 'undefined' || !element ? null : new ResizeObserver(measure);
    if (resized && element) resized.observe(element);
    return () => {
      clearInterval(timer);
      element?.removeEventListener('load', measure);
      window.removeEventListener('focus', measure);
      resized?.disconnect();
    };
  }, [frame, measure]);

  return (
    <div ref={layer} className="link-overlay">
      {links.flatMap((link, i) =>
        link.boxes.map((box, j) => (
          <a
            key={`${i}-${j}`}
            href={link.address}
            title={link.address}
            aria-label={link.name}
            tabIndex={j === 0 ? 0 : -1}
            style={{ left: box.left, top: box.top, width: box.width, height: box.height }}
            onFocus={() => {
              link.element.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
              const container = layer.current?.parentElement;
              if (container) {
                container.scrollTop = 0;
                container.scrollLeft = 0;
              }
            }}
            onClick={(e) => {
              e.preventDefault();
              // A pointer click counts only where the link is now; a key press opens it wherever it is.
              if (e.detail > 0) {
                const origin = layer.current?.getBoundingClientRect();
                const x = e.clientX - (origin?.left ?? 0);
                const y = e.clientY - (origin?.top ?? 0);
                if (!inside(linkBoxes(link.element), x, y)) return;
              }
              onOpen(link.address);
            }}
          />
        )),
      )}
    </div>
  );
}
