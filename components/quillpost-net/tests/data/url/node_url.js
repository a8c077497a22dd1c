// Prints what Node's WHATWG URL makes of each case of a table, one tab-separated line per case:
// input (hex), base (hex, "-" for none), ok, href, host, port, pathname, search, hash.
// Usage: node node_url.js cases.json
'use strict';
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const hex = (s) => Buffer.from(s, 'utf8').toString('hex');
for (const c of cases) {
  const entry = typeof c === 'string' ? { input: c } : c;
  const fields = [hex(entry.input), entry.base === undefined ? '-' : hex(entry.base)];
  try {
    const u = entry.base === undefined ? new URL(entry.input) : new URL(entry.input, entry.base);
    fields.push('ok', u.href, u.host, u.port, u.pathname, u.search, u.hash);
  } catch (e) {
    fields.push('error', '', '', '', '', '', '');
  }
  process.stdout.write(fields.join('\t') + '\n');
}
