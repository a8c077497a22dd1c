// A toolbar on one line: the buttons that do not fit the width move into a "More actions" menu
// instead of wrapping onto a second row. Buttons keep their place in the page (hidden, not removed),
// so their names, handlers and enabled state stay theirs; the menu runs them by clicking them.
import { useLayoutEffect, useRef, useState } from 'react';
import { t } from '../i18n';
import { PopupMenu, type MenuItem } from '../app/menu';
import { Icon } from './icons';

/** Room kept for the "More actions" button at the end of the line. */
const MORE_WIDTH = 44;

/**
 * How many of the items fit in `available` pixels, given each item's width and the gap between items;
 * all when they fit without the menu, else as many as fit beside the menu button (at least none).
 */
export function itemsThatFit(widths: readonly number[], available: number, gap: number, moreWidth = MORE_WIDTH): number {
  const total = widths.reduce((sum, w, i) => sum + w + (i > 0 ? gap : 0), 0);
  if (total <= available) return widths.length;
  let used = moreWidth;
  for (let i = 0; i < widths.length; i += 1) {
    used += widths[i] + gap;
    if (used > available) return i;
  }
  return widths.length;
}

function labelOf(button: HTMLElement): string {
  return (button.getAttribute('aria-label') || button.textContent || '').trim();
}

export function OverflowToolbar(props: { id?: string; label: string; className?: string; children: React.ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [hidden, setHidden] = useState<HTMLButtonElement[]>([]);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);

  useLayoutEffect(() => {
    const bar = ref.current;
    if (!bar) return;
    const layout = () => {
      const items = [...bar.querySelectorAll<HTMLButtonElement>(':scope > button:not(.overflow-button)')];
      for (const item of items) item.removeAttribute('data-overflow');
      const style = getComputedStyle(bar);
      const available = bar.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0);
      // Without layout (no width measured) everything stays on the bar.
      if (available <= 0) {
        setHidden((h) => (h.length ? [] : h));
        return;
      }
      const widths = items.map((i) => i.getBoundingClientRect().width);
      const fit = itemsThatFit(widths, available, parseFloat(style.columnGap) || 0);
      const over = items.slice(fit);
      for (const item of over) item.setAttribute('data-overflow', 'hidden');
      setHidden((h) => (h.length === over.length && h.every((b, i) => b === over[i]) ? h : over));
    };
    layout();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(layout);
    ro.observe(bar);
    // Buttons appear, disappear and change their text with the selection.
    const mo = new MutationObserver(layout);
    mo.observe(bar, { childList: true, characterData: true, subtree: true });
    return () => {
      ro.disconnect();
      mo.disconnect();
    };
  }, []);

  const items: MenuItem[] = hidden.map((button) => ({
    label: labelOf(button),
    disabled: button.disabled,
    run: () => button.click(),
  }));

  return (
    <div ref={ref} className={`toolbar ${props.className ?? ''}`.trim()} role="toolbar" id={props.id} aria-label={props.label}>
      {props.children}
      {hidden.length > 0 && (
        <button
          type="button"
          className="overflow-button"
          aria-label={t('More actions')}
          title={t('More actions')}
          aria-haspopup="menu"
          aria-expanded={menu !== null}
          onClick={(e) => {
            const box = e.currentTarget.getBoundingClientRect();
            setMenu({ x: Math.max(0, box.right - 220), y: box.bottom + 4 });
          }}
        >
          <Icon name="more" />
        </button>
      )}
      {menu && <PopupMenu label={t('More actions')} items={items} x={menu.x} y={menu.y} onClose={() => setMenu(null)} />}
    </div>
  );
}
