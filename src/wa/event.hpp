#pragma once
// What a WhatsApp client reports: one variant over every event kind. Events are delivered on
// the client's own threads, one call per event, never from inside Connect, Disconnect or Logout.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wa/jid.hpp"
#include "wa/message.hpp"

namespace vyn::wa {

// The connection to the network is up and the device is logged in.
struct Connected {};

// The connection went away (the client may reconnect by itself).
struct Disconnected {};

// The network no longer knows this device: its identity was removed from the device store.
struct LoggedOut {
  bool OnConnect = false;  // refused while logging in rather than while connected
  std::string Reason;
};

// A pairing finished; the identity is in the device store. Connected follows.
struct PairSuccess {
  JID ID;
  std::string Platform;
};

struct MessageInfo {
  JID Chat;
  JID Sender;
  JID SenderAlt;  // the phone-number address when Sender is a hidden identity, else empty
  bool IsFromMe = false;
  bool IsGroup = false;
  std::string ID;
  std::string PushName;
  int64_t Timestamp = 0;  // Unix seconds, server time
};

struct MessageEvent {
  MessageInfo Info;
  std::optional<MessageContent> Message;  // none for content the client could not read
};

// Type: "" (delivered), "read", "read-self", "played", "played-self", "sender", ...
struct ReceiptEvent {
  JID Chat;
  JID Sender;
  bool IsGroup = false;
  std::vector<std::string> MessageIDs;
  std::string Type;
  int64_t Timestamp = 0;
};

struct HistoryMessage {
  std::optional<MessageKey> Key;
  std::optional<MessageContent> Message;
  int64_t MessageTimestamp = 0;  // Unix seconds, 0 when unknown
  std::string PushName;
  int32_t Status = 0;  // web message status: 3 delivered, 4 read, 5 played
};

struct Conversation {
  std::string ID;
  std::string Name;
  uint32_t UnreadCount = 0;
  std::vector<HistoryMessage> Messages;
};

// SyncType: "INITIAL_BOOTSTRAP", "RECENT", "FULL", "PUSH_NAME".
struct HistorySyncEvent {
  std::string SyncType;
  std::vector<Conversation> Conversations;
};

struct PushNameEvent {
  wa::JID JID;
  std::string OldPushName;
  std::string NewPushName;
};

struct PresenceEvent {
  JID From;
  bool Unavailable = false;
  int64_t LastSeen = 0;
};

// State: "composing" or "paused"; Media: "" or "audio".
struct ChatPresenceEvent {
  JID Chat;
  JID Sender;
  std::string State;
  std::string Media;
};

// Something about a group changed; the optional fields say what.
struct GroupInfoEvent {
  wa::JID JID;
  wa::JID Sender;
  int64_t Timestamp = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Topic;
  std::vector<wa::JID> Join, Leave, Promote, Demote;
};

using Event = std::variant<Connected, Disconnected, LoggedOut, PairSuccess, MessageEvent, ReceiptEvent,
                           HistorySyncEvent, PushNameEvent, PresenceEvent, ChatPresenceEvent, GroupInfoEvent>;

// A short type name for log lines ("Message", "Receipt", ...).
std::string_view EventTypeName(const Event& e);

}  // namespace vyn::wa
