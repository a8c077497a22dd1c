import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { AttachmentMeta } from '../bindings';
import { AttachmentList } from './ReadingView';
import { SHOWN_NAME_LIMIT, listedAttachments, shownAttachmentName } from './attachment_names';

describe('shownAttachmentName', () => {
  it.each([
    ['report.pdf', 'report.pdf'],
    ['r\u00e9sum\u00e9 \u05e9\u05dc\u05d5\u05dd.pdf', 'r\u00e9sum\u00e9 \u05e9\u05dc\u05d5\u05dd.pdf'],
    // Reordering marks would make "invoice\u202egpj.sh" read as "invoice…hs.jpg".
    ['invoice\u202egpj.sh', 'invoice\ufffdgpj.sh'],
    [
      'a\u2066b\u2067c\u2068d\u2069e\u202af\u202bg\u202ch\u202di\u200ej\u200fk\u061cl.txt',
      'a\ufffdb\ufffdc\ufffdd\ufffde\ufffdf\ufffdg\ufffdh\ufffdi\ufffdj\ufffdk\ufffdl.txt',
    ],
    // Control characters show as a mark instead of acting on the line.
    ['tab\there\nnew\rline\u0000\u007f\u0085.txt', 'tab\ufffdhere\ufffdnew\ufffdline\ufffd\ufffd\ufffd.txt'],
  ])('%j', (name, shown) => {
    expect(shownAttachmentName(name)).toEqual({ shown, full: shown });
  });

  it('shortens a long name in the middle, keeping its start and its type in view', () => {
    const name = 'a'.repeat(600) + '.exe';
    const { shown, full } = shownAttachmentName(name);
    expect([...shown]).toHaveLength(SHOWN_NAME_LIMIT);
    expect(shown.startsWith('aaaa')).toBe(true);
    expect(shown.endsWith('aaaa.exe')).toBe(true);
    expect(shown).toContain('…');
    expect(full).toBe(name);
  });

  it('counts characters, not UTF-16 units, and never splits one', () => {
    const name = '\u{1F600}'.repeat(100) + '.png';
    const { shown } = shownAttachmentName(name);
    expect([...shown]).toHaveLength(SHOWN_NAME_LIMIT);
    expect(shown).not.toMatch(/[\ud800-\udbff](?![\udc00-\udfff])/);
    expect(shown.endsWith('.png')).toBe(true);
  });

  it('keeps the end of a name whose extension is too long to be one', () => {
    const name = 'b'.repeat(100) + '.' + 'c'.repeat(40);
    expect(shownAttachmentName(name).shown.endsWith('cccccccc')).toBe(true);
  });
});

function attachment(part: string, filename: string): AttachmentMeta {
  return { part_id: part, filename, mime_type: 'application/octet-stream', size: 2048, content_id: null, blob_ref: null };
}

describe('AttachmentList names', () => {
  it('shows spoofed names isolated, with their tricks visible, and never raw in the buttons', () => {
    const long = 'quarterly-figures-'.repeat(40) + '.xlsx';
    render(<AttachmentList id="7" attachments={[attachment('2', 'invoice\u202egpj.sh'), attachment('3', 'bell\u0007.txt'), attachment('4', long)]} />);
    const names = [...document.querySelectorAll('.attachment-name')];
    expect(names.map((n) => n.tagName)).toEqual(['BDI', 'BDI', 'BDI']);
    expect(names.map((n) => n.getAttribute('dir'))).toEqual(['auto', 'auto', 'auto']);
    expect(names[0].textContent).toBe('invoice\ufffdgpj.sh');
    expect(names[1].textContent).toBe('bell\ufffd.txt');
    expect([...(names[2].textContent ?? '')]).toHaveLength(SHOWN_NAME_LIMIT);
    expect(names[2].textContent?.endsWith('.xlsx')).toBe(true);
    expect(names[2].getAttribute('title')).toBe(long);
    const html = document.body.innerHTML;
    expect(html).not.toMatch(/[\u202a-\u202e\u2066-\u2069\u0007]/);
    expect(screen.getByRole('button', { name: 'Open invoice\ufffdgpj.sh in its default application' })).toBeTruthy();
  });
});

describe('listedAttachments', () => {
  const part = (part_id: string, filename: string | null, mime_type: string, content_id: string | null) => ({ part_id, filename, mime_type, content_id });
  const logo = part('2', null, 'image/png', 'logo@example.org');
  const named = part('3', 'chart.png', 'image/png', 'chart@example.org');
  const pdf = part('4', null, 'application/pdf', 'doc@example.org');
  const plain = part('5', null, 'image/gif', null);
  it.each([
    ['the logo of a formatted body is left out', true, ['3', '4', '5']],
    ['a message without HTML lists every part', false, ['2', '3', '4', '5']],
  ])('%s', (_, hasHtml, expected) => {
    expect(listedAttachments([logo, named, pdf, plain], hasHtml).map((a) => a.part_id)).toEqual(expected);
  });
});
