import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../lib/backend', async () => (await import('../lib/testing')).backendModule);
import { fake } from '../lib/testing';
import { ProfilePanel } from './ProfilePanel';
import { PrivacyTab } from './SettingsPanel';

beforeEach(() => fake.reset());
afterEach(cleanup);

describe('profile panel', () => {
  it('shows the account and saves a changed status message only', async () => {
    fake.answer = (m) => (m.endsWith('.GetUserInfo') ? { jid: '55119@s.whatsapp.net', name: 'Carlos Lima', phone: '5511911112222', is_business: false } : undefined);
    render(<ProfilePanel onBack={() => {}} />);
    expect(await screen.findByText('Carlos Lima')).toBeTruthy();
    expect(screen.getByText('+5511911112222')).toBeTruthy();
    expect(screen.getByText('Olá, estou usando Vyn Desktop!')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Editar recado' }));
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Recado' }), { key: 'Enter' });
    await waitFor(() => expect(screen.queryByRole('textbox', { name: 'Recado' })).toBeNull());
    expect(fake.argsOf('SetStatusMessage')).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Editar recado' }));
    const field = screen.getByRole('textbox', { name: 'Recado' });
    fireEvent.change(field, { target: { value: 'x'.repeat(200) } });
    expect((field as HTMLInputElement).value).toHaveLength(139);
    fireEvent.change(field, { target: { value: 'Atendimento 9h às 18h' } });
    fireEvent.click(screen.getByRole('button', { name: 'Salvar' }));
    expect(await screen.findByText('Atendimento 9h às 18h')).toBeTruthy();
    expect(fake.argsOf('SetStatusMessage')).toEqual([['Atendimento 9h às 18h']]);
  });

  it('sets the photo chosen in the file dialog', async () => {
    fake.answer = (m) => (m.endsWith('.OpenFileDialog') ? '/home/u/foto.jpg' : m.endsWith('.GetUserInfo') ? { jid: '', name: '', phone: '', is_business: false } : undefined);
    render(<ProfilePanel onBack={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Selecionar foto de perfil' }));
    await waitFor(() => expect(fake.argsOf('SetProfilePhoto')).toEqual([['/home/u/foto.jpg']]));
    expect(fake.argsOf('OpenFileDialog')).toEqual([['Selecionar foto de perfil']]);
  });
});

describe('privacy tab', () => {
  it('treats a missing value as "all" and stores a chosen value', async () => {
    fake.answer = (m) => (m.endsWith('.GetPrivacySettings') ? { last_seen: 'contacts' } : undefined);
    render(<PrivacyTab />);
    const lastSeen = screen.getByRole('radiogroup', { name: 'Visto por último' });
    await waitFor(() => expect(lastSeen.querySelector('[aria-checked="true"]')!.textContent).toBe('Meus contatos'));
    const online = screen.getByRole('radiogroup', { name: 'Online' });
    expect(online.querySelector('[aria-checked="true"]')!.textContent).toBe('Todos');

    fireEvent.click(screen.getAllByRole('radio', { name: 'Ninguém' })[4]);
    await waitFor(() => expect(online.querySelector('[aria-checked="true"]')!.textContent).toBe('Ninguém'));
    expect(fake.argsOf('SetPrivacySetting')).toEqual([['online', 'none']]);
  });
});
