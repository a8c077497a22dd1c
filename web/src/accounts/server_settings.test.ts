// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { serverLines } from './server_settings';

const shown = (endpoints: Record<string, string>) => serverLines(endpoints).map((l) => `${l.label}=${l.value}`);

describe('server lines', () => {
  it.each<{ what: string; endpoints: Record<string, string>; lines: string[] }>([
    {
      what: 'addresses with security and port, outgoing after incoming',
      endpoints: { smtp_url: 'smtps://smtp.example.org:2465', imap_url: 'imap+starttls://mail.example.org:1143' },
      lines: [
        'Incoming server=mail.example.org',
        'Incoming port=1143',
        'Incoming security=STARTTLS',
        'Outgoing server=smtp.example.org',
        'Outgoing port=2465',
        'Outgoing security=SSL/TLS',
      ],
    },
    {
      what: 'the usual port of a scheme when the address has none, and an unencrypted one',
      endpoints: { imap_url: 'imaps://mail.example.org', smtp_url: 'smtp://smtp.example.org', allow_unencrypted: 'true' },
      lines: [
        'Incoming server=mail.example.org',
        'Incoming port=993',
        'Incoming security=SSL/TLS',
        'Outgoing server=smtp.example.org',
        'Outgoing port=587',
        'Outgoing security=None',
      ],
    },
    {
      what: 'host names as typed, left to the automatic choice',
      endpoints: { pop3_host: 'pop.example.org:1995', smtp_host: '[::1]' },
      lines: [
        'Incoming server=pop.example.org',
        'Incoming port=1995',
        'Incoming security=Automatic',
        'Outgoing server=::1',
        'Outgoing port=Automatic',
        'Outgoing security=Automatic',
      ],
    },
    {
      what: 'other services by their address; unreadable mail addresses as they are',
      endpoints: { caldav_url: 'https://dav.example.org/cal/', imap_url: 'not a url' },
      lines: ['Address=https://dav.example.org/cal/', 'Address=not a url'],
    },
  ])('shows $what', ({ endpoints, lines }) => {
    expect(shown(endpoints)).toEqual(lines);
  });
});
