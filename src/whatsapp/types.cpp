#include "whatsapp/types.hpp"

namespace vyn::whatsapp {

int DeliveryStatusRank(std::string_view status) {
  if (status == "pending" || status == "failed") return 0;
  if (status == "sent") return 1;
  if (status == "delivered") return 2;
  if (status == "read") return 3;
  if (status == "played") return 4;
  return -1;
}

void ApplyDerivedStatus(Message& m) {
  if (m.DeliveryStatus.empty()) m.DeliveryStatus = m.IsRead ? "read" : m.FromMe ? "sent" : "received";
  if (m.DeliveryStatus == "read" || m.DeliveryStatus == "played") m.IsRead = true;
}

bool IsTechnicalType(std::string_view type) { return type == "system" || type == "reaction"; }

void to_json(base::Json& j, const MessageReaction& r) {
  j = base::Json::object();
  j["emoji"] = r.Emoji;
  j["sender"] = r.Sender;
  j["timestamp"] = r.Timestamp;
}

void from_json(const base::Json& j, MessageReaction& r) {
  r = {};
  base::GetIfPresent(j, "emoji", r.Emoji);
  base::GetIfPresent(j, "sender", r.Sender);
  base::GetIfPresent(j, "timestamp", r.Timestamp);
}

void to_json(base::Json& j, const Message& m) {
  j = base::Json::object();
  j["id"] = m.ID;
  j["chat_jid"] = m.ChatJID;
  j["sender"] = m.Sender;
  base::PutIfNotEmpty(j, "sender_name", m.SenderName);
  j["content"] = m.Content;
  j["type"] = m.Type;
  j["timestamp"] = m.Timestamp;
  j["from_me"] = m.FromMe;
  j["is_read"] = m.IsRead;
  j["delivery_status"] = m.DeliveryStatus;
  j["is_starred"] = m.IsStarred;
  base::PutIfTrue(j, "is_edited", m.IsEdited);
  base::PutIfTrue(j, "is_forwarded", m.IsForwarded);
  base::PutIfNotEmpty(j, "reply_to", m.ReplyTo);
  base::PutIfNotEmpty(j, "media_url", m.MediaURL);
  base::PutIfNotEmpty(j, "media_mime", m.MediaMime);
  base::PutIfNotZero(j, "media_size", m.MediaSize);
  base::PutIfNotEmpty(j, "media_sha256", m.MediaSHA256);
  base::PutIfNotEmpty(j, "media_file_name", m.MediaFileName);
  base::PutIfNotEmpty(j, "media_transfer_status", m.MediaTransferStatus);
  base::PutIfTrue(j, "ptt", m.PTT);
  base::PutIfNotEmpty(j, "caption", m.Caption);
  if (m.Latitude != 0) j["latitude"] = m.Latitude;
  if (m.Longitude != 0) j["longitude"] = m.Longitude;
  base::PutIfNotEmpty(j, "reactions", m.Reactions);
  base::PutIfNotEmpty(j, "poll_question", m.PollQuestion);
  base::PutIfNotEmpty(j, "poll_options", m.PollOptions);
}

void from_json(const base::Json& j, Message& m) {
  m = {};
  base::GetIfPresent(j, "id", m.ID);
  base::GetIfPresent(j, "chat_jid", m.ChatJID);
  base::GetIfPresent(j, "sender", m.Sender);
  base::GetIfPresent(j, "sender_name", m.SenderName);
  base::GetIfPresent(j, "content", m.Content);
  base::GetIfPresent(j, "type", m.Type);
  base::GetIfPresent(j, "timestamp", m.Timestamp);
  base::GetIfPresent(j, "from_me", m.FromMe);
  base::GetIfPresent(j, "is_read", m.IsRead);
  base::GetIfPresent(j, "delivery_status", m.DeliveryStatus);
  base::GetIfPresent(j, "is_starred", m.IsStarred);
  base::GetIfPresent(j, "is_edited", m.IsEdited);
  base::GetIfPresent(j, "is_forwarded", m.IsForwarded);
  base::GetIfPresent(j, "reply_to", m.ReplyTo);
  base::GetIfPresent(j, "media_url", m.MediaURL);
  base::GetIfPresent(j, "media_mime", m.MediaMime);
  base::GetIfPresent(j, "media_size", m.MediaSize);
  base::GetIfPresent(j, "media_sha256", m.MediaSHA256);
  base::GetIfPresent(j, "media_file_name", m.MediaFileName);
  base::GetIfPresent(j, "media_transfer_status", m.MediaTransferStatus);
  base::GetIfPresent(j, "ptt", m.PTT);
  base::GetIfPresent(j, "caption", m.Caption);
  base::GetIfPresent(j, "latitude", m.Latitude);
  base::GetIfPresent(j, "longitude", m.Longitude);
  base::GetIfPresent(j, "reactions", m.Reactions);
  base::GetIfPresent(j, "poll_question", m.PollQuestion);
  base::GetIfPresent(j, "poll_options", m.PollOptions);
}

void to_json(base::Json& j, const Chat& c) {
  j = base::Json::object();
  j["jid"] = c.JID;
  j["name"] = c.Name;
  base::PutIfNotEmpty(j, "phone", c.Phone);
  if (c.LastMessage) j["last_message"] = *c.LastMessage;
  j["unread_count"] = c.UnreadCount;
  j["is_group"] = c.IsGroup;
  j["is_pinned"] = c.IsPinned;
  j["is_archived"] = c.IsArchived;
  j["is_muted"] = c.IsMuted;
  base::PutIfNotEmpty(j, "avatar", c.Avatar);
  j["timestamp"] = c.Timestamp;
}

void from_json(const base::Json& j, Chat& c) {
  c = {};
  base::GetIfPresent(j, "jid", c.JID);
  base::GetIfPresent(j, "name", c.Name);
  base::GetIfPresent(j, "phone", c.Phone);
  if (auto it = j.find("last_message"); it != j.end() && !it->is_null()) c.LastMessage = it->get<Message>();
  base::GetIfPresent(j, "unread_count", c.UnreadCount);
  base::GetIfPresent(j, "is_group", c.IsGroup);
  base::GetIfPresent(j, "is_pinned", c.IsPinned);
  base::GetIfPresent(j, "is_archived", c.IsArchived);
  base::GetIfPresent(j, "is_muted", c.IsMuted);
  base::GetIfPresent(j, "avatar", c.Avatar);
  base::GetIfPresent(j, "timestamp", c.Timestamp);
}

void to_json(base::Json& j, const MessageActivity& a) {
  j = base::Json::object();
  j["chat_jid"] = a.ChatJID;
  j["message_id"] = a.MessageID;
  j["activity"] = a.Activity;
  base::PutIfNotEmpty(j, "actor_jid", a.ActorJID);
  j["timestamp"] = a.Timestamp;
  j["source"] = a.Source;
  base::PutIfNotEmpty(j, "content", a.Content);
}

void from_json(const base::Json& j, MessageActivity& a) {
  a = {};
  base::GetIfPresent(j, "chat_jid", a.ChatJID);
  base::GetIfPresent(j, "message_id", a.MessageID);
  base::GetIfPresent(j, "activity", a.Activity);
  base::GetIfPresent(j, "actor_jid", a.ActorJID);
  base::GetIfPresent(j, "timestamp", a.Timestamp);
  base::GetIfPresent(j, "source", a.Source);
  base::GetIfPresent(j, "content", a.Content);
}

void to_json(base::Json& j, const PaginatedMessages& p) {
  j = base::Json::object();
  j["messages"] = base::Json::array();
  for (const auto& m : p.Messages) j["messages"].push_back(m);
  j["has_more"] = p.HasMore;
}

}  // namespace vyn::whatsapp
