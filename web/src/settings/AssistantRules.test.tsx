import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { AssistantRules } from '../bindings';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox } from '../fake_bridge';
import { AssistantRulesSection, rulesFromForm } from './AssistantRules';

const BASE: AssistantRules = {
  generation: 4,
  auto_create_drafts: true,
  auto_create_events: false,
  auto_send_invitations: false,
  auto_send_mail: false,
  send_account_ids: [],
  send_allowlist: [],
  daily_send_limit: 10,
};

const form = (over: Partial<Parameters<typeof rulesFromForm>[1]> = {}) => ({
  drafts: true,
  events: false,
  invitations: false,
  send: false,
  accounts: [] as string[],
  allowlist: '',
  limit: '10',
  ...over,
});

describe('rulesFromForm', () => {
  it('keeps the generation, trims the allowed recipients and drops empty lines', () => {
    expect(rulesFromForm(BASE, form({ send: true, accounts: ['1'], allowlist: ' bob@example.org \n\n@example.com\n', limit: '3' }))).toEqual({
      ...BASE,
      auto_send_mail: true,
      send_account_ids: ['1'],
      send_allowlist: ['bob@example.org', '@example.com'],
      daily_send_limit: 3,
    });
  });

  it.each([
    ['no account', form({ send: true, allowlist: 'bob@example.org' })],
    ['no recipient', form({ send: true, accounts: ['1'] })],
    ['a limit of 0', form({ send: true, accounts: ['1'], allowlist: 'bob@example.org', limit: '0' })],
    ['a limit that is no number', form({ send: true, accounts: ['1'], allowlist: 'bob@example.org', limit: 'ten' })],
    ['a limit above 65535', form({ send: true, accounts: ['1'], allowlist: 'bob@example.org', limit: '70000' })],
  ])('refuses automatic sending with %s', (_, f) => {
    expect(rulesFromForm(BASE, f)).toEqual({ error: 'Requires an allowed account, recipient and daily limit' });
  });

  it('keeps the stored limit while sending is off and the field holds no number', () => {
    expect(rulesFromForm(BASE, form({ limit: '' }))).toMatchObject({ daily_send_limit: 10, auto_send_mail: false });
  });
});

describe('the automatic action rules in the settings', () => {
  function open(change?: (h: ReturnType<typeof fakeHandlers>) => void) {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    let stored = { ...BASE };
    h['ai.assistant_rules'] = () => stored;
    h['ai.assistant_update_rules'] = (a) => {
      stored = { ...(a.rules as AssistantRules), generation: stored.generation + 1 };
      return stored;
    };
    change?.(h);
    setTransport(fakeTransport(box, h));
    render(<AssistantRulesSection />);
    return box;
  }

  it('saves sending rules only with an account, a recipient and a limit, with the generation it read', async () => {
    const box = open();
    fireEvent.click(await screen.findByLabelText('Send automatically within limits'));
    fireEvent.click(screen.getByRole('button', { name: 'Save automatic action rules' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Requires an allowed account, recipient and daily limit');
    expect(box.calls.some((c) => c.cmd === 'ai.assistant_update_rules')).toBe(false);

    const accounts = screen.getByRole('group', { name: 'Accounts allowed to send automatically' });
    fireEvent.click(await within(accounts).findByLabelText('Work'));
    fireEvent.change(screen.getByLabelText('Allowed recipient addresses or domains, one per line'), { target: { value: 'bob@example.org' } });
    fireEvent.change(screen.getByLabelText('Maximum automatic sends per day'), { target: { value: '5' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save automatic action rules' }));
    await screen.findByText('Assistant rules saved on this computer.');
    const sent = box.calls.filter((c) => c.cmd === 'ai.assistant_update_rules').map((c) => c.args.rules);
    expect(sent).toEqual([{ ...BASE, auto_send_mail: true, send_account_ids: ['1'], send_allowlist: ['bob@example.org'], daily_send_limit: 5 }]);
  });

  it('says to add a mail account where no account can be allowed to send', async () => {
    open((h) => {
      h['accounts.list'] = () => [];
    });
    fireEvent.click(await screen.findByLabelText('Send automatically within limits'));
    const accounts = screen.getByRole('group', { name: 'Accounts allowed to send automatically' });
    expect((await within(accounts).findByText('Add a mail account to configure sending.')).tagName).toBe('P');
  });

  it("says why the rules could not be read or saved, with the back end's own answer", async () => {
    open((h) => {
      delete h['ai.assistant_rules'];
    });
    expect((await screen.findByRole('alert')).textContent).toContain('Could not load assistant rules.');
    expect(screen.getByRole('alert').textContent).toContain('ai.assistant_rules is not available');
    expect((screen.getByRole('button', { name: 'Save automatic action rules' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows a refusal of the saved rules and keeps the form', async () => {
    open((h) => {
      h['ai.assistant_update_rules'] = () => {
        throw new FakeError('Conflict', 'Assistant rules changed. Review the plan again');
      };
    });
    fireEvent.click(await screen.findByLabelText('Save clear appointments in a writable calendar'));
    fireEvent.click(screen.getByRole('button', { name: 'Save automatic action rules' }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Could not save assistant rules.'));
    expect((screen.getByLabelText('Save clear appointments in a writable calendar') as HTMLInputElement).checked).toBe(true);
  });
});
