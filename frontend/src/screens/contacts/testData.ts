// Records for the contacts screens' tests.
import type { ManagedContact, PaginatedContacts, Tag } from '../../lib/types';

export const vip: Tag = { id: 1, name: 'VIP', color: '#ff0000', contact_count: 3 };
export const lead: Tag = { id: 2, name: 'Lead', color: '#00ff00' };
export const late: Tag = { id: 3, name: 'Atrasado', color: '#0000ff', contact_count: 1 };

export function contact(id: number, extra: Partial<ManagedContact> = {}): ManagedContact {
  return {
    id,
    phone: `5511900000${String(id).padStart(3, '0')}`,
    name: `Cliente ${id}`,
    country: 'BR',
    source: 'manual',
    is_valid_phone: true,
    opt_in_whatsapp: true,
    opt_in_email: false,
    opt_in_sms: false,
    created_at: '2024-05-01T12:00:00Z',
    updated_at: '2024-05-02 12:00:00',
    ...extra,
  };
}

export function pageOf(rows: ManagedContact[], page: number, total: number, limit = 50): PaginatedContacts {
  return { contacts: rows, total, page, limit, has_more: page * limit < total };
}
