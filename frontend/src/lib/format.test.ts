// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  badgeText, chatDisplayName, dayHeading, digitsOnly, initials, isGroupJid, listTime,
  phoneDisplay, platformName, relativeTime, shortLabel,
} from './format';

const unix = (d: Date) => Math.floor(d.getTime() / 1000);

describe('initials', () => {
  it.each([
    ['Maria Silva Souza', 'MS'],
    ['joão', 'J'],
    ['  ana   beatriz ', 'AB'],
    ['Élio ávila', 'ÉÁ'],
    ['', ''],
  ])('%j → %j', (name, want) => expect(initials(name)).toBe(want));
});

describe('phoneDisplay', () => {
  it.each([
    ['5511999998888@s.whatsapp.net', '+5511999998888'],
    ['5511999998888:12@s.whatsapp.net', '+5511999998888'],
    ['120363000000000001@g.us', '+120363000000000001'],
    ['123456789@lid', ''],
    ['abc.def@s.whatsapp.net', 'abc.def'],
    ['', ''],
  ])('%j → %j', (jid, want) => expect(phoneDisplay(jid)).toBe(want));
});

describe('chat helpers', () => {
  it('recognises groups by server', () => {
    expect(isGroupJid('1203@g.us')).toBe(true);
    expect(isGroupJid('5511@s.whatsapp.net')).toBe(false);
  });
  it('falls back from name to phone to JID to "Contato"', () => {
    expect(chatDisplayName({ jid: '55@s.whatsapp.net', name: 'Ana', phone: '+55' })).toBe('Ana');
    expect(chatDisplayName({ jid: '55@s.whatsapp.net', name: '', phone: '+5511' })).toBe('+5511');
    expect(chatDisplayName({ jid: '55@s.whatsapp.net', name: '' })).toBe('+55');
    expect(chatDisplayName({ jid: '9@lid', name: '' })).toBe('Contato');
  });
  it('reduces typed numbers to digits', () => {
    expect(digitsOnly('+55 (11) 99999-8888')).toBe('5511999998888');
  });
  it('labels instances and badges', () => {
    expect(shortLabel('sales_team')).toBe('SA');
    expect(shortLabel('-x')).toBe('X');
    expect(shortLabel('--')).toBe('?');
    expect(badgeText(150)).toBe('99+');
    expect(badgeText(99)).toBe('99');
  });
  it('maps the browser platform', () => {
    expect(platformName('MacIntel')).toBe('darwin');
    expect(platformName('Win32')).toBe('win32');
    expect(platformName('Linux x86_64')).toBe('linux');
  });
});

describe('times', () => {
  const now = new Date(2026, 11, 15, 10, 30);
  it.each([
    [new Date(2026, 11, 15, 8, 5), '08:05'],
    [new Date(2026, 11, 15, 0, 0), '00:00'],
    [new Date(2026, 11, 14, 23, 59), 'Ontem'],
    [new Date(2026, 11, 13, 12, 0), '13/12/2026'],
    [new Date(2025, 0, 2, 12, 0), '02/01/2025'],
  ])('list time of %s', (d, want) => expect(listTime(unix(d), now)).toBe(want));

  it('crosses a month boundary for "Ontem"', () => {
    expect(listTime(unix(new Date(2026, 11, 31, 22)), new Date(2027, 0, 1, 1))).toBe('Ontem');
  });

  it('writes the day heading in Portuguese', () => {
    expect(dayHeading(unix(new Date(2026, 11, 7, 12)))).toBe('segunda-feira, 07 de dezembro');
    expect(dayHeading(unix(new Date(2026, 2, 1, 12)))).toBe('domingo, 01 de março');
  });

  it('writes relative times with the past suffix', () => {
    expect(relativeTime(unix(new Date(2026, 11, 15, 10, 25)), now)).toBe('há 5 minutos');
  });
});
