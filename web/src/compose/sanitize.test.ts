import { describe, expect, it } from 'vitest';
import { htmlToText, sanitizeHtml, textToHtml } from './sanitize';

describe('sanitizeHtml', () => {
  it.each([
    ['an event handler', '<img src="cid:a" onerror="alert(1)">', '<img src="cid:a">'],
    ['a script with its text', '<p>a<script>alert(1)</script>b</p>', '<p>ab</p>'],
    ['a style sheet', '<style>body{background:url(https://t.example/x)}</style><b>x</b>', '<b>x</b>'],
    ['a javascript link', '<a href="javascript:alert(1)">x</a>', '<a>x</a>'],
    ['a web link', '<a href="https://example.org/" target="_top">x</a>', '<a href="https://example.org/" rel="noopener noreferrer">x</a>'],
    ['a remote picture', '<img src="https://t.example/p.gif">x', 'x'],
    ['a data picture', '<img src="data:image/png;base64,AAAA">', '<img src="data:image/png;base64,AAAA">'],
    ['an svg data picture', '<img src="data:image/svg+xml;base64,AAAA">', ''],
    ['a style that loads', '<span style="background:url(x)">a</span>', '<span>a</span>'],
    ['a harmless style', '<span style="color: red">a</span>', '<span style="color: red">a</span>'],
    ['a style that covers the window', '<div style="position: fixed; inset: 0">a</div>', '<div>a</div>'],
    ['a style with escapes', '<span style="background:u\\72l(x)">a</span>', '<span>a</span>'],
    ['a frame and a form', '<iframe srcdoc="<script>x</script>"></iframe><form action="x"><input value="a"></form>t', 't'],
    ['an svg with a script', '<svg><script>alert(1)</script><a href="x">y</a></svg>z', 'z'],
    ['an unknown element', '<article id="x" class="y"><b>kept</b></article>', '<b>kept</b>'],
    ['a comment', 'a<!-- <img src=x onerror=alert(1)> -->b', 'ab'],
    [
      'a nested handler in a table',
      '<table><tr><td onclick="x" colspan="2">a</td></tr></table>',
      '<table><tbody><tr><td colspan="2">a</td></tr></tbody></table>',
    ],
  ])('removes or keeps %s', (_, input, expected) => {
    expect(sanitizeHtml(input)).toBe(expected);
  });

  it('never runs what it parses', () => {
    (window as unknown as { __ran?: number }).__ran = 0;
    sanitizeHtml('<img src="x" onerror="window.__ran=1"><script>window.__ran=2</script>');
    expect((window as unknown as { __ran?: number }).__ran).toBe(0);
  });
});

describe('text and formatted text', () => {
  it('escapes text that becomes formatted text', () => {
    expect(textToHtml('a <b>\n\nc & d')).toBe('<div>a &lt;b&gt;</div><div><br></div><div>c &amp; d</div>');
  });

  it('turns blocks, breaks and list items into lines', () => {
    expect(htmlToText('<p>Hello <b>there</b></p><ul><li>one</li><li>two</li></ul>x<br>y<script>z</script>')).toBe('Hello there\n• one\n• two\nx\ny');
    expect(htmlToText(textToHtml('a\n\nb'))).toBe('a\n\nb');
  });

  it.each([
    [
      'a reply above its quote',
      '<p>Sounds good</p><p>Alice</p><blockquote><hr><p>On Monday Bob wrote:</p><p>Lunch?<br>At noon</p></blockquote>',
      'Sounds good\nAlice\n> On Monday Bob wrote:\n> Lunch?\n> At noon',
    ],
    ['a quote inside a quote', '<blockquote><p>yes</p><blockquote><p>really?</p></blockquote></blockquote>', '> yes\n>> really?'],
    ['an empty line inside a quote', '<blockquote>one<br><br>two</blockquote>', '> one\n>\n> two'],
  ])('marks every quoted line of %s', (_, html, text) => {
    expect(htmlToText(html)).toBe(text);
  });
});
