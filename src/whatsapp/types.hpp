#pragma once
// The message, chat and activity records passed around the whole program, with their JSON forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

void to_json(base::Json& j, const MessageReaction& r);
void from_json(const base::Json& j, MessageReaction& r);
void to_json(base::Json& j, const Message& m);
void from_json(const base::Json& j, Message& m);
void to_json(base::Json& j, const Chat& c);
void from_json(const base::Json& j, Chat& c);
void to_json(base::Json& j, const MessageActivity& a);
void from_json(const base::Json& j, MessageActivity& a);
void to_json(base::Json& j, const PaginatedMessages& p);

}  // namespace vyn::whatsapp
