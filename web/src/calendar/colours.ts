// The colours the user picks calendars and accounts from, and the colour a new account starts with.
import { backend } from '../bridge';

let palette: Promise<string[]> | null = null;

/** The calendar palette ("calendars.palette"), asked once; a failed answer is asked again next time. */
export function calendarPalette(): Promise<string[]> {
  if (!palette) {
    palette = backend.calendarsPalette();
    palette.catch(() => {
      palette = null;
    });
  }
  return palette;
}

/** Tests start without the palette of an earlier test. */
export function forgetPalette(): void {
  palette = null;
}

/**
 * The first palette colour that no account has (compared without regard to letter case), so that the
 * calendars of a new account are not drawn in the colour of another's; null when every colour is taken.
 */
export function unusedColour(colours: readonly string[], used: readonly string[]): string | null {
  const taken = new Set(used.map((c) => c.toUpperCase()));
  return colours.find((c) => !taken.has(c.toUpperCase())) ?? null;
}

/** The colour a new account starts with: the first of the palette that no account has. */
export async function newAccountColour(): Promise<string | null> {
  const [colours, accounts] = await Promise.all([calendarPalette(), backend.accountsList()]);
  return unusedColour(
    colours,
    accounts.map((a) => a.colour),
  );
}
