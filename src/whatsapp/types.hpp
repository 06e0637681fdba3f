#pragma once
// The message, chat and activity records passed around the whole program, with their JSON forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fields.hpp"
#include "base/json.hpp"

namespace vyn::whatsapp {

// Message sources, as written in the activity log.
inline constexpr std::string_view kSourceWhatsApp = "whatsapp";
inline constexpr std::string_view kSourceHistorySync = "history_sync";
inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceCRM = "crm";

struct MessageReaction {
  std::string Emoji;
  std::string Sender;
  int64_t Timestamp = 0;

  bool operator==(const MessageReaction&) const = default;
};

struct Message {
  std::string ID;
  std::string ChatJID;
  std::string Sender;
  std::string SenderName;
  std::string Content;
  std::string Type;
  int64_t Timestamp = 0;
  bool FromMe = false;
  bool IsRead = false;
  std::string DeliveryStatus;
  bool IsStarred = false;
  bool IsEdited = false;
  bool IsForwarded = false;
  std::string ReplyTo;
  std::string MediaURL;
  std::string MediaMime;
  int64_t MediaSize = 0;
  std::string MediaSHA256;
  std::string MediaFileName;
  std::string MediaTransferStatus;
  bool PTT = false;
  std::string Caption;
  double Latitude = 0;
  double Longitude = 0;
  std::vector<MessageReaction> Reactions;
  // Polls sent from this desktop; never written to chats.db.
  std::string PollQuestion;
  std::vector<std::string> PollOptions;

  bool operator==(const Message&) const = default;
};

struct Chat {
  std::string JID;
  std::string Name;
  std::string Phone;
  std::optional<Message> LastMessage;
  int UnreadCount = 0;
  bool IsGroup = false;
  bool IsPinned = false;
  bool IsArchived = false;
  bool IsMuted = false;
  std::string Avatar;  // not stored in chats.db
  int64_t Timestamp = 0;

  bool operator==(const Chat&) const = default;
};

// Activities: "sent", "received", "delivered", "read", "played", "revoked", and "edited" (read
// from the edit history, never written to the activity log).
struct MessageActivity {
  std::string ChatJID;
  std::string MessageID;
  std::string Activity;
  std::string ActorJID;
  int64_t Timestamp = 0;
  std::string Source;
  std::string Content;  // "edited": the text before that edit

  bool operator==(const MessageActivity&) const = default;
};

struct PaginatedMessages {
  std::vector<Message> Messages;
  bool HasMore = false;
};

// Media fields set by the media pipeline; empty texts, a zero size and a false PTT change nothing.
struct MediaUpdate {
  std::string MediaURL;
  std::string MediaMime;
  int64_t MediaSize = 0;
  std::string MediaSHA256;
  std::string MediaFileName;
  std::string MediaTransferStatus;
  bool PTT = false;
};

// Rank of a delivery status: a status may only move to a higher rank. Unknown texts, "received"
// and "" rank -1.
int DeliveryStatusRank(std::string_view status);

// Fills an empty DeliveryStatus ("read" when read, else "sent" when own, else "received") and
// marks "read"/"played" messages read.
void ApplyDerivedStatus(Message& m);

// "system" and "reaction" messages are never kept.
bool IsTechnicalType(std::string_view type);

// A revoked message keeps its place with this type and text, and nothing else of its content.
inline constexpr std::string_view kRevokedType = "revoked";
inline constexpr std::string_view kRevokedText = "Mensagem apagada";

// One step of a message's edit history.
struct MessageEdit {
  std::string EditorJID;
  int64_t Timestamp = 0;
  std::string PreviousContent;
  std::string Source;

