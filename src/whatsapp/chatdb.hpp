#pragma once
// chats.db: the chats, their messages and the per-message activity log of one instance.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "whatsapp/types.hpp"

namespace vyn::whatsapp {

// Columns of chats that UpdateChatField accepts.
enum class ChatField { Name, Phone, UnreadCount, IsPinned, IsArchived, IsMuted };

class ChatDB;

// A stored message as read from chats.db, its texts pointing into SQLite's buffers: valid only
// during the call it is passed to. The fields are Message's, with the derived status applied; a
// stored row has no poll and is never forwarded, so those stay empty.
struct MessageRow {
  std::string_view ID, ChatJID, Sender, SenderName, Content, Type, DeliveryStatus, ReplyTo, Caption, MediaMime,
      MediaURL, MediaSHA256, MediaFileName, MediaTransferStatus, PollQuestion;
  int64_t Timestamp = 0, MediaSize = 0;
  double Latitude = 0, Longitude = 0;
  bool FromMe = false, IsRead = false, IsStarred = false, IsEdited = false, IsForwarded = false, PTT = false;
  std::vector<MessageReaction> Reactions;
  std::vector<std::string> PollOptions;

  Message ToMessage() const;
};

// Creates dir (0755) when missing, opens dir/chats.db (WAL, foreign keys on, busy timeout 5 s, one
// connection) and migrates it. Errors: "create data dir: …", "open chats db: …",
// "ping chats db: …", "migrate chats db: …".
base::Result<std::unique_ptr<ChatDB>> OpenChatDB(const std::string& dir);

// Thread-safe: every call runs on the one pooled connection, under its mutex.
class ChatDB {
 public:
  friend base::Result<std::unique_ptr<ChatDB>> OpenChatDB(const std::string& dir);

  ChatDB(const ChatDB&) = delete;
  ChatDB& operator=(const ChatDB&) = delete;

  // The chat upsert: name and phone only when not empty, the larger timestamp, the last message
  // only when present; counts and flags as given. Errors are also logged.
  base::Status SaveChat(const Chat& chat);
  // The message upsert: content, read state, status, star, edit and reactions as given; media
  // texts only when not empty, the size only when positive, PTT never cleared. Errors are also
  // logged.
  base::Status SaveMessage(const Message& m);
  // The activity upsert: the larger timestamp, the source only when not empty.
  base::Status SaveMessageActivity(const MessageActivity& a);

  // Writes the edited message and one step of its edit history in one transaction.
  base::Status SaveMessageEdit(const Message& edited, const MessageEdit& edit);
  // The edit history of one message, oldest first.
  base::Result<std::vector<MessageEdit>> GetMessageEdits(std::string_view chatJID, std::string_view messageID);
  // Turns the stored message into a revoked one (kRevokedType with kRevokedText, no media,
  // reactions, location or edit history) and saves the activity, in one transaction.
  base::Status SaveRevoke(std::string_view chatJID, std::string_view messageID, const MessageActivity& activity);

  // Activities of one message by timestamp, then activity.
  base::Result<std::vector<MessageActivity>> GetMessageActivities(std::string_view chatJID,
                                                                  std::string_view messageID);
  // Distinct message IDs (over all chats) with an activity of that source.
  base::Result<std::unordered_set<std::string>> ListMessageIDsByActivitySource(std::string_view source);

  // Every chat, newest first; unreadable rows are skipped, a corrupt last_message_json leaves the
  // chat without a last message. Returns the number of chats passed to sink.
  base::Result<int64_t> LoadChats(const std::function<void(Chat&&)>& sink);
  // Every message with its derived status; corrupt reactions are logged and dropped. Rows come in
  // table order, not by timestamp: the caller orders them. sink gets a scratch record that is
  // reused for the next row. Returns the number of rows read.
  base::Result<int64_t> LoadMessages(const std::function<void(Message&)>& sink);
  // The same rows as views, for a caller that copies what it keeps on its own (the store's load).
  base::Result<int64_t> LoadMessageRows(const std::function<void(const MessageRow&)>& sink);

  // Removes "system" and "reaction" messages with their activities and repairs the chats they
  // leave behind (a chat left empty is deleted). One transaction; returns the removed count.
  base::Result<int64_t> PruneTechnicalMessages();

  // Marks the messages read with a "read" activity at readAt (Unix seconds, source "local", the
  // larger timestamp kept) and sets the chat's unread count, all in one transaction.
  base::Status CommitChatRead(std::string_view chatJID, const std::vector<Message>& messages, int64_t readAt,
                              int unreadCount);

  base::Status ClearChatName(std::string_view jid);
  // Deletes the chat's activities, messages and row in one transaction: all or nothing.
  base::Status DeleteChat(std::string_view jid);
  // Writes one column of one chat.
  base::Status UpdateChatField(std::string_view jid, ChatField field, const base::sqlite::Value& value);
  // The same by column name, for callers that hold a name: anything but "name", "phone",
  // "unread_count", "is_pinned", "is_archived" and "is_muted" is refused and logged.
  base::Status UpdateChatField(std::string_view jid, std::string_view field, const base::sqlite::Value& value);

  // Opens a transaction on the connection; statements of this thread run inside it until it
  // ends. Other threads wait for the connection meanwhile.
  base::Result<base::sqlite::Tx> Begin();
  base::sqlite::Db& Raw() { return *db_; }
  base::Status Close();

 private:
  explicit ChatDB(std::unique_ptr<base::sqlite::Db> db) : db_(std::move(db)) {}
  base::Status Migrate();
  base::Status EnsureColumn(std::string_view table, std::string_view column, std::string_view definition);

  std::unique_ptr<base::sqlite::Db> db_;
};

// The JSON text stored for a message's reactions: the list, or "null" when there are none.
std::string ReactionsJSON(const std::vector<MessageReaction>& reactions);

}  // namespace vyn::whatsapp
