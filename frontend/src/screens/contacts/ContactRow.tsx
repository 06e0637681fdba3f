import { contactLetter } from '../../lib/contacts';
import type { ManagedContact, Tag } from '../../lib/types';

/** A coloured dot naming a tag in its tooltip. */
export function TagDot({ tag }: { tag: Tag }) {
  return <span className="tag-dot" style={{ background: tag.color }} title={tag.name} aria-label={tag.name} role="img" />;
}

/** One contact of the listing; a click opens it. */
export function ContactRow({ contact, onOpen }: { contact: ManagedContact; onOpen: () => void }) {
  return (
    <button className="contact-row" data-testid={`contact-${contact.id}`} onClick={onOpen}>
      <span className="avatar" style={{ width: 40, height: 40, fontSize: 16 }}>{contactLetter(contact)}</span>
      <span className="body">
        <span className="name">{contact.name || contact.phone}</span>
        <span className="muted phone">+{contact.phone}</span>
      </span>
      <span className="dots">
        {(contact.tags ?? []).slice(0, 2).map((t) => (
          <TagDot key={t.id} tag={t} />
        ))}
      </span>
    </button>
  );
}

/** Toggle chips for choosing tags, as a group named `label`. */
export function TagToggles({ tags, selected, onToggle, label, withCounts = false }: {
  tags: Tag[];
  selected: number[];
  onToggle: (id: number) => void;
  label: string;
  withCounts?: boolean;
}) {
  return (
    <div className="tag-toggles" role="group" aria-label={label}>
      {tags.map((t) => {
        const on = selected.includes(t.id);
        return (
          <button
            key={t.id}
            type="button"
            className={'chip' + (on ? ' selected' : '')}
            aria-pressed={on}
            onClick={() => onToggle(t.id)}
          >
            <span className="tag-dot" style={{ background: t.color }} aria-hidden="true" />
            {withCounts ? `${t.name} (${t.contact_count ?? 0})` : t.name}
          </button>
        );
      })}
    </div>
  );
}
