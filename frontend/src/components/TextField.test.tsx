import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TextField } from './TextField';

afterEach(cleanup);

function Field({ disabled, onSubmit, onCancel }: { disabled?: boolean; onSubmit: (t: string) => void; onCancel?: () => void }) {
  const [text, setText] = useState('');
  return <TextField label="Nome" value={text} onChange={setText} onSubmit={onSubmit} onCancel={onCancel} disabled={disabled} />;
}

describe('text field', () => {
  it('is named by its label and submits the typed text on Enter only', () => {
    const onSubmit = vi.fn();
    const onCancel = vi.fn();
    render(<Field onSubmit={onSubmit} onCancel={onCancel} />);
    const input = screen.getByRole('textbox', { name: 'Nome' });
    fireEvent.change(input, { target: { value: 'Vendas' } });
    fireEvent.keyDown(input, { key: 'a' });
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(onSubmit).toHaveBeenCalledExactlyOnceWith('Vendas');
    fireEvent.keyDown(input, { key: 'Escape' });
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect((input as HTMLInputElement).value).toBe('Vendas');
  });

  it('submits nothing while disabled', () => {
    const onSubmit = vi.fn();
    render(<Field disabled onSubmit={onSubmit} />);
    const input = screen.getByRole('textbox', { name: 'Nome' }) as HTMLInputElement;
    expect(input.disabled).toBe(true);
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it('can be named by a label element instead', () => {
    render(
      <>
        <label htmlFor="f">Digite o nome</label>
        <TextField id="f" value="" onChange={() => {}} />
      </>,
    );
    expect(screen.getByRole('textbox', { name: 'Digite o nome' })).toBeTruthy();
  });
});
