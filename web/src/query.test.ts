// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { parseViewRequest } from './query';
import { parseDatePattern } from './format';

describe('parseViewRequest', () => {
  it.each([
    ['', { view: 'main', surface: 'mail' }],
    ['?view=unknown', { view: 'main', surface: 'mail' }],
    ['?view=calendar', { view: 'main', surface: 'calendar' }],
    ['?view=message&id=1234567890123456789', { view: 'message', id: '1234567890123456789', theme: 'system' }],
    ['?view=message&id=5&theme=purple', { view: 'message', id: '5', theme: 'system' }],
    ['?view=compose&kind=New&to=a@example.org', { view: 'compose', kind: 'New', source: null, to: 'a@example.org', account: null, theme: 'system' }],
    ['?view=compose&kind=Reply&source=4', { view: 'compose', kind: 'Reply', source: '4', to: null, account: null, theme: 'system' }],
    ['?view=accounts&account=3', { view: 'accounts', account: '3' }],
  ])('%s', (search, expected) => {
    expect(parseViewRequest(search)).toEqual(expected);
  });

  it.each([
    ['?view=message&id=0123', 'This message window has an invalid message reference.'],
    ['?view=message&id=12345678901234567890', 'This message window has an invalid message reference.'],
    ['?view=compose&kind=Reply&source=4&to=a@example.org', 'This compose window has an invalid recipient.'],
    ['?view=compose&kind=New&to=a b@example.org', 'This compose window has an invalid recipient.'],
    ['?view=compose&kind=New&account=2&source=4', 'This compose window has an invalid message reference.'],
    ['?view=compose&kind=Draft', 'This compose window has an invalid message reference.'],
  ])('rejects %s', (search, message) => {
    expect(parseViewRequest(search)).toEqual({ view: 'invalid', message });
  });
});

describe('parseDatePattern', () => {
  it('accepts runs of y, M, d and quoted literals', () => {
    expect(parseDatePattern("dd 'de' MMMM yyyy")).not.toBeNull();
    expect(parseDatePattern("d''MM")).toEqual([{ run: 'd', length: 1 }, { literal: "'" }, { run: 'M', length: 2 }]);
  });

  it('rejects any other unquoted letter and unterminated quotes', () => {
    expect(parseDatePattern('dd.MM.yyyy HH')).toBeNull();
    expect(parseDatePattern("dd 'x")).toBeNull();
  });
});
