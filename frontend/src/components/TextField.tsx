import type { InputHTMLAttributes } from 'react';

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'onSubmit' | 'aria-label'>;

/**
 * A one-line input named by `label`, reporting its text: Enter submits it, Escape cancels.
 * Without `label` a `<label htmlFor>` pointing at `id` names it.
 */
export function TextField({
  label,
  value,
  onChange,
  onSubmit,
  onCancel,
  className = 'text-input',
  ...rest
}: InputProps & {
  label?: string;
  value: string;
  onChange: (text: string) => void;
  onSubmit?: (text: string) => void;
  onCancel?: () => void;
}) {
  return (
    <input
      {...rest}
      className={className}
      aria-label={label}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={(e) => {
        if (rest.disabled) return;
        if (e.key === 'Enter') onSubmit?.(e.currentTarget.value);
        else if (e.key === 'Escape') onCancel?.();
      }}
    />
  );
}
