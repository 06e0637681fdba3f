import { describe, expect, it } from 'vitest';
import { contactLetter, datePart, mergePage, placeText } from './contacts';
import type { ManagedContact } from './types';

function contact(id: number, name = ''): ManagedContact {
  return {
    id, phone: `55119${id}`, name, country: 'BR', source: 'manual', is_valid_phone: true, opt_in_whatsapp: true,
    opt_in_email: false, opt_in_sms: false, created_at: '', updated_at: '',
  };
}

describe('contact display', () => {
  it.each([
    [{ name: 'érica souza', phone: '5511' }, 'É'],
    [{ name: '', phone: '5511' }, '5'],
    [{ name: '', phone: '' }, ''],
  ])('letter of %j is %j', (c, letter) => expect(contactLetter(c)).toBe(letter));

  it.each([
    [{ city: 'São Paulo', state: 'SP', country: 'BR' }, 'São Paulo, SP, BR'],
    [{ state: 'RJ', country: 'BR' }, 'RJ, BR'],
    [{ city: 'Recife', country: '' }, 'Recife'],
    [{ country: 'BR' }, ''],
  ])('place of %j is %j', (c, text) => expect(placeText(c)).toBe(text));

  it('dates both stored forms as UTC and shows the local day', () => {
    const saved = process.env.TZ;
    process.env.TZ = 'America/Sao_Paulo';
    try {
      // 01:30 UTC on the 2nd is still the 1st in São Paulo (UTC−3).
      expect(datePart('2024-05-02T01:30:00Z')).toBe('01/05/2024');
      expect(datePart('2024-05-02 01:30:00')).toBe('01/05/2024');
      expect(datePart('2024-05-02 04:00:00')).toBe('02/05/2024');
      expect(datePart('2024-05-02T01:30:00.5+02:00')).toBe('01/05/2024');
      expect(datePart('')).toBe('');
      expect(datePart('ontem à tarde')).toBe('ontem à ta');
    } finally {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    }
  });
});

describe('list paging', () => {
  it('keeps earlier pages, replaces the loaded one and what followed, and drops repeats', () => {
    const p1 = [contact(1), contact(2)];
    const p2 = [contact(3), contact(4)];
    expect(mergePage([], 1, p1)).toEqual([p1]);
    expect(mergePage([p1], 2, p2)).toEqual([p1, p2]);
    // Page 1 again (a new search): everything after it goes.
    expect(mergePage([p1, p2], 1, [contact(9)])).toEqual([[contact(9)]]);
    // Contact 2 was updated between the loads and moved down into page 2's answer.
    expect(mergePage([p1], 2, [contact(2), contact(5)])).toEqual([p1, [contact(5)]]);
  });
});
