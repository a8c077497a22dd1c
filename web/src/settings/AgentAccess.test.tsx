import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, type FakeMailbox } from '../fake_bridge';
import type { AgentApproval, AgentGrant } from './agent_access';
import { APPROVAL_FRAME_STYLE, approvalBodyHtml } from './AgentApprovals';
import { SettingsWindow } from './SettingsWindow';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  Object.defineProperty(document, 'hidden', { configurable: true, value: false });
});

const KEY = '7f'.repeat(32);
const SNIPPET = {
  command: '/usr/bin/quillpost',
  args: ['--agent-stdio', '--discovery', '/data/agent-access/bridge.json'],
  discovery_path: '/data/agent-access/bridge.json',
};

function grant(id: string, name: string, patch: Partial<AgentGrant> = {}): AgentGrant {
  return {
    id,
    name,
    account_scope: 'all',
    token_generation: 0,
    account_ids: [],
    folder_ids: [],
    profile_id: null,
    profile_uuid: null,
    permissions: { read: true, drafts: false, send: false, organize: false, attachments: false, calendar: false, contacts: false, tasks: false },
    send_policy: { mode: 'approval', allowed_recipients: [], daily_limit: 20 },
    revoked: false,
    created_at: '2026-03-10T12:00:00+00:00',
    ...patch,
  };
}

function approval(patch: Partial<AgentApproval> = {}): AgentApproval {
  return {
    id: 'ap1',
    grant_id: 'g1',
    agent_name: 'Claude',
    draft_id: '77',
    revision: 1,
    account_id: '1',
    subject: 'Quarterly figures',
    from: 'me@example.org',
    to: [{ name: 'Ann', email: 'ann@example.org' }],
    cc: [],
    bcc: [],
    text: 'See https://example.org/figures',
    html: null,
    attachments: [{ filename: 'figures.pdf', mime_type: 'application/pdf', size: 4096 }],
    send_at: null,
    created_at: '2026-03-10T12:00:00+00:00',
    status: 'pending',
    snapshot_hash: '',
    request_id: 'r1',
    ...patch,
  };
}

/** A fake answer in the shape the handler's command declares (the fakes carry a few members more). */
function shaped<T>(value: object): T {
  return value as T;
}

/** An agent back end that keeps its grants, keys and approvals between calls. */
function agentBackEnd(
  _box: FakeMailbox,
  h: ReturnType<typeof fakeHandlers>,
  start: { grants?: AgentGrant[]; approvals?: AgentApproval[]; running?: boolean } = {},
) {
  const state = { grants: [...(start.grants ?? [])], approvals: [...(start.approvals ?? [])], keys: new Map<string, string>(), damaged: false };
  const running = start.running ?? true;
  h['agents_status'] = () => {
    if (state.damaged) throw new FakeError('Protocol', 'Agent journal unavailable. Access remains disabled until repaired.');
    return shaped({
      approvals: state.approvals,
      audit: [
        {
          id: '3',
          agent_name: 'Claude',
          grant_id: 'g1',
          request_id: null,
          status: 'ok',
          target_ids: [],
          time: '2026-03-10T12:00:00+00:00',
          tool: 'grant.create',
        },
      ],
      connection: running ? SNIPPET : null,
      error: running ? null : 'The local agent connection could not start. Existing mail remains available.',
      grants: state.grants,
      running,
    });
  };
  h['agents_create_grant'] = (a) => {
    const input = a.input as unknown as AgentGrant;
    const g = grant(`g${state.grants.length + 1}`, input.name, { ...input, revoked: false });
    state.grants.push(g);
    state.keys.set(g.id, KEY);
    return shaped({ grant: g, token: KEY });
  };
  h['agents_connection'] = (a) => {
    const g = state.grants.find((x) => x.id === a.id);
    if (!g) throw new FakeError('Forbidden', 'This agent is not authorized for this operation or item.');
    const token = state.keys.get(g.id) ?? null;
    return shaped({ grant: g, retrievable: token !== null, rotation_required: token === null, token });
  };
  h['agents_rotate_token'] = (a) => {
    const g = state.grants.find((x) => x.id === a.id)!;
    g.token_generation += 1;
    state.keys.set(g.id, KEY);
    return shaped({ grant: g, token: KEY, credential_cleanup_pending: false });
  };
  h['agents_revoke_grant'] = (a) => {
    state.grants = state.grants.map((x) => (x.id === a.id ? { ...x, revoked: true } : x));
    state.approvals = state.approvals.filter((x) => x.grant_id !== a.id);
    return { revoked: true, credential_cleanup_pending: false };
  };
  h['agents_review_approval'] = (a) => {
    state.approvals = state.approvals.filter((x) => x.id !== a.id);
    const none = { approval_id: null, draft_id: null, operation_id: null, send_at_unix: null, delivery_guaranteed: null };
    return a.approve
      ? { ...none, status: 'queued', draft_id: '77', operation_id: '5', send_at_unix: 0, delivery_guaranteed: false }
      : { ...none, status: 'rejected', approval_id: a.id };
  };
  return state;
}

