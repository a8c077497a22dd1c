import { createRef } from 'react';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { RichBody, type RichBodyHandle } from './RichBody';
import { linkAddressValid } from './format_tools';

const NONE = new Map<string, string>();

function open(initial: string) {
  const ref = createRef<RichBodyHandle>();
  const onEdit = vi.fn();
  render(<RichBody ref={ref} initial={initial} pictures={NONE} onEdit={onEdit} />);
  const body = screen.getByRole('textbox', { name: 'Write your message' });
  return { ref, body, onEdit, html: () => ref.current!.html() };
}

/** Selects `text` (the first text node holding it, from its first occurrence), or puts the caret before it. */
function selectText(body: HTMLElement, text: string, caret = false) {
  const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const at = (n.textContent ?? '').indexOf(text);
    if (at < 0) continue;
    const range = document.createRange();
    range.setStart(n, at);
    range.setEnd(n, caret ? at : at + text.length);
    const selection = window.getSelection()!;
    selection.removeAllRanges();
    selection.addRange(range);
    act(() => void document.dispatchEvent(new Event('selectionchange')));
    return;
  }
  throw new Error(`no text ${text}`);
}

/** Selects from the start of `from` to the end of `to`, two texts of the body. */
function selectAcross(body: HTMLElement, from: string, to: string) {
  const nodes: Text[] = [];
  const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n as Text);
  const a = nodes.find((n) => n.data.includes(from))!;
  const b = nodes.find((n) => n.data.includes(to))!;
  const range = document.createRange();
  range.setStart(a, a.data.indexOf(from));
  range.setEnd(b, b.data.indexOf(to) + to.length);
  window.getSelection()!.removeAllRanges();
  window.getSelection()!.addRange(range);
  act(() => void document.dispatchEvent(new Event('selectionchange')));
}

const tools = () => within(screen.getByRole('toolbar', { name: 'Text formatting' }));
const press = (name: string) => fireEvent.click(tools().getByRole('button', { name }));

const COURIER = 'font-family: &quot;Courier New&quot;;';

