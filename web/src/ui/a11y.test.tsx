// Every window of the page, and the dialogs a first session meets, checked by axe-core: no serious or
// critical accessibility violation (names, roles, required children, labels, ARIA use).
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { seriousViolations } from '../test/axe';
import { fakeHandlers, fakeTransport, makeMailbox } from '../fake_bridge';
import { MainWindow } from '../mail/MainWindow';
import { AccountsWindow } from '../accounts/AccountsWindow';
import { SettingsWindow } from '../settings/SettingsWindow';
import { MessageWindow } from '../message/MessageWindow';
import { Editor } from '../compose/Editor';

const NOW = () => new Date(Date.UTC(2026, 2, 10, 13, 0, 0));

function install(count = 30) {
  const box = makeMailbox(count);
  setTransport(fakeTransport(box, fakeHandlers(box)));
  return box;
}

async function openMain() {
  install();
  render(<MainWindow now={NOW} />);
  const list = await screen.findByRole('listbox', { name: 'Messages' });
  await waitFor(() => expect(within(list).getAllByRole('option').length).toBeGreaterThan(0));
  return list;
}

describe('accessibility of every window', () => {
  it('main window with a message open in the reading pane', async () => {
    const list = await openMain();
    fireEvent.click(within(list).getAllByRole('option')[1]);
    await screen.findByRole('article');
    expect((await seriousViolations()).join('\n')).toBe('');
  });

  it.each([['Calendar'], ['People'], ['Tasks']])('main window, %s surface', async (surface) => {
    await openMain();
    fireEvent.click(screen.getByRole('button', { name: surface }));
    await screen.findByRole('alert');
    expect((await seriousViolations()).join('\n')).toBe('');
  });

  it.each([['Organize'], ['Tools']])('main window, ribbon tab %s', async (tab) => {
    await openMain();
    fireEvent.click(screen.getByRole('tab', { name: tab }));
    await screen.findByRole('toolbar', { name: tab });
    expect((await seriousViolations()).join('\n')).toBe('');
  });

  it.each([
    ['Add account', 'Add account'],
    ['Commands', 'Commands'],
    ['Ask Quillpost', 'Ask Quillpost'],
  ])('main window, dialog opened by "%s"', async (button, dialog) => {
    await openMain();
    fireEvent.click(screen.getAllByRole('button', { name: button })[0]);
    await screen.findByRole('dialog', { name: dialog });
    expect((await seriousViolations()).join('\n')).toBe('');
  });

  it('main window, move dialog and row menu', async () => {
    const list = await openMain();
    fireEvent.click(within(list).getAllByRole('option')[0]);
    fireEvent.click(screen.getByRole('button', { name: 'Move to…' }));
    await screen.findByRole('dialog', { name: /Move selected messages/ });
    expect((await seriousViolations()).join('\n')).toBe('');
  });

  it('accounts window', async () => {
    install(0);
    render(<AccountsWindow account="1" />);
    await screen.findByLabelText('Account name');
    expect((await seriousViolations()).join('\n')).toBe('');
  });

  it.each([['Mail'], ['Storage on this device'], ['Layout'], ['Appearance'], ['AI agents'], ['AI assistant'], ['Accounts']])(
    'settings window, section %s',
    async (section) => {
      install(0);
      render(<SettingsWindow />);
      fireEvent.click(await screen.findByRole('button', { name: new RegExp(`^${section}`) }));
      await screen.findByRole('heading', { level: 1, name: section });
      expect((await seriousViolations()).join('\n')).toBe('');
    },
  );

  it('message window', async () => {
    install(10);
    render(<MessageWindow id="1002" theme="light" />);
    await screen.findByRole('article');
    expect((await seriousViolations()).join('\n')).toBe('');
  });

  it('message editor', async () => {
    install(0);
    render(<Editor kind="New" source={null} to="friend@example.org" account={null} now={NOW} />);
    await waitFor(() => expect((screen.getByLabelText('To') as HTMLInputElement).value).toBe('friend@example.org'));
    expect((await seriousViolations()).join('\n')).toBe('');
  });
});