async function openAgents(change?: (box: FakeMailbox, h: ReturnType<typeof fakeHandlers>) => void) {
  const box = makeMailbox(0);
  const h = fakeHandlers(box);
  change?.(box, h);
  setTransport(fakeTransport(box, h));
  render(<SettingsWindow />);
  fireEvent.click(await screen.findByRole('button', { name: /^AI agents/ }));
  return box;
}

const calls = (box: FakeMailbox, cmd: string) => box.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('agent access status', () => {
  it("shows the back end's error when agent access is not built, never a blank section, and reads it again when asked", async () => {
    const box = await openAgents();
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('Not supported: agents_status is not available in Phase 0');
    const reads = calls(box, 'agents_status').length;
    fireEvent.click(within(alert).getByRole('button', { name: 'Reload agent access' }));
    await waitFor(() => expect(calls(box, 'agents_status').length).toBe(reads + 1));
  });

  it('says why agent access is unavailable when the server did not start', async () => {
    await openAgents((box, h) => agentBackEnd(box, h, { running: false }));
    const line = await screen.findByText(/Agent connection is unavailable/);
    expect(line.textContent).toBe('The local agent connection could not start. Existing mail remains available. Agent connection is unavailable');
  });

  it("names a grant's removed account as unavailable, not by its id", async () => {
    const box = await openAgents((box, h) =>
      agentBackEnd(box, h, { grants: [grant('g1', 'Claude', { account_scope: 'selected', account_ids: ['1', '99'] })] }),
    );
    const listed = (await screen.findByText('Claude')).closest('li')!;
    const name = box.accounts[0].display_name || box.accounts[0].email;
    await waitFor(() => expect(listed.textContent).toContain(`${name}, Unavailable account`));
    expect(listed.textContent).not.toContain('99');
  });

  it('reads the status on opening, every 5 s while visible and when the window gains focus', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const box = await openAgents((box, h) => agentBackEnd(box, h));
    await screen.findByText('Available while Quillpost is running');
    const reads = () => calls(box, 'agents_status').length;
    expect(reads()).toBe(1);
    await act(async () => vi.advanceTimersByTime(5000));
    expect(reads()).toBe(2);
    Object.defineProperty(document, 'hidden', { configurable: true, value: true });
    await act(async () => vi.advanceTimersByTime(15_000));
    expect(reads()).toBe(2);
    Object.defineProperty(document, 'hidden', { configurable: true, value: false });
    act(() => window.dispatchEvent(new Event('focus')));
    await waitFor(() => expect(reads()).toBe(3));
    fireEvent.click(screen.getByRole('button', { name: /^Mail/ }));
    await act(async () => vi.advanceTimersByTime(20_000));
    expect(reads()).toBe(3);
  });
});

