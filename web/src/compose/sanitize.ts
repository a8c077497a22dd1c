// Cleaning HTML before it enters the editor's editable body.
//
// A draft's HTML can hold text quoted from received mail, and pasted markup comes from anywhere.
// The editable body lives in the page itself (with the command bridge), not in a sandboxed frame,
// so only inert formatting may reach it: a fixed set of elements, no event handlers, no scripts,
// no styles that load anything, links only to web and mail addresses, pictures only from data
// or cid addresses. The markup is parsed in an inert document that runs and loads nothing.

const DROP_WITH_CONTENT = new Set([
  'script',
  'style',
  'iframe',
  'frame',
  'frameset',
  'object',
  'embed',
  'applet',
  'form',
  'input',
  'button',
  'textarea',
  'select',
  'option',
  'link',
  'meta',
  'base',
  'svg',
  'math',
  'template',
  'noscript',
  'title',
  'head',
  'audio',
  'video',
  'source',
  'track',
  'canvas',
  'portal',
  'dialog',
]);

const ALLOWED = new Set([
  'a',
  'b',
  'strong',
  'i',
  'em',
  'u',
  's',
  'strike',
  'sub',
  'sup',
  'small',
  'big',
  'p',
  'div',
  'span',
  'br',
  'hr',
  'blockquote',
  'pre',
  'code',
  'ul',
  'ol',
  'li',
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'table',
  'thead',
  'tbody',
  'tfoot',
  'tr',
  'td',
  'th',
  'caption',
  'col',
  'colgroup',
  'img',
  'font',
  'center',
]);

const ATTRIBUTES: Record<string, Set<string>> = {
  '*': new Set(['style', 'dir', 'align', 'title', 'lang']),
  a: new Set(['href']),
  img: new Set(['src', 'alt', 'width', 'height']),
  font: new Set(['color', 'face', 'size']),
  td: new Set(['colspan', 'rowspan', 'valign', 'width']),
  th: new Set(['colspan', 'rowspan', 'valign', 'width']),
  table: new Set(['border', 'cellpadding', 'cellspacing', 'width']),
  ol: new Set(['start', 'type']),
};

/**
 * Styles that could load or run something, or lift text out of the body over the window's own
 * controls, are dropped whole.
 */
const UNSAFE_STYLE = /url\s*\(|expression\s*\(|javascript:|@import|behavior\s*:|-moz-binding|\\|position\s*:\s*(fixed|absolute|sticky)/i;

export function safeHref(value: string): boolean {
  return /^(https?:|mailto:)/i.test(value.trim());
}

function safeSrc(value: string): boolean {
  const v = value.trim();
  return /^cid:/i.test(v) || /^data:image\/(png|jpe?g|gif|webp);base64,[a-z0-9+/=\s]*$/i.test(v);
}

function cleanAttributes(el: Element): void {
  const tag = el.tagName.toLowerCase();
  for (const attr of [...el.attributes]) {
    const name = attr.name.toLowerCase();
    const allowed = ATTRIBUTES['*'].has(name) || ATTRIBUTES[tag]?.has(name) === true;
    let keep = allowed;
    if (keep && name === 'href') keep = safeHref(attr.value);
    if (keep && name === 'src') keep = safeSrc(attr.value);
    if (keep && name === 'style') keep = !UNSAFE_STYLE.test(attr.value);
    if (!keep) el.removeAttribute(attr.name);
  }
  if (tag === 'a') {
    if (el.hasAttribute('href')) el.setAttribute('rel', 'noopener noreferrer');
  }
  if (tag === 'img' && !el.hasAttribute('src')) el.remove();
}

function cleanChildren(parent: ParentNode): void {
  for (const node of [...parent.childNodes]) {
    if (node.nodeType === Node.COMMENT_NODE || node.nodeType === Node.PROCESSING_INSTRUCTION_NODE) {
      node.remove();
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    const el = node as Element;
    const tag = el.tagName.toLowerCase();
    if (DROP_WITH_CONTENT.has(tag) || el.namespaceURI !== 'http://www.w3.org/1999/xhtml') {
      el.remove();
      continue;
    }
    cleanChildren(el);
    if (!ALLOWED.has(tag)) {
      // Unknown elements give up their place to their (cleaned) content.
      el.replaceWith(...el.childNodes);
      continue;
    }
    cleanAttributes(el);
  }
}

/** Parses `html` in an inert document and returns its body with only safe formatting left. */
export function sanitizeToBody(html: string): HTMLElement {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  cleanChildren(doc.body);
  return doc.body;
}

export function sanitizeHtml(html: string): string {
  return sanitizeToBody(html).innerHTML;
}

/** Text for an element's content or a quoted attribute. */
export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

/** Plain text as formatted text: escaped, one paragraph line per line. */
export function textToHtml(text: string): string {
  return text
    .split('\n')
    .map((line) => (line ? `<div>${escapeHtml(line)}</div>` : '<div><br></div>'))
    .join('');
}

const BLOCKS = new Set(['p', 'div', 'li', 'tr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'pre', 'table', 'ul', 'ol', 'hr']);

/** The plain-text alternative of formatted text: blocks and breaks become line ends, and every line of
 *  quoted text (a blockquote, such as the original under a reply) starts with "> " per quoting level. */
export function htmlToText(html: string): string {
  return nodesToText(new DOMParser().parseFromString(html, 'text/html').body.childNodes);
}

function nodesToText(nodes: NodeListOf<ChildNode>): string {
  let out = '';
  const walk = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      out += (node.textContent ?? '').replace(/\s+/g, ' ');
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const tag = (node as Element).tagName.toLowerCase();
    if (DROP_WITH_CONTENT.has(tag)) return;
    if (tag === 'br') {
      out += '\n';
      return;
    }
    const block = BLOCKS.has(tag);
    if (block && out && !out.endsWith('\n')) out += '\n';
    if (tag === 'blockquote') {
      const inner = nodesToText(node.childNodes).replace(/^\n+/, '');
      out += inner
        .split('\n')
        .map((line) => (line.startsWith('>') ? `>${line}` : line ? `> ${line}` : '>'))
        .join('\n');
      out += '\n';
      return;
    }
    if (tag === 'li') out += '• ';
    node.childNodes.forEach(walk);
    if (block && !out.endsWith('\n')) out += '\n';
  };
  nodes.forEach(walk);
  return out
    .split('\n')
    .map((line) => line.replace(/^ +| +$/g, ''))
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .replace(/\n+$/, '');
}
