// Texts cut to the back end's limits, which count bytes of UTF-8 rather than characters.

/** The longest start of the text that fits in the limit's bytes, cut between characters. */
export function fitBytes(value: string, limit: number): string {
  const encoder = new TextEncoder();
  if (encoder.encode(value).length <= limit) return value;
  let bytes = 0;
  let end = 0;
  for (const character of value) {
    bytes += encoder.encode(character).length;
    if (bytes > limit) break;
    end += character.length;
  }
  return value.slice(0, end);
}