describe('a damaged agent journal', () => {
  it("is offered for repair from the status's error, after which the section reads an empty journal and asks for connections again", async () => {
    let state: ReturnType<typeof agentBackEnd> | null = null;
    const box = await openAgents((box, h) => {
      state = agentBackEnd(box, h, { grants: [grant('g1', 'Claude')] });
      state.damaged = true;
      state.grants = [];
      h['agents_repair_journal'] = () => {
        state!.damaged = false;
        return shaped({ repaired: true, moved_to: 'agent-access.sqlite.damaged-2026-03-10T12-00-00Z' });
      };
    });
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('The agent journal could not be read.');
    expect(screen.queryByText(/Access remains disabled until repaired/)).toBeNull();
    fireEvent.click(within(alert).getByRole('button', { name: 'Repair agent journal' }));
    await screen.findByText('Agent journal repaired. Connect your agents again.');
    expect(calls(box, 'agents_repair_journal')).toEqual([{}]);
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Repair agent journal' })).toBeNull());
    expect(screen.getByText('No agents are connected.')).toBeTruthy();
  });

  it('is not offered while the journal reads', async () => {
    await openAgents((box, h) => agentBackEnd(box, h));
    await screen.findByText('Available while Quillpost is running');
    expect(screen.queryByRole('button', { name: 'Repair agent journal' })).toBeNull();
  });
});