describe('formatting tools', () => {
  it.each([
    ['Strikethrough', '<p>one two three</p>', '<p>one <s>two</s> three</p>'],
    ['Strikethrough', '<p>one <s>two</s> three</p>', '<p>one two three</p>'],
    ['Subscript', '<p>one two three</p>', '<p>one <sub>two</sub> three</p>'],
    ['Superscript', '<p>one two three</p>', '<p>one <sup>two</sup> three</p>'],
    // Superscript replaces subscript on the selected text only.
    ['Superscript', '<p>one <sub>atwob</sub> three</p>', '<p>one <sub>a</sub><sup>two</sup><sub>b</sub> three</p>'],
    ['Increase font size', '<p>one two three</p>', '<p>one <span style="font-size: 14pt;">two</span> three</p>'],
    ['Decrease font size', '<p>one two three</p>', '<p>one <span style="font-size: 10pt;">two</span> three</p>'],
    ['Increase font size', '<p>one <span style="font-size: 36pt;">two</span> three</p>', '<p>one <span style="font-size: 36pt;">two</span> three</p>'],
    ['Highlight', '<p>one two three</p>', '<p>one <span style="background-color: rgb(255, 255, 0);">two</span> three</p>'],
    ['Align left', '<p>one two three</p>', '<p style="text-align: left;">one two three</p>'],
    ['Align centre', '<p>one two three</p>', '<p style="text-align: center;">one two three</p>'],
    ['Align right', '<p>one two three</p>', '<p style="text-align: right;">one two three</p>'],
    ['Justify', '<p>one two three</p>', '<p style="text-align: justify;">one two three</p>'],
    // Text standing in the body without a block gets one to align.
    ['Align centre', 'one two three<p>four</p>', '<div style="text-align: center;">one two three</div><p>four</p>'],
    ['Increase indent (Cmd/Ctrl ])', '<p>one two three</p>', '<p style="margin-left: 40px;">one two three</p>'],
    ['Increase indent (Cmd/Ctrl ])', '<p style="margin-left: 400px;">one two three</p>', '<p style="margin-left: 400px;">one two three</p>'],
    ['Decrease indent (Cmd/Ctrl [)', '<p style="margin-left: 80px;">one two three</p>', '<p style="margin-left: 40px;">one two three</p>'],
    ['Decrease indent (Cmd/Ctrl [)', '<p style="margin-left: 40px;">one two three</p>', '<p>one two three</p>'],
    ['Decrease indent (Cmd/Ctrl [)', '<p>one two three</p>', '<p>one two three</p>'],
  ])('%s on "two" of %s gives %s', (tool, initial, expected) => {
    const { body, html, onEdit } = open(initial);
    selectText(body, 'two');
    press(tool);
    expect(html()).toBe(expected);
    // A tool that changes nothing leaves the draft as it was.
    expect(onEdit.mock.calls.length > 0).toBe(expected !== initial);
  });

  it('sets the font family and size of the selection, and shows them for it', () => {
    const { body, html } = open('<p>one two three</p>');
    selectText(body, 'two');
    fireEvent.change(tools().getByLabelText('Font family'), { target: { value: 'Courier New' } });
    expect(html()).toBe(`<p>one <span style="${COURIER}">two</span> three</p>`);
    selectText(body, 'two');
    fireEvent.change(tools().getByLabelText('Font size'), { target: { value: '18' } });
    expect(html()).toBe(`<p>one <span style="${COURIER}"><span style="font-size: 18pt;">two</span></span> three</p>`);
    selectText(body, 'two');
    expect((tools().getByLabelText('Font family') as HTMLSelectElement).value).toBe('Courier New');
    expect((tools().getByLabelText('Font size') as HTMLSelectElement).value).toBe('18');
    // A new family replaces the one inside the selection rather than nesting another.
    selectAcross(body, 'one', 'three');
    const family = tools().getByLabelText('Font family') as HTMLSelectElement;
    expect(family.selectedOptions[0].textContent).toBe('Mixed');
    fireEvent.change(tools().getByLabelText('Font family'), { target: { value: 'Times New Roman' } });
    expect(html()).toBe('<p><span style="font-family: &quot;Times New Roman&quot;;">one <span style="font-size: 18pt;">two</span> three</span></p>');
  });

  it('takes the family away with the system default, out of the text around the selection too', () => {
    const { body, html } = open(`<p><span style="${COURIER}">one two three</span></p>`);
    selectText(body, 'two');
    fireEvent.change(tools().getByLabelText('Font family'), { target: { value: '' } });
    expect(html()).toBe(`<p><span style="${COURIER}">one </span>two<span style="${COURIER}"> three</span></p>`);
  });

  it('colours the text and highlights it in the chosen colour', () => {
    const { body, html } = open('<p>one two three</p>');
    selectText(body, 'two');
    fireEvent.change(tools().getByLabelText('Font colour'), { target: { value: '#ff0000' } });
    expect(html()).toBe('<p>one <span style="color: rgb(255, 0, 0);">two</span> three</p>');
    selectText(body, 'one');
    fireEvent.change(tools().getByLabelText('Highlight colour'), { target: { value: '#00ff00' } });
    selectText(body, 'three');
    press('Highlight');
    expect(html()).toBe(
      '<p><span style="background-color: rgb(0, 255, 0);">one</span> <span style="color: rgb(255, 0, 0);">two</span> <span style="background-color: rgb(0, 255, 0);">three</span></p>',
    );
  });

  it('changes nothing where a mark needs a selection and there is none', () => {
    const { body, html, onEdit } = open('<p>one two three</p>');
    selectText(body, 'two', true);
    press('Strikethrough');
    expect(html()).toBe('<p>one two three</p>');
    expect(onEdit).not.toHaveBeenCalled();
  });
});

describe('links', () => {
  it.each([
    ['https://example.org/page', true],
    ['http://example.org', true],
    ['mailto:ann@example.org', true],
    ['example.org', false],
    ['https://', false],
    ['mailto:', false],
    ['javascript:alert(1)', false],
    ['ftp://example.org', false],
  ])('"%s" is a link address: %s', (address, valid) => {
    expect(linkAddressValid(address)).toBe(valid);
  });

  it('links the selection to a full address and refuses any other', () => {
    const { body, html } = open('<p>one two three</p>');
    selectText(body, 'two');
    press('Insert a link');
    const form = within(screen.getByRole('group', { name: 'Insert a link' }));
    fireEvent.change(form.getByLabelText('Link address'), { target: { value: 'javascript:alert(1)' } });
    fireEvent.click(form.getByRole('button', { name: 'Apply link' }));
    expect(form.getByRole('alert').textContent).toBe('Enter a full https://, http:// or mailto: address.');
    expect(html()).toBe('<p>one two three</p>');
    fireEvent.change(form.getByLabelText('Link address'), { target: { value: 'https://example.org/' } });
    fireEvent.click(form.getByRole('button', { name: 'Apply link' }));
    expect(html()).toBe('<p>one <a href="https://example.org/" rel="noopener noreferrer">two</a> three</p>');
    expect(screen.queryByRole('group', { name: 'Insert a link' })).toBeNull();
    selectText(body, 'two');
    press('Remove link');
    expect(html()).toBe('<p>one two three</p>');
  });

  it('inserts the address itself where nothing is selected', () => {
    const { body, html } = open('<p>one two</p>');
    selectText(body, 'two', true);
    press('Insert a link');
    fireEvent.change(screen.getByLabelText('Link address'), { target: { value: 'mailto:ann@example.org' } });
    fireEvent.keyDown(screen.getByLabelText('Link address'), { key: 'Enter' });
    expect(html()).toBe('<p>one <a href="mailto:ann@example.org" rel="noopener noreferrer">mailto:ann@example.org</a>two</p>');
  });
});

