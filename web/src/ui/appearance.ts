// The window's theme and density, set on the document root so every surface, dialog and menu of the
// page draws from the same colour and size tokens (styles.css).
import { useEffect } from 'react';
import { reportTheme } from '../bridge';

export type Theme = 'system' | 'light' | 'dark';
export type Density = 'normal' | 'compact';

export function applyAppearance(theme: Theme, density?: Density): void {
  const root = document.documentElement;
  if (root.dataset.theme !== theme) reportTheme(theme);
  root.dataset.theme = theme;
  if (density) root.dataset.density = density;
}

/** Keeps the root's theme (and density, when known) at the given values while the window shows them. */
export function useAppearance(theme: Theme | null | undefined, density?: Density | null): void {
  useEffect(() => {
    if (theme) applyAppearance(theme, density ?? undefined);
  }, [theme, density]);
}
