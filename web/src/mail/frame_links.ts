// How a message body's links reach the page's opener: whether the shell intercepts them (the page then lays its
// link overlay over the body, a module loaded when first needed), and the frame's own clicks where it does not.
import { useEffect, type RefObject } from 'react';

/** Whether the shell intercepts the links of this window. */
export function shellInterceptsLinks(): boolean {
  return (window as { __quillpostNativeMessageLinks?: unknown }).__quillpostNativeMessageLinks === true;
}

/**
 * Without the shell's interception: every body link targets the frame itself, and a click a person made on
 * one that does not point inside the body is cancelled and opened through the opener.
 */
export function useFrameLinkClicks(frame: RefObject<HTMLIFrameElement | null>, enabled: boolean, onOpen: (address: string) => void) {
  useEffect(() => {
    const element = frame.current;
    if (!enabled || !element) return;
    let attached: Document | null = null;
    const onClick = (e: MouseEvent) => {
      const target = e.target as Element | null;
      const link = target?.closest?.('a[href]') as HTMLAnchorElement | null;
      if (!e.isTrusted || !link) return;
      const address = link.getAttribute('href') ?? '';
      if (address.startsWith('#')) return;
      e.preventDefault();
      onOpen(address);
    };
    const prepare = () => {
      const doc = element.contentDocument;
      if (!doc || doc === attached) return;
      attached?.removeEventListener('click', onClick);
      for (const link of doc.querySelectorAll<HTMLAnchorElement>('a[href]')) link.setAttribute('target', '_self');
      doc.addEventListener('click', onClick);
      attached = doc;
    };
    prepare();
    element.addEventListener('load', prepare);
    return () => {
      element.removeEventListener('load', prepare);
      attached?.removeEventListener('click', onClick);
    };
  }, [frame, enabled, onOpen]);
}