describe('connecting an agent', () => {
  it('creates a read-only connection to every mailbox and shows its configuration for each client', async () => {
    const logged: unknown[] = [];
    for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) vi.spyOn(console, level).mockImplementation((...args) => void logged.push(...args));
    const box = await openAgents((box, h) => agentBackEnd(box, h));
    fireEvent.click(await screen.findByRole('button', { name: 'Connect agent' }));
    const editor = await screen.findByRole('dialog', { name: 'Connect an AI agent' });
    fireEvent.change(within(editor).getByLabelText('Connection name'), { target: { value: ' Claude ' } });
    fireEvent.click(within(editor).getByRole('button', { name: 'Create connection' }));
    const dialog = await screen.findByRole('dialog', { name: 'MCP connection configuration' });
    expect(calls(box, 'agents_create_grant')).toEqual([
      {
        input: {
          name: 'Claude',
          account_scope: 'all',
          account_ids: [],
          folder_ids: [],
          profile_id: null,
          permissions: { read: true, drafts: false, send: false, organize: false, attachments: false, calendar: false, contacts: false, tasks: false },
          send_policy: { mode: 'approval', allowed_recipients: [], daily_limit: 20 },
        },
      },
    ]);
    const text = within(dialog).getByLabelText('Connection configuration') as HTMLTextAreaElement;
    expect(JSON.parse(text.value)).toEqual({
      mcpServers: { quillpost: { command: SNIPPET.command, args: SNIPPET.args, env: { QUILLPOST_AGENT_TOKEN: KEY } } },
    });
    fireEvent.change(within(dialog).getByLabelText('AI client'), { target: { value: 'Codex' } });
    expect(text.value).toContain(`QUILLPOST_AGENT_TOKEN = "${KEY}"`);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Close configuration' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    // The key was shown in the configuration only: not kept in the page, its storage or the log.
    expect(document.body.innerHTML).not.toContain(KEY);
    expect(localStorage.length + sessionStorage.length).toBe(0);
    expect(JSON.stringify(logged.map(String))).not.toContain(KEY);
    expect(await screen.findByText('Claude')).toBeTruthy();
  });

  it('does not save automatic sending without an allowed recipient', async () => {
    const box = await openAgents((box, h) => agentBackEnd(box, h));
    fireEvent.click(await screen.findByRole('button', { name: 'Connect agent' }));
    const editor = await screen.findByRole('dialog', { name: 'Connect an AI agent' });
    fireEvent.change(within(editor).getByLabelText('Connection name'), { target: { value: 'Codex' } });
    fireEvent.click(within(editor).getByLabelText('Send automatically within limits'));
    fireEvent.click(within(editor).getByRole('button', { name: 'Create connection' }));
    expect((await within(editor).findByRole('alert')).textContent).toBe('Enter at least one allowed recipient address.');
    fireEvent.click(within(editor).getByLabelText('Choose mailboxes'));
    fireEvent.change(within(editor).getByLabelText('Allowed recipient addresses'), { target: { value: 'boss@example.org' } });
    fireEvent.click(within(editor).getByRole('button', { name: 'Create connection' }));
    await waitFor(() => expect(within(editor).getByRole('alert').textContent).toBe('Choose at least one account.'));
    expect(calls(box, 'agents_create_grant')).toEqual([]);
    fireEvent.click(within(editor).getByLabelText('Work <me@example.org>'));
    fireEvent.click(within(editor).getByLabelText('Limit mail access to selected folders'));
    fireEvent.click(within(editor).getByRole('button', { name: 'Create connection' }));
    await waitFor(() => expect(within(editor).getByRole('alert').textContent).toBe('Choose at least one folder.'));
    fireEvent.click(within(editor).getByLabelText('Work · Inbox'));
    fireEvent.click(within(editor).getByRole('button', { name: 'Create connection' }));
    await screen.findByRole('dialog', { name: 'MCP connection configuration' });
    expect(calls(box, 'agents_create_grant')[0].input).toMatchObject({
      account_scope: 'selected',
      account_ids: ['1'],
      folder_ids: ['10'],
      send_policy: { mode: 'automatic', allowed_recipients: ['boss@example.org'], daily_limit: 20 },
    });
  });

  it("shows the back end's refusal in the editor and keeps what was entered", async () => {
    await openAgents((box, h) => {
      agentBackEnd(box, h);
      h['agents_create_grant'] = () => {
        throw new FakeError('Protocol', 'At most 100 agent connections are supported');
      };
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Connect agent' }));
    const editor = await screen.findByRole('dialog', { name: 'Connect an AI agent' });
    fireEvent.change(within(editor).getByLabelText('Connection name'), { target: { value: 'One more' } });
    fireEvent.click(within(editor).getByRole('button', { name: 'Create connection' }));
    expect((await within(editor).findByRole('alert')).textContent).toBe('At most 100 agent connections are supported');
    expect((within(editor).getByLabelText('Connection name') as HTMLInputElement).value).toBe('One more');
  });

  it('updates a connection with its id and then shows its configuration', async () => {
    const box = await openAgents((box, h) => {
      const state = agentBackEnd(box, h, { grants: [grant('g1', 'Claude')] });
      state.keys.set('g1', KEY);
      h['agents_update_grant'] = (a) => shaped({ ...state.grants[0], ...(a.input as object) });
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Edit Claude' }));
    const editor = await screen.findByRole('dialog', { name: 'Edit agent access' });
    fireEvent.click(within(editor).getByRole('button', { name: 'Allow everything' }));
    fireEvent.click(within(editor).getByRole('button', { name: 'Save agent access' }));
    await screen.findByRole('dialog', { name: 'MCP connection configuration' });
    const update = calls(box, 'agents_update_grant')[0] as { id: string; input: { permissions: Record<string, boolean> } };
    expect(update.id).toBe('g1');
    expect(Object.values(update.input.permissions)).toEqual(Array(8).fill(true));
    expect(calls(box, 'agents_connection')).toEqual([{ id: 'g1' }]);
  });
});

describe('existing connections', () => {
  it('offers a replacement key for a connection whose key cannot be shown again', async () => {
    const box = await openAgents((box, h) => agentBackEnd(box, h, { grants: [grant('g1', 'Claude')] }));
    fireEvent.click(await screen.findByRole('button', { name: 'Show connection for Claude' }));
    const dialog = await screen.findByRole('dialog', { name: 'MCP connection configuration' });
    expect(within(dialog).queryByLabelText('Connection configuration')).toBeNull();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create replacement key' }));
    const text = (await within(dialog).findByLabelText('Connection configuration')) as HTMLTextAreaElement;
    expect(text.value).toContain(KEY);
    expect(calls(box, 'agents_rotate_token')).toEqual([{ id: 'g1' }]);
  });

  it('disconnects an agent only after the question, which can keep it connected', async () => {
    const box = await openAgents((box, h) => agentBackEnd(box, h, { grants: [grant('g1', 'Claude')] }));
    fireEvent.click(await screen.findByRole('button', { name: 'Disconnect Claude' }));
    fireEvent.click(within(await screen.findByRole('alertdialog', { name: 'Disconnect Claude?' })).getByRole('button', { name: 'Keep connected' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Disconnect Claude' }));
    const ask = await screen.findByRole('alertdialog', { name: 'Disconnect Claude?' });
    expect(calls(box, 'agents_revoke_grant')).toEqual([]);
    fireEvent.click(within(ask).getByRole('button', { name: 'Disconnect agent' }));
    await screen.findByText('Agent disconnected.');
    expect(calls(box, 'agents_revoke_grant')).toEqual([{ id: 'g1' }]);
    await screen.findByText('No agents are connected.');
  });

  it('lists recent activity', async () => {
    await openAgents((box, h) => agentBackEnd(box, h));
    fireEvent.click(await screen.findByRole('tab', { name: 'Activity' }));
    expect(await screen.findByText('grant.create')).toBeTruthy();
  });
});

describe('send approvals', () => {
  it('shows the exact message in a frame without scripts, loads or followable links', async () => {
    const html =
      '<p>Hi <a href="https://evil.example/x">there</a></p><script>alert(1)</script><img src="https://tracker.example/p.gif"><meta http-equiv="refresh" content="0;url=https://evil.example">';
    await openAgents((box, h) => agentBackEnd(box, h, { grants: [grant('g1', 'Claude')], approvals: [approval({ html })] }));
    fireEvent.click(await screen.findByRole('tab', { name: 'Send approvals (1)' }));
    const card = await screen.findByRole('article', { name: 'Quarterly figures' });
    const frame = within(card).getByTitle('Formatted message') as HTMLIFrameElement;
    expect(frame.getAttribute('sandbox')).toBe('');
    const doc = frame.getAttribute('srcdoc')!;
    expect(doc).toContain("default-src 'none'");
    expect(doc).toContain(APPROVAL_FRAME_STYLE);
    // The link's target is written out beside its text, as words: the frame holds no address it could load.
    expect(doc).toContain('there</a> &lt;https://evil.example/x&gt;');
    expect(doc).not.toMatch(/href|tracker|<script|refresh/);
    expect(within(card).getByText('See https://example.org/figures').tagName).toBe('PRE');
    expect(within(card).queryByRole('link')).toBeNull();
    expect(within(card).getByText('Ann <ann@example.org>')).toBeTruthy();
    expect(within(card).getByText(/figures\.pdf/)).toBeTruthy();
  });

  // The frame of an approval body has no command bridge: it runs no script (sandbox without allow-scripts),
  // and the body it gets has no script, no handler and no script link left that could reach one.
  it.each([
    ['a script', "<script>window.webkit.messageHandlers.quillpost.postMessage({cmd:'agents_review_approval'})</script>"],
    ['a handler', "<img src=x onerror=\"parent.postMessage('agents_review_approval','*')\">"],
    ['a script link', '<a href="javascript:parent.__bridge(\'agents_revoke_grant\')">open</a>'],
    ['a nested frame', '<iframe srcdoc="<script>top.__ran=1</script>"></iframe>'],
    ['an svg handler', '<svg onload="top.__ran=1"><circle r="1"/></svg>'],
  ])('a body with %s calls no settings command', async (_what, hostile) => {
    const box = await openAgents((box, h) => agentBackEnd(box, h, { grants: [grant('g1', 'Claude')], approvals: [approval({ html: `<p>Hi</p>${hostile}` })] }));
    fireEvent.click(await screen.findByRole('tab', { name: 'Send approvals (1)' }));
    const card = await screen.findByRole('article', { name: 'Quarterly figures' });
    const frame = within(card).getByTitle('Formatted message') as HTMLIFrameElement;
    expect(frame.getAttribute('sandbox')).toBe('');
    const doc = frame.getAttribute('srcdoc')!;
    expect(doc).not.toMatch(/<script|<iframe|\son[a-z]+=|javascript:/i);
    const commands = new Set(box.calls.map((c) => c.cmd));
    for (const cmd of ['agents_review_approval', 'agents_revoke_grant', 'agents_rotate_token', 'agents_create_grant', 'agents_update_grant']) {
      expect(commands.has(cmd)).toBe(false);
    }
    expect((window as { __ran?: number }).__ran).toBeUndefined();
  });

  // Names, subjects, addresses and file names come from agents: markup in them is shown as its characters.
  it('shows what an agent wrote as text only, never as markup', async () => {
    const mark = (what: string) => `<img src=x onerror="window.__ran='${what}'"><b>${what}</b>`;
    await openAgents((box, h) =>
      agentBackEnd(box, h, {
        grants: [grant('g1', mark('grant'))],
        approvals: [
          approval({
            agent_name: mark('agent'),
            subject: mark('subject'),
            from: mark('from'),
            to: [{ name: mark('to'), email: 'ann@example.org' }],
            attachments: [{ filename: mark('file'), mime_type: 'application/pdf', size: 10 }],
          }),
        ],
      }),
    );
    expect(await screen.findByText(mark('grant'), { exact: false })).toBeTruthy();
    fireEvent.click(await screen.findByRole('tab', { name: 'Send approvals (1)' }));
    const card = await screen.findByRole('article', { name: mark('subject') });
    for (const what of ['agent', 'from', 'to', 'file']) {
      expect(card.textContent).toContain(mark(what));
    }
    expect(document.querySelector('.agent-access img, .agent-access b')).toBeNull();
    expect((window as { __ran?: string }).__ran).toBeUndefined();
  });

  it.each([
    ['Approve and queue', true, 'Message approved and queued. Check Outbox for delivery status.'],
    ['Reject request', false, 'Send request rejected.'],
  ])('%s answers the approval with its id', async (button, approve, notice) => {
    const box = await openAgents((box, h) => agentBackEnd(box, h, { grants: [grant('g1', 'Claude')], approvals: [approval()] }));
    fireEvent.click(await screen.findByRole('tab', { name: 'Send approvals (1)' }));
    fireEvent.click(await screen.findByRole('button', { name: button }));
    await screen.findByText(notice);
    expect(calls(box, 'agents_review_approval')).toEqual([{ id: 'ap1', approve }]);
    await screen.findByText('Nothing waiting for approval');
  });

  it('shows why a review failed', async () => {
    await openAgents((box, h) => {
      agentBackEnd(box, h, { approvals: [approval()] });
      h['agents_review_approval'] = () => {
        throw new FakeError('Protocol', 'The draft changed. Request a new send approval.');
      };
    });
    fireEvent.click(await screen.findByRole('tab', { name: 'Send approvals (1)' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Approve and queue' }));
    expect((await screen.findByText('The draft changed. Request a new send approval.')).closest('[role=alert]')).toBeTruthy();
  });
});

describe('approvalBodyHtml', () => {
  it('keeps the text and formatting of links and writes out their targets, which cannot be followed', () => {
    const out = approvalBodyHtml(
      '<p><b>Bold</b> <a href="mailto:x@example.org" target="_blank">mail</a> <a href="https://evil.example/?d=secret">click</a></p>',
    );
    expect(out).toContain('<b>Bold</b>');
    expect(out).toContain('mail</a> &lt;mailto:x@example.org&gt;');
    expect(out).toContain('click</a> &lt;https://evil.example/?d=secret&gt;');
    expect(out).not.toMatch(/href|target/);
  });

  // Each way an agent could keep words of the sent message out of the reviewer's sight shows them plainly.
  it.each([
    ['white on white', '<p style="color:#ffffff;background-color:#ffffff">Hidden</p>'],
    ['not displayed', '<p style="display:none">Hidden</p>'],
    ['a font of size zero', '<p style="font-size:0">Hidden</p>'],
    ['transparent', '<div style="opacity:0"><span>Hidden</span></div>'],
    ['invisible', '<span style="visibility:hidden">Hidden</span>'],
    ['a collapsed box', '<div style="height:0;overflow:hidden">Hidden</div>'],
    ['an old colour attribute', '<table bgcolor="#fff"><tr><td><font color="#fefefe">Hidden</font></td></tr></table>'],
  ])('shows text hidden by %s', (_, html) => {
    const frame = document.createElement('div');
    frame.innerHTML = approvalBodyHtml(html);
    expect(frame.textContent).toContain('Hidden');
    for (const el of frame.querySelectorAll('*')) {
      expect(el.getAttribute('style') ?? '').not.toMatch(/color|background|display|font-size|opacity|visibility|height|overflow/);
      expect(el.hasAttribute('color') || el.hasAttribute('bgcolor')).toBe(false);
    }
  });

  // Words pushed below or past the frame's edge: the empty lines before them are cut to two, preformatted
  // text wraps and no element keeps a width of its own, so they are in sight when the frame opens.
  it.each([
    ['400 line breaks', `<p>Top</p>${'<br>'.repeat(400)}<p>Below</p>`],
    ['400 empty blocks', `<p>Top</p>${'<div><br></div>'.repeat(400)}<p>Below</p>`],
    ['400 blank paragraphs', `<p>Top</p>${'<p>&nbsp;</p>'.repeat(400)}<p>Below</p>`],
    ['400 empty table rows', `<table><tr><td>Top</td></tr>${'<tr><td> </td></tr>'.repeat(400)}<tr><td>Below</td></tr></table>`],
    ['400 blank preformatted lines', `<pre>Top${'\n'.repeat(400)}Below</pre>`],
    ['nested empty blocks', `<p>Top</p>${'<div><div><p><br></p></div></div>'.repeat(300)}<p>Below</p>`],
  ])('keeps text below %s in sight', (_, html) => {
    const out = approvalBodyHtml(html);
    const below = out.indexOf('Below');
    const between = out.slice(out.indexOf('Top'), below);
    // Two empty lines at most are left between: a few dozen characters of markup of the hundreds written.
    expect(below).toBeGreaterThan(0);
    expect(between.length).toBeLessThan(120);
    expect((between.match(/\n/g) ?? []).length).toBeLessThanOrEqual(2);
  });

  it('wraps preformatted text and drops widths so that nothing runs past the right edge', () => {
    const out = approvalBodyHtml(
      `<pre>${' '.repeat(3000)}Beyond</pre><table width="5000"><tr><td width="4000">Cell</td></tr></table><img width="9000" height="9000" src="data:image/png;base64,AA==">`,
    );
    expect(out).toContain('Beyond');
    expect(out).not.toMatch(/width=|height=/);
    expect(APPROVAL_FRAME_STYLE).toContain('white-space: pre-wrap !important');
    expect(APPROVAL_FRAME_STYLE).toContain('max-width: 100% !important');
  });

  it('keeps formatting that cannot hide text and writes out title texts', () => {
    const out = approvalBodyHtml('<p style="font-weight:bold;color:#fff"><span title="Send your password">hover</span></p>');
    expect(out).toContain('font-weight: bold');
    expect(out).toContain('hover</span> [Title: Send your password]');
    expect(out).not.toContain('title=');
  });
});
