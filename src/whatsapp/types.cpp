/*
 * Ranks and derives message delivery states, and binds each record's JSON conversion to the field
 * list declared beside it.
 */
#include "whatsapp/types.hpp"

namespace vyn::whatsapp {

// For example, a message at "delivered" (2) may move to "read" (3) or "played" (4) but not back to
// "sent" (1).
int DeliveryStatusRank(std::string_view status) {
  if (status == "pending" || status == "failed") return 0;
  if (status == "sent") return 1;
  if (status == "delivered") return 2;
  if (status == "read") return 3;
  if (status == "played") return 4;
  return -1;
}

// The fill runs before the read check: with IsRead false, FromMe true and an empty status, the
// message becomes "sent" and stays unread, while a stored "played" with IsRead false is marked
// read.
void ApplyDerivedStatus(Message& m) {
  if (m.DeliveryStatus.empty()) m.DeliveryStatus = m.IsRead ? "read" : m.FromMe ? "sent" : "received";
  if (m.DeliveryStatus == "read" || m.DeliveryStatus == "played") m.IsRead = true;
}

bool IsTechnicalType(std::string_view type) { return type == "system" || type == "reaction"; }

void to_json(base::Json& j, const MessageReaction& r) { base::WriteFields(j, r); }
void from_json(const base::Json& j, MessageReaction& r) { base::ReadFields(j, r); }
void to_json(base::Json& j, const Message& m) { base::WriteFields(j, m); }
void from_json(const base::Json& j, Message& m) { base::ReadFields(j, m); }
void to_json(base::Json& j, const Chat& c) { base::WriteFields(j, c); }
void from_json(const base::Json& j, Chat& c) { base::ReadFields(j, c); }
void to_json(base::Json& j, const MessageActivity& a) { base::WriteFields(j, a); }
void from_json(const base::Json& j, MessageActivity& a) { base::ReadFields(j, a); }
void to_json(base::Json& j, const PaginatedMessages& p) { base::WriteFields(j, p); }
void from_json(const base::Json& j, PaginatedMessages& p) { base::ReadFields(j, p); }

}  // namespace vyn::whatsapp