  bool operator==(const MessageEdit&) const = default;
};

// The JSON keys, in order, and which are left out when empty; the page's types are printed from these.
constexpr auto JsonFields(base::RecordOf<MessageReaction>) {
  using R = MessageReaction;
  return base::Fields("MessageReaction", base::Field("emoji", &R::Emoji), base::Field("sender", &R::Sender),
                      base::Field("timestamp", &R::Timestamp));
}

constexpr auto JsonFields(base::RecordOf<Message>) {
  using R = Message;
  using base::kOmitEmpty;
  return base::Fields(
      "Message", base::Field("id", &R::ID), base::Field("chat_jid", &R::ChatJID), base::Field("sender", &R::Sender),
      base::Field("sender_name", &R::SenderName, kOmitEmpty), base::Field("content", &R::Content),
      base::Field("type", &R::Type), base::Field("timestamp", &R::Timestamp), base::Field("from_me", &R::FromMe),
      base::Field("is_read", &R::IsRead), base::Field("delivery_status", &R::DeliveryStatus, base::kPageOptional),
      base::Field("is_starred", &R::IsStarred), base::Field("is_edited", &R::IsEdited, kOmitEmpty),
      base::Field("is_forwarded", &R::IsForwarded, kOmitEmpty), base::Field("reply_to", &R::ReplyTo, kOmitEmpty),
      base::Field("media_url", &R::MediaURL, kOmitEmpty), base::Field("media_mime", &R::MediaMime, kOmitEmpty),
      base::Field("media_size", &R::MediaSize, kOmitEmpty), base::Field("media_sha256", &R::MediaSHA256, kOmitEmpty),
      base::Field("media_file_name", &R::MediaFileName, kOmitEmpty),
      base::Field("media_transfer_status", &R::MediaTransferStatus, kOmitEmpty),
      base::Field("ptt", &R::PTT, kOmitEmpty), base::Field("caption", &R::Caption, kOmitEmpty),
      base::Field("latitude", &R::Latitude, kOmitEmpty), base::Field("longitude", &R::Longitude, kOmitEmpty),
      base::Field("reactions", &R::Reactions, kOmitEmpty),
      base::Field("poll_question", &R::PollQuestion, kOmitEmpty),
      base::Field("poll_options", &R::PollOptions, kOmitEmpty));
}

constexpr auto JsonFields(base::RecordOf<Chat>) {
  using R = Chat;
  using base::kOmitEmpty;
  return base::Fields("Chat", base::Field("jid", &R::JID), base::Field("name", &R::Name),
                      base::Field("phone", &R::Phone, kOmitEmpty), base::Field("last_message", &R::LastMessage),
                      base::Field("unread_count", &R::UnreadCount), base::Field("is_group", &R::IsGroup),
                      base::Field("is_pinned", &R::IsPinned), base::Field("is_archived", &R::IsArchived),
                      base::Field("is_muted", &R::IsMuted), base::Field("avatar", &R::Avatar, kOmitEmpty),
                      base::Field("timestamp", &R::Timestamp));
}

constexpr auto JsonFields(base::RecordOf<MessageActivity>) {
  using R = MessageActivity;
  using base::kOmitEmpty;
  return base::Fields("MessageActivity", base::Field("chat_jid", &R::ChatJID),
                      base::Field("message_id", &R::MessageID), base::Field("activity", &R::Activity),
                      base::Field("actor_jid", &R::ActorJID, kOmitEmpty), base::Field("timestamp", &R::Timestamp),
                      base::Field("source", &R::Source),
                      base::Field("content", &R::Content, kOmitEmpty, "\"edited\": the text that edit replaced."));
}

constexpr auto JsonFields(base::RecordOf<PaginatedMessages>) {
  using R = PaginatedMessages;
  return base::Fields("PaginatedMessages", base::Field("messages", &R::Messages),
                      base::Field("has_more", &R::HasMore));
}

void to_json(base::Json& j, const MessageReaction& r);
void from_json(const base::Json& j, MessageReaction& r);
void to_json(base::Json& j, const Message& m);
void from_json(const base::Json& j, Message& m);
void to_json(base::Json& j, const Chat& c);
void from_json(const base::Json& j, Chat& c);
void to_json(base::Json& j, const MessageActivity& a);
void from_json(const base::Json& j, MessageActivity& a);
void to_json(base::Json& j, const PaginatedMessages& p);
void from_json(const base::Json& j, PaginatedMessages& p);

}  // namespace vyn::whatsapp
