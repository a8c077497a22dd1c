import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, type FakeHandler } from '../fake_bridge';
import { MessageBody } from './ReadingView';
import { checkLink, splitLinks, LINK_ERROR_EVENT, LINK_REQUEST_EVENT, trimLink } from './links';

describe('checkLink', () => {
  it.each([
    ['https://example.org/a?b=1', { url: 'https://example.org/a?b=1' }],
    ['HTTP://Example.org', { url: 'http://example.org/' }],
    ['mailto:bob@example.org?subject=Hi', { url: 'mailto:bob@example.org?subject=Hi' }],
    ['https://user:pw@example.org/', { error: 'Only web links and email addresses without embedded credentials can be opened.' }],
    ['https://user@example.org/', { error: 'Only web links and email addresses without embedded credentials can be opened.' }],
    ['javascript:alert(1)', { error: 'Only web links and email addresses without embedded credentials can be opened.' }],
    ['file:///etc/passwd', { error: 'Only web links and email addresses without embedded credentials can be opened.' }],
    ['mailto:', { error: 'Only web links and email addresses without embedded credentials can be opened.' }],
    ['https://exa mple.org/', { error: 'This link has an invalid address.' }],
    ['https://example.org/\u0007', { error: 'This link has an invalid address.' }],
    ['not a link', { error: 'This link has an invalid address.' }],
    // Schemes in any case; control characters, line breaks and reordering marks anywhere.
    ['JavaScript:alert(1)', { error: 'Only web links and email addresses without embedded credentials can be opened.' }],
    ['MAILTO:bob@example.org', { url: 'mailto:bob@example.org' }],
    ['https://example.org/\u0085', { error: 'This link has an invalid address.' }],
    ['https://example.org/\u2028', { error: 'This link has an invalid address.' }],
    ['https://example.org/\u202egpj.exe', { error: 'This link has an invalid address.' }],
    // A mail link with an address is handed on whatever its fields; the back end's opener drops attach fields.
    ['mailto:bob@example.org?attach=/home/alice/.ssh/id_rsa', { url: 'mailto:bob@example.org?attach=/home/alice/.ssh/id_rsa' }],
    ['mailto:bob@example.org?subject=x&ATTACHMENT=/etc/passwd', { url: 'mailto:bob@example.org?subject=x&ATTACHMENT=/etc/passwd' }],
    ['mailto:bob@example.org?body=attach%20later', { url: 'mailto:bob@example.org?body=attach%20later' }],
  ])('%s', (address, expected) => {
    expect(checkLink(address)).toEqual(expected);
  });
});

describe('plain-text links', () => {
  it.each([
    ['https://example.org/page.', 'https://example.org/page'],
    ['https://example.org/a_(b)', 'https://example.org/a_(b)'],
    ['https://example.org/a)', 'https://example.org/a'],
    ['https://example.org/?q=1!?', 'https://example.org/?q=1'],
  ])('%s ends at %s', (run, link) => {
    expect(trimLink(run)).toBe(link);
  });

  it('finds links up to white space, angle brackets and quotes', () => {
    expect(splitLinks('See <https://a.example/x> or "mailto:me@b.example", then http://c.example/y.')).toEqual([
      { text: 'See <' },
      { link: 'https://a.example/x' },
      { text: '> or "' },
      { link: 'mailto:me@b.example' },
      { text: '", then ' },
      { link: 'http://c.example/y' },
      { text: '.' },
    ]);
  });
});

function body(props: { html: string | null; text: string | null }, open?: FakeHandler<'app.open_external'>) {
  const box = makeMailbox(0);
  const h = fakeHandlers(box);
  h['app.open_external'] = open ?? (() => null);
  setTransport(fakeTransport(box, h));
  render(<MessageBody {...props} />);
  return box;
}

describe('MessageBody links', () => {
  it('opens a plain-text link through the opener, never in the window', async () => {
    const box = body({ html: null, text: 'Agenda: https://example.org/agenda. Thanks' });
    const link = screen.getByRole('link', { name: 'https://example.org/agenda' });
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    act(() => {
      link.dispatchEvent(click);
    });
    expect(click.defaultPrevented).toBe(true);
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'app.open_external').map((c) => c.args)).toEqual([{ url: 'https://example.org/agenda' }]));
  });

  it('reports a failed open above the body and retries it', async () => {
    let tries = 0;
    body({ html: null, text: 'https://example.org/x' }, () => {
      tries += 1;
      if (tries === 1) throw new FakeError('Unsupported', 'No application opens this link');
      return null;
    });
    fireEvent.click(screen.getByRole('link'));
    expect((await screen.findByRole('alert')).textContent).toContain('Could not open link: No application opens this link');
    fireEvent.click(screen.getByRole('button', { name: 'Retry link' }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(tries).toBe(2);
  });

  it("shows the shell's error for a link of this body only", async () => {
    body({ html: '<p><a href="https://example.org/in-body">here</a></p>', text: null });
    act(() => {
      window.dispatchEvent(new CustomEvent(LINK_ERROR_EVENT, { detail: { url: 'https://example.org/elsewhere', message: 'No handler' } }));
    });
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => {
      window.dispatchEvent(new CustomEvent(LINK_ERROR_EVENT, { detail: { url: 'https://example.org/in-body', message: 'No handler' } }));
    });
    expect(screen.getByRole('alert').textContent).toContain('Could not open link: No handler');
  });

  it('opens an address asked for with the link request event, refusing what the opener refuses', async () => {
    const box = body({ html: null, text: 'Hello' });
    act(() => {
      window.dispatchEvent(new CustomEvent(LINK_REQUEST_EVENT, { detail: 'https://user:pw@example.org/' }));
    });
    expect((await screen.findByRole('alert')).textContent).toContain('Only web links and email addresses without embedded credentials can be opened.');
    expect(box.calls.some((c) => c.cmd === 'app.open_external')).toBe(false);
  });
});
