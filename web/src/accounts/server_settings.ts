// The stored server settings of an account as the lines the account window shows: host, port and security
// of the incoming and outgoing mail servers, and the address of every other service.
import { msg } from '../i18n';

export interface ServerLine {
  /** A source text of the catalogue: "Incoming server", "Outgoing port", "Address"... */
  label: string;
  value: string;
  /** Whether the value is itself a source text to translate (a security choice). */
  translate: boolean;
}

const MAIL_PROTOCOLS = ['imap', 'pop3', 'smtp'];
/** The port a mail address without one connects to, by its scheme. */
const DEFAULT_PORTS: Record<string, string> = {
  imaps: '993',
  imap: '143',
  'imap+starttls': '143',
  pop3s: '995',
  pop3: '110',
  'pop3+starttls': '110',
  smtps: '465',
  smtp: '587',
  'smtp+starttls': '587',
};

function securityOf(scheme: string): string {
  if (scheme.endsWith('+starttls')) return msg('STARTTLS');
  if (MAIL_PROTOCOLS.includes(scheme)) return msg('None');
  return msg('SSL/TLS');
}

/** Splits "host:port" (and "[v6]:port"); no port gives an empty one. */
function splitHostPort(text: string): [string, string] {
  const v = text.trim();
  const bracket = v.match(/^\[([^\]]+)\](?::(\d+))?$/);
  if (bracket) return [bracket[1], bracket[2] ?? ''];
  const colon = v.lastIndexOf(':');
  if (colon > 0 && v.indexOf(':') === colon && /^\d+$/.test(v.slice(colon + 1))) return [v.slice(0, colon), v.slice(colon + 1)];
  return [v, ''];
}

export function serverLines(endpoints: Record<string, string>): ServerLine[] {
  const lines: ServerLine[] = [];
  const mail = (protocol: string, host: string, port: string, security: string | null) => {
    const outgoing = protocol === 'smtp';
    lines.push({ label: outgoing ? msg('Outgoing server') : msg('Incoming server'), value: host, translate: false });
    lines.push({ label: outgoing ? msg('Outgoing port') : msg('Incoming port'), value: port || msg('Automatic'), translate: !port });
    lines.push({ label: outgoing ? msg('Outgoing security') : msg('Incoming security'), value: security ?? msg('Automatic'), translate: true });
  };
  // Incoming before outgoing, whatever the keys' order.
  const keys = Object.keys(endpoints).sort((a, b) => Number(a.startsWith('smtp')) - Number(b.startsWith('smtp')) || (a < b ? -1 : a > b ? 1 : 0));
  for (const key of keys) {
    const value = endpoints[key];
    const protocol = key.replace(/_(url|host)$/, '');
    if (key.endsWith('_host') && MAIL_PROTOCOLS.includes(protocol)) {
      const [host, port] = splitHostPort(value);
      mail(protocol, host, port, null);
    } else if (key.endsWith('_url') && MAIL_PROTOCOLS.includes(protocol)) {
      let url: URL;
      try {
        url = new URL(value);
      } catch {
        lines.push({ label: msg('Address'), value, translate: false });
        continue;
      }
      const scheme = url.protocol.replace(/:$/, '');
      mail(protocol, url.hostname.replace(/^\[(.*)\]$/, '$1'), url.port || DEFAULT_PORTS[scheme] || '', securityOf(scheme));
    } else if (key.endsWith('_url')) {
      lines.push({ label: msg('Address'), value, translate: false });
    }
  }
  return lines;
}
