// How the back end cuts a whole body into the parts it hands the page, for the fake back end of the tests.

/** The most characters of a whole body one part holds. */
export const BODY_PART_LIMIT = 1_048_576;

/**
 * Cuts a body into parts of at most `limit` characters: an HTML body before a tag where one starts in
 * the part's second half, a text body after a line break there, else at the limit (never inside a
 * surrogate pair). A body within the limit is one part.
 */
export function bodyParts(body: string, limit: number, html: boolean): string[] {
  const parts: string[] = [];
  let start = 0;
  while (body.length - start > limit) {
    let end = start + limit;
    const half = start + Math.floor(limit / 2);
    const at = html ? body.lastIndexOf('<', end) : body.lastIndexOf('\n', end - 1) + 1;
    if (at > half && at <= end) end = at;
    else if (/[\uDC00-\uDFFF]/.test(body[end] ?? '')) end -= 1;
    parts.push(body.slice(start, end));
    start = end;
  }
  parts.push(body.slice(start));
  return parts;
}