describe('tables', () => {
  const TABLE = '<table border="1" style="border-collapse: collapse;"><tbody>';
  const row = (...cells: string[]) => `<tr>${cells.map((c) => `<td>${c}</td>`).join('')}</tr>`;
  const table = (...rows: string[]) => `${TABLE}${rows.join('')}</tbody></table>`;

  it('inserts a table of two rows and columns after the paragraph with the caret, with its tools', () => {
    const { body, html } = open('<p>one</p><p>two</p>');
    expect(screen.queryByRole('toolbar', { name: 'Table editing' })).toBeNull();
    selectText(body, 'one', true);
    press('Insert table');
    expect(html()).toBe(`<p>one</p>${table(row('<br>', '<br>'), row('<br>', '<br>'))}<p><br></p><p>two</p>`);
    expect(screen.getByRole('toolbar', { name: 'Table editing' })).toBeTruthy();
  });

  it.each([
    ['Add row', table(row('a', 'b'), row('<br>', '<br>'), row('c', 'd'))],
    ['Add column', table(row('a', '<br>', 'b'), row('c', '<br>', 'd'))],
    ['Delete row', table(row('c', 'd'))],
    ['Delete column', table(row('b'), row('d'))],
    ['Delete table', '<p>x</p>'],
  ])('%s with the caret in the first cell', (tool, expected) => {
    const { body, html } = open(`${table(row('a', 'b'), row('c', 'd'))}<p>x</p>`);
    selectText(body, 'a', true);
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Table editing' })).getByRole('button', { name: tool }));
    expect(html()).toBe(expected === '<p>x</p>' ? expected : `${expected}<p>x</p>`);
  });

  it('takes the table away with its last row', () => {
    const { body, html } = open(`${table(row('a'))}<p>x</p>`);
    selectText(body, 'a', true);
    fireEvent.click(screen.getByRole('button', { name: 'Delete row' }));
    expect(html()).toBe('<p>x</p>');
  });
});

describe('undo and redo', () => {
  it('steps back and forth over the tools, from the buttons and the keyboard', () => {
    const { body, html } = open('<p>one two three</p>');
    selectText(body, 'two');
    press('Strikethrough');
    selectText(body, 'one');
    fireEvent.keyDown(body, { key: ']', ctrlKey: true });
    expect(html()).toBe('<p style="margin-left: 40px;">one <s>two</s> three</p>');
    press('Undo (Cmd/Ctrl Z)');
    expect(html()).toBe('<p>one <s>two</s> three</p>');
    fireEvent.keyDown(body, { key: 'z', ctrlKey: true });
    expect(html()).toBe('<p>one two three</p>');
    press('Redo (Cmd/Ctrl Shift Z)');
    expect(html()).toBe('<p>one <s>two</s> three</p>');
    fireEvent.keyDown(body, { key: 'Z', ctrlKey: true, shiftKey: true });
    expect(html()).toBe('<p style="margin-left: 40px;">one <s>two</s> three</p>');
    // Nothing further to redo.
    press('Redo (Cmd/Ctrl Shift Z)');
    expect(html()).toBe('<p style="margin-left: 40px;">one <s>two</s> three</p>');
  });

  it('undoes a paste and an insertion as steps of their own', () => {
    const { ref, body, html } = open('<p>one</p>');
    selectText(body, 'one', true);
    fireEvent.paste(body, { clipboardData: { getData: (type: string) => (type === 'text/plain' ? 'pasted ' : '') } });
    act(() => ref.current!.insert('<b>inserted</b>'));
    expect(html()).toBe('<p>pasted <b>inserted</b>one</p>');
    press('Undo (Cmd/Ctrl Z)');
    expect(html()).toBe('<p>pasted one</p>');
    press('Undo (Cmd/Ctrl Z)');
    expect(html()).toBe('<p>one</p>');
  });

  it('takes the web view’s own undo from the menu over', () => {
    const { body, html } = open('<p>one two three</p>');
    selectText(body, 'two');
    press('Subscript');
    const undo = new InputEvent('beforeinput', { inputType: 'historyUndo', cancelable: true });
    body.dispatchEvent(undo);
    expect(undo.defaultPrevented).toBe(true);
    expect(html()).toBe('<p>one two three</p>');
  });
});
