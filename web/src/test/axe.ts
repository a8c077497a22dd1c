// The serious and critical violations axe-core finds on the page, for the accessibility tests.
import axe from 'axe-core';

/** The serious and critical violations on the page, one line each, so a failure names what and where. */
export async function seriousViolations(): Promise<string[]> {
  const result = await axe.run(document.body, {
    // jsdom draws nothing: contrast is judged on the screenshots of the real program instead.
    rules: { 'color-contrast': { enabled: false } },
    resultTypes: ['violations'],
    // The message body frame is sandboxed mail content, not the program's markup.
    iframes: false,
  });
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} — ${n.failureSummary ?? ''}`));
}
