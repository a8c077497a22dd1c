// A popup menu (row and folder menus): arrow keys move, Enter or Space chooses, Escape closes and
// gives the focus back to where it was.
import { useEffect, useLayoutEffect, useRef } from 'react';

export interface MenuItem {
  label: string;
  /** Shown after the label, e.g. a keyboard shortcut. */
  hint?: string;
  disabled?: boolean;
  run: () => void;
}

export function PopupMenu(props: { label: string; items: readonly MenuItem[]; x: number; y: number; onClose: () => void }) {
  const ref = useRef<HTMLUListElement>(null);
  const returnFocus = useRef<Element | null>(null);

  useLayoutEffect(() => {
    returnFocus.current = document.activeElement;
    ref.current?.querySelector<HTMLElement>('[role="menuitem"]:not([aria-disabled="true"])')?.focus();
    return () => {
      const back = returnFocus.current as HTMLElement | null;
      if (back && typeof back.focus === 'function' && back.isConnected) back.focus();
    };
  }, []);

  // A click anywhere else closes the menu.
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) props.onClose();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [props]);

  const choose = (item: MenuItem) => {
    if (item.disabled) return;
    props.onClose();
    // The item runs once the menu is gone and the focus is back where it was, so that a dialog the
    // item opens returns the focus there too.
    setTimeout(item.run, 0);
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLUListElement>) => {
    const items = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="menuitem"]:not([aria-disabled="true"])')];
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === 'Escape' || e.key === 'Tab') {
      e.preventDefault();
      e.stopPropagation();
      props.onClose();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'Home' || e.key === 'End') {
      e.preventDefault();
      e.stopPropagation();
      if (!items.length) return;
      const next = e.key === 'Home' ? 0 : e.key === 'End' ? items.length - 1 : (at + (e.key === 'ArrowDown' ? 1 : -1) + items.length) % items.length;
      items[next].focus();
    }
  };

  return (
    <ul ref={ref} role="menu" aria-label={props.label} className="popup-menu" style={{ position: 'fixed', left: props.x, top: props.y }} onKeyDown={onKeyDown}>
      {props.items.map((item) => (
        <li
          key={item.label}
          role="menuitem"
          tabIndex={-1}
          aria-disabled={item.disabled ? true : undefined}
          onClick={() => choose(item)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' || e.key === ' ') {
              e.preventDefault();
              e.stopPropagation();
              choose(item);
            }
          }}
        >
          <span>{item.label}</span>
          {item.hint && (
            <span className="menu-hint" aria-hidden="true">
              {item.hint}
            </span>
          )}
        </li>
      ))}
    </ul>
  );
}
