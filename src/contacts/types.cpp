/*
 * Defines the JSON conversions for the seven contact records. Each to_json hands its record to
 * base::WriteFields and each from_json to base::ReadFields, and both follow the record's
 * JsonFields list in types.hpp. Keys, their order and which ones are left out are therefore set
 * there, and a new member reaches JSON through a JsonFields entry rather than through these
 * bodies.
 */
#include "contacts/types.hpp"

namespace vyn::contacts {

void to_json(base::Json& j, const Tag& t) { base::WriteFields(j, t); }
void from_json(const base::Json& j, Tag& t) { base::ReadFields(j, t); }
void to_json(base::Json& j, const ManagedContact& c) { base::WriteFields(j, c); }
void from_json(const base::Json& j, ManagedContact& c) { base::ReadFields(j, c); }
void to_json(base::Json& j, const ContactList& l) { base::WriteFields(j, l); }
void from_json(const base::Json& j, ContactList& l) { base::ReadFields(j, l); }
void to_json(base::Json& j, const Interaction& i) { base::WriteFields(j, i); }
void from_json(const base::Json& j, Interaction& i) { base::ReadFields(j, i); }
void to_json(base::Json& j, const PaginatedContacts& p) { base::WriteFields(j, p); }
void from_json(const base::Json& j, PaginatedContacts& p) { base::ReadFields(j, p); }
void to_json(base::Json& j, const ImportError& e) { base::WriteFields(j, e); }
void from_json(const base::Json& j, ImportError& e) { base::ReadFields(j, e); }
void to_json(base::Json& j, const ImportResult& r) { base::WriteFields(j, r); }
void from_json(const base::Json& j, ImportResult& r) { base::ReadFields(j, r); }

}  // namespace vyn::contacts
