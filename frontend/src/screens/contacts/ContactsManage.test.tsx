import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../../lib/backend', async () => (await import('../../lib/testing')).backendModule);
import { fake } from '../../lib/testing';
import type { ContactList, Tag } from '../../lib/types';
import { ListsDialog } from './ListsDialog';
import { TagsDialog } from './TagsDialog';
import { contact, pageOf, vip } from './testData';

beforeEach(() => fake.reset());
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('tags dialog', () => {
  it('creates a tag with its colour and deletes one after confirming', async () => {
    const onChanged = vi.fn();
    const tags: Tag[] = [vip];
    render(<TagsDialog tags={tags} onClose={() => {}} onChanged={onChanged} />);
    expect(screen.getByText('3 contatos')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Criar tag' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Nome da tag obrigatório');

    fireEvent.change(screen.getByRole('textbox', { name: 'Nome da tag' }), { target: { value: ' Atacado ' } });
    fireEvent.input(screen.getByLabelText('Cor da tag'), { target: { value: '#aa00ff' } });
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Nome da tag' }), { key: 'Enter' });
    await waitFor(() => expect(onChanged).toHaveBeenCalledTimes(1));
    expect(fake.argsOf('CreateTag')).toEqual([['Atacado', '#aa00ff']]);

    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    fireEvent.click(screen.getByRole('button', { name: 'Excluir tag VIP' }));
    expect(fake.argsOf('DeleteTag')).toEqual([]);
    confirm.mockReturnValue(true);
    fireEvent.click(screen.getByRole('button', { name: 'Excluir tag VIP' }));
    await waitFor(() => expect(onChanged).toHaveBeenCalledTimes(2));
    expect(fake.argsOf('DeleteTag')).toEqual([[1]]);
  });

  it('shows a refused tag', async () => {
    fake.answer = (m) => {
      if (m.endsWith('.CreateTag')) throw new Error('create tag: UNIQUE constraint failed: tags.name');
      return undefined;
    };
    const onChanged = vi.fn();
    render(<TagsDialog tags={[]} onClose={() => {}} onChanged={onChanged} />);
    expect(screen.getByText('Nenhuma tag criada')).toBeTruthy();
    fireEvent.change(screen.getByRole('textbox', { name: 'Nome da tag' }), { target: { value: 'VIP' } });
    fireEvent.click(screen.getByRole('button', { name: 'Criar tag' }));
    expect((await screen.findByRole('alert')).textContent).toContain('UNIQUE');
    expect(onChanged).not.toHaveBeenCalled();
  });
});

describe('lists dialog', () => {
  it('creates a static list, shows its members page by page and removes one', async () => {
    let lists: ContactList[] = [];
    const members = Array.from({ length: 60 }, (_, i) => contact(i + 1));
    fake.answer = (m, a) => {
      if (m.endsWith('.GetLists')) return lists;
      if (m.endsWith('.CreateList')) {
        lists = [{ id: 4, name: a[0] as string, description: a[1] as string, type: 'static', contact_count: 60, created_at: '', updated_at: '' }];
        return lists[0];
      }
      if (m.endsWith('.GetListContacts')) {
        const page = a[1] as number;
        return pageOf(members.slice((page - 1) * 50, page * 50), page, members.length);
      }
      return undefined;
    };
    render(<ListsDialog onClose={() => {}} />);
    expect(await screen.findByText('Nenhuma lista criada')).toBeTruthy();
    fireEvent.change(screen.getByRole('textbox', { name: 'Nome da lista' }), { target: { value: 'Black Friday' } });
    fireEvent.change(screen.getByRole('textbox', { name: 'Descrição' }), { target: { value: 'clientes de novembro' } });
    fireEvent.click(screen.getByRole('button', { name: 'Criar lista' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Ver membros de Black Friday' }));
    expect(fake.argsOf('CreateList')).toEqual([['Black Friday', 'clientes de novembro', 'static', '']]);

    const list = await screen.findByRole('list', { name: 'Membros de Black Friday' });
    await waitFor(() => expect(within(list).getAllByRole('listitem')).toHaveLength(50));
    fireEvent.click(screen.getByRole('button', { name: 'Carregar mais...' }));
    await waitFor(() => expect(within(list).getAllByRole('listitem')).toHaveLength(60));
    expect(fake.argsOf('GetListContacts')).toEqual([[4, 1, 50], [4, 2, 50]]);

    fireEvent.click(screen.getByRole('button', { name: 'Remover Cliente 7 da lista' }));
    await waitFor(() => expect(within(list).getAllByRole('listitem')).toHaveLength(59));
    expect(fake.argsOf('RemoveContactFromList')).toEqual([[4, 7]]);
    expect(screen.getByRole('heading', { name: 'Black Friday (59)' })).toBeTruthy();
  });

  it('deletes a list after confirming', async () => {
    fake.answer = (m) => (m.endsWith('.GetLists') ? [{ id: 4, name: 'Inativos', type: 'static', created_at: '', updated_at: '' }] : undefined);
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    render(<ListsDialog onClose={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Excluir lista Inativos' }));
    await waitFor(() => expect(fake.argsOf('DeleteList')).toEqual([[4]]));
    expect(window.confirm).toHaveBeenCalledWith('Excluir a lista Inativos?');
    await waitFor(() => expect(fake.argsOf('GetLists')).toHaveLength(2));
  });
});
