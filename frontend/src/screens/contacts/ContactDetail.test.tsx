import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../../lib/backend', async () => (await import('../../lib/testing')).backendModule);
import { fake } from '../../lib/testing';
import type { Interaction, ManagedContact } from '../../lib/types';
import { ContactDetail } from './ContactDetail';
import { contact, late, lead, vip } from './testData';

function interaction(id: number, extra: Partial<Interaction> = {}): Interaction {
  return { id, contact_id: 5, channel: 'whatsapp', direction: 'outbound', type: 'text', created_at: '2024-05-03 15:00:00', ...extra };
}

let stored: ManagedContact;
let interactions: Interaction[];

beforeEach(() => {
  fake.reset();
  stored = contact(5);
  interactions = [];
  fake.answer = (m, a) => {
    if (m.endsWith('.GetContact')) return stored;
    if (m.endsWith('.GetInteractions')) return interactions;
    if (m.endsWith('.GetLists')) return [];
    if (m.endsWith('.TagContact')) stored = { ...stored, tags: [...(stored.tags ?? []), [vip, lead, late].find((t) => t.id === a[1])!] };
    if (m.endsWith('.UntagContact')) stored = { ...stored, tags: (stored.tags ?? []).filter((t) => t.id !== a[1]) };
    return undefined;
  };
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function show(extra: Partial<{ onBack: () => void; onDeleted: (id: number) => void; onChanged: () => void }> = {}) {
  render(<ContactDetail id={5} tags={[vip, lead, late]} onBack={() => {}} onDeleted={() => {}} onChanged={() => {}} {...extra} />);
}

describe('contact detail', () => {
  it.each<[string, Partial<ManagedContact>, string[], string[]]>([
    ['a bare contact', { name: '' }, ['Sem nome'], ['E-mail', 'Empresa', 'Local', 'Notas', 'Segmento RFM']],
    [
      'a full contact',
      { email: 'ana@ex.com', company: 'Padaria', city: 'Recife', state: 'PE', notes: 'liga à tarde', rfm_segment: 'champions', opt_in_whatsapp: false },
      ['Cliente 5', 'ana@ex.com', 'Padaria', 'Recife, PE, BR', 'liga à tarde', 'champions', 'WhatsApp: Não'],
      [],
    ],
    ['a contact with only a country', { country: 'PT' }, ['WhatsApp: Sim', 'Origem: manual'], ['Local']],
  ])('%s shows what is set and nothing else', async (_, extra, present, absent) => {
    stored = contact(5, extra);
    show();
    await screen.findByText('+5511900000005');
    for (const t of present) expect(screen.getByText(t)).toBeTruthy();
    for (const t of absent) expect(screen.queryByText(t)).toBeNull();
    expect(screen.getByText(/^Criado: \d\d\/\d\d\/2024$/)).toBeTruthy();
  });

  it('lists the first 10 interactions with their direction, or says there are none', async () => {
    interactions = Array.from({ length: 12 }, (_, i) =>
      interaction(i + 1, i === 0 ? { direction: 'inbound', content_preview: 'Oi, tudo bem?' } : { type: 'image' }),
    );
    show();
    expect(await screen.findByText('Oi, tudo bem?')).toBeTruthy();
    expect(fake.argsOf('GetInteractions')).toEqual([[5, 50]]);
    expect(screen.getAllByText('IN')).toHaveLength(1);
    expect(screen.getAllByText('OUT')).toHaveLength(9);
    expect(screen.getAllByText('image')).toHaveLength(9);
    cleanup();

    interactions = [];
    show();
    expect(await screen.findByText('Nenhuma interação registrada')).toBeTruthy();
  });

  it('adds a tag the contact lacks and removes one, reloading the contact each time', async () => {
    stored = contact(5, { tags: [vip] });
    const onChanged = vi.fn();
    show({ onChanged });
    await screen.findByText('VIP');
    fireEvent.click(screen.getByRole('button', { name: 'Adicionar' }));
    const menu = screen.getByRole('menu', { name: 'Tags disponíveis' });
    expect(within(menu).getAllByRole('menuitem').map((b) => b.textContent?.trim())).toEqual(['Lead', 'Atrasado']);
    fireEvent.click(within(menu).getByRole('menuitem', { name: 'Lead' }));
    expect(await screen.findByRole('button', { name: 'Remover tag Lead' })).toBeTruthy();
    expect(screen.queryByRole('menu')).toBeNull();
    expect(fake.argsOf('TagContact')).toEqual([[5, 2]]);
    expect(fake.argsOf('GetContact')).toHaveLength(2);

    fireEvent.click(screen.getByRole('button', { name: 'Remover tag VIP' }));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Remover tag VIP' })).toBeNull());
    expect(fake.argsOf('UntagContact')).toEqual([[5, 1]]);
    expect(fake.argsOf('GetContact')).toHaveLength(3);
    expect(onChanged).toHaveBeenCalledTimes(2);
  });

  it('deletes only after the confirmation', async () => {
    const onDeleted = vi.fn();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    show({ onDeleted });
    await screen.findByText('Cliente 5');
    fireEvent.click(screen.getByRole('button', { name: 'Excluir contato' }));
    expect(confirm).toHaveBeenCalledWith('Excluir contato?');
    expect(fake.argsOf('DeleteContact')).toEqual([]);

    confirm.mockReturnValue(true);
    fireEvent.click(screen.getByRole('button', { name: 'Excluir contato' }));
    await waitFor(() => expect(onDeleted).toHaveBeenCalledWith(5));
    expect(fake.argsOf('DeleteContact')).toEqual([[5]]);
  });

  it('stays and shows why when the deletion fails', async () => {
    const onDeleted = vi.fn();
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const answer = fake.answer;
    fake.answer = (m, a) => {
      if (m.endsWith('.DeleteContact')) throw new Error('database is locked');
      return answer(m, a);
    };
    show({ onDeleted });
    await screen.findByText('Cliente 5');
    fireEvent.click(screen.getByRole('button', { name: 'Excluir contato' }));
    expect((await screen.findByRole('alert')).textContent).toBe('database is locked');
    expect(onDeleted).not.toHaveBeenCalled();
  });

  it('adds the contact to a chosen list and removes it', async () => {
    const answer = fake.answer;
    fake.answer = (m, a) =>
      m.endsWith('.GetLists') ? [{ id: 4, name: 'Black Friday', type: 'static', created_at: '', updated_at: '' }] : answer(m, a);
    show();
    const select = await screen.findByRole('combobox', { name: 'Lista' });
    fireEvent.change(select, { target: { value: '4' } });
    fireEvent.click(screen.getByRole('button', { name: 'Adicionar à lista' }));
    expect(await screen.findByText('Adicionado à lista Black Friday')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Remover da lista' }));
    expect(await screen.findByText('Removido da lista Black Friday')).toBeTruthy();
    expect(fake.argsOf('AddContactToList')).toEqual([[4, 5]]);
    expect(fake.argsOf('RemoveContactFromList')).toEqual([[4, 5]]);
  });
});

describe('editing a contact', () => {
  it('refuses a phone the backend would store as empty, and saves a valid change', async () => {
    stored = contact(5, { email: 'a@b.c', country: 'PT' });
    const answer = fake.answer;
    fake.answer = (m, a) => (m.endsWith('.UpdateContact') ? { ...stored, name: a[2] as string } : answer(m, a));
    show();
    fireEvent.click(await screen.findByRole('button', { name: 'Editar contato' }));
    const phone = screen.getByLabelText('Telefone *');
    expect((phone as HTMLInputElement).value).toBe('5511900000005');
    fireEvent.change(phone, { target: { value: '12-34' } });
    fireEvent.click(screen.getByRole('button', { name: 'Salvar alterações' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Telefone inválido');
    expect(fake.argsOf('UpdateContact')).toEqual([]);

    fireEvent.change(phone, { target: { value: ' +55 11 90000-0005 ' } });
    fireEvent.change(screen.getByLabelText('Nome'), { target: { value: 'Ana Lima' } });
    fireEvent.click(screen.getByRole('button', { name: 'Salvar alterações' }));
    expect(await screen.findByText('Ana Lima')).toBeTruthy();
    expect(fake.argsOf('UpdateContact')).toEqual([[5, '+55 11 90000-0005', 'Ana Lima', 'a@b.c', '', '', '', '', 'PT']]);
  });
});
