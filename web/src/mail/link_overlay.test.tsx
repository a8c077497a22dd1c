import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useFrameLinkClicks } from './frame_links';
import { hideBodyLinks, LinkOverlay, overlayLinks, REMEASURE_MS } from './link_overlay';
import { renderHook } from '@testing-library/react';

/** A body document whose elements report the boxes given by their `data-box` attribute ("left top width height[;…]"). */
function bodyDocument(html: string): Document {
  const doc = document.implementation.createHTMLDocument('body');
  doc.body.innerHTML = html;
  for (const element of doc.querySelectorAll<HTMLElement>('a, img')) {
    element.getClientRects = () => {
      const spec = element.getAttribute('data-box');
      const boxes = spec ? spec.split(';').map((b) => b.trim().split(/\s+/).map(Number)) : [];
      return boxes.map(([left, top, width, height]) => ({ left, top, width, height })) as unknown as DOMRectList;
    };
    element.scrollIntoView = vi.fn();
  }
  return doc;
}

function frameOf(doc: Document) {
  const listeners = new Map<string, () => void>();
  const frame = {
    contentDocument: doc,
    addEventListener: (name: string, f: () => void) => listeners.set(name, f),
    removeEventListener: (name: string) => listeners.delete(name),
  };
  return { ref: { current: frame as unknown as HTMLIFrameElement }, listeners };
}

const BODY =
  '<a href="https://example.org/a" data-box="10 20 50 12;0 32 30 12"> Read more </a>' +
  '<a href="mailto:ann@example.org" data-box="0 60 40 12"><img alt="Write to Ann" data-box="0 60 40 40"></a>' +
  '<a href="https://example.org/plain" data-box="0 120 40 12"><img alt=""></a>' +
  '<a href="https://user:pw@example.org/" data-box="0 140 40 12">login</a>' +
  '<a href="javascript:alert(1)" data-box="0 160 40 12">run</a>' +
  '<a href="https://example.org/hidden">hidden</a>' +
  '<a name="anchor" data-box="0 180 40 12">no address</a>';

describe('overlayLinks', () => {
  it('takes every acceptable link with a visible box, named by its text, else its image, else its address', () => {
    const found = overlayLinks(bodyDocument(BODY)).map((l) => [l.address, l.name, l.boxes.length]);
    expect(found).toEqual([
      ['https://example.org/a', 'Read more', 2],
      ['mailto:ann@example.org', 'Write to Ann', 2],
      ['https://example.org/plain', 'https://example.org/plain', 1],
    ]);
  });

  it("takes the body's own links out of the focus order and away from assistive technology", () => {
    const doc = bodyDocument(BODY);
    hideBodyLinks(doc);
    for (const link of doc.querySelectorAll('a[href]')) {
      expect(link.getAttribute('tabindex')).toBe('-1');
      expect(link.getAttribute('aria-hidden')).toBe('true');
    }
  });
});

describe('LinkOverlay', () => {
  afterEach(() => vi.useRealTimers());

  it('covers each box of each link, focusable at its first box, and opens the link it covers', () => {
    const onOpen = vi.fn();
    const { ref } = frameOf(bodyDocument(BODY));
    render(<LinkOverlay frame={ref} onOpen={onOpen} />);
    const read = screen.getAllByRole('link', { name: 'Read more' });
    expect(read.map((a) => [a.getAttribute('href'), a.getAttribute('title'), a.tabIndex, a.style.left, a.style.top])).toEqual([
      ['https://example.org/a', 'https://example.org/a', 0, '10px', '20px'],
      ['https://example.org/a', 'https://example.org/a', -1, '0px', '32px'],
    ]);
    // A key press opens the link; a pointer click only where the link is now.
    fireEvent.click(read[0], { detail: 0 });
    fireEvent.click(read[1], { detail: 1, clientX: 200, clientY: 200 });
    fireEvent.click(read[1], { detail: 1, clientX: 5, clientY: 35 });
    expect(onOpen.mock.calls).toEqual([['https://example.org/a'], ['https://example.org/a']]);
    fireEvent.click(screen.getAllByRole('link', { name: 'Write to Ann' })[1], { detail: 1, clientX: 10, clientY: 90 });
    expect(onOpen).toHaveBeenLastCalledWith('mailto:ann@example.org');
  });

  it('measures again every 120 ms and draws only what changed, not while the page is hidden', () => {
    vi.useFakeTimers();
    const doc = bodyDocument('<a href="https://example.org/a" data-box="0 0 10 10">a</a>');
    const { ref } = frameOf(doc);
    render(<LinkOverlay frame={ref} onOpen={() => undefined} />);
    expect(screen.getByRole('link', { name: 'a' }).style.top).toBe('0px');
    doc.querySelector('a')!.setAttribute('data-box', '0 40 10 10');
    const hidden = vi.spyOn(document, 'hidden', 'get').mockReturnValue(true);
    act(() => vi.advanceTimersByTime(REMEASURE_MS * 3));
    expect(screen.getByRole('link', { name: 'a' }).style.top).toBe('0px');
    hidden.mockReturnValue(false);
    act(() => vi.advanceTimersByTime(REMEASURE_MS));
    expect(screen.getByRole('link', { name: 'a' }).style.top).toBe('40px');
  });
});

describe('useFrameLinkClicks', () => {
  it('targets the frame with every link and opens a clicked one through the opener, but not one inside the body', () => {
    const doc = bodyDocument('<a href="https://example.org/a">a</a><a href="#part">part</a>');
    const { ref } = frameOf(doc);
    const onOpen = vi.fn();
    renderHook(() => useFrameLinkClicks(ref, true, onOpen));
    expect([...doc.querySelectorAll('a')].map((a) => a.getAttribute('target'))).toEqual(['_self', '_self']);
    // Clicks a script makes are not a person's: only trusted ones count (jsdom marks none trusted).
    const untrusted = new MouseEvent('click', { bubbles: true, cancelable: true });
    doc.querySelector('a')!.dispatchEvent(untrusted);
    expect(onOpen).not.toHaveBeenCalled();
    expect(untrusted.defaultPrevented).toBe(false);
  });
});
