#pragma once
// All chats and messages of an instance, in memory, written through to chats.db. Sources:
// chatstore.cpp, chatstore_load.cpp (the load at start), chatstore_edits.cpp (changes to stored
// messages), chatstore_crm.cpp (the CRM's view); chat_records.hpp holds the packed records.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "whatsapp/chatdb.hpp"
#include "whatsapp/types.hpp"

namespace vyn::whatsapp {

struct ChatEntry;
class StringPool;

// Thread-safe. One reader/writer lock (mu_) guards every chat and message; writers hold it
// exclusively while they write through to chats.db, so the file sees changes in memory order.
// A message is in memory only once its row is in chats.db (or in the open Ingest transaction):
// a failed write is returned and the message is not kept, so a caller that retries (a redelivery
// by the network) stores it then. Other write failures are logged with their cause and, where
// the method returns a status, returned.
// Callers that hold the WhatsApp service's lock may call in (service lock first, never the
// reverse); no method calls out of the store, so no observer runs under mu_. Every result is a
// copy.
//
// Messages of a chat are kept in arrival order, indexed by timestamp for paging and by ID for
// duplicate checks; chats are indexed by timestamp for the chat list.
class ChatStore {
 public:
  // The write-through operations available inside Ingest; the same rules as the store's methods.
  class Batch;

  // db may be null: the store then lives in memory only. With a database, technical messages are
  // pruned and everything is loaded; failures are logged and the store is returned regardless.
  explicit ChatStore(std::shared_ptr<ChatDB> db);
  ~ChatStore();
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  // Merges into a known chat (name and phone when not empty, the last message when present, the
  // larger timestamp, the unread count when positive, always the avatar; flags stay) or stores an
  // unknown one as given, then saves it.
  void UpsertChat(const Chat& chat);

  // Stores a new message (not "system"/"reaction", ID not yet in its chat) and updates or creates
  // its chat. Returns whether it was stored (false: skipped, or already stored), or the error of
  // writing its row, in which case nothing changed. A failure to save the chat row is only logged:
  // the message is safe and the chat is saved again with the next one.
  base::Result<bool> AddMessage(Message message);

  // Chats newest first; equal timestamps by the arrival of their newest message, latest first
  // (chats without messages after those). O(log n + offset + limit).
  std::vector<Chat> GetChats(int limit, int offset) const;
  // Of a chat's n messages in timestamp order (equal timestamps in arrival order), those at [max(0, n-offset-limit), n-offset), oldest
  // first. Negative limits or offsets give an empty page. O(log n + limit).
  std::vector<Message> GetMessages(std::string_view chatJID, int limit, int offset) const;
  std::optional<Chat> GetChat(std::string_view jid) const;
  std::optional<Message> GetMessage(std::string_view chatJID, std::string_view id) const;
  bool HasMessage(std::string_view chatJID, std::string_view id) const;
  // Incoming unread messages of the chat in stored order.
  std::vector<Message> UnreadIncomingMessages(std::string_view chatJID) const;

  // Moves a message's delivery status forward ("failed" only from "pending"); "read" and "played"
  // mark it read. Returns whether it changed.
  bool AdvanceMessageStatus(std::string_view chatJID, std::string_view id, std::string_view status);

  // Saves the activity (a zero timestamp becomes now). Without a database: nothing, no error.
  base::Status RecordMessageActivity(MessageActivity activity);
  // From chats.db; empty without a database or on failure (logged).
  std::vector<MessageActivity> GetMessageActivities(std::string_view chatJID, std::string_view id) const;

  // Marks the given incoming messages read and sets the unread count to what stays unread. The
  // database is written first, in one transaction; on failure memory is left unchanged.
  base::Status CommitChatRead(std::string_view chatJID, const std::vector<std::string>& ids, base::SysTime readAt);
  // Leaves the newest unreadCount (clamped to 0…k) of the chat's k incoming messages unread and
  // marks the older ones read with a "history_sync" read activity. The first database failure is
  // returned (earlier changes stay).
  base::Status ApplyHistoryUnreadState(std::string_view chatJID, int unreadCount);

  // Each writes chats.db first and changes memory only when that worked; unknown chats or
  // messages are no error.
  base::Status DeleteChat(std::string_view jid);
  base::Status PinChat(std::string_view jid, bool on);
  base::Status ArchiveChat(std::string_view jid, bool on);
  base::Status MuteChat(std::string_view jid, bool on);
  base::Status StarMessage(std::string_view chatJID, std::string_view id, bool on);
  // Takes the update's non-empty texts, a positive size and a true PTT; returns the updated copy.
  std::optional<Message> UpdateMessageMedia(std::string_view chatJID, std::string_view id, const MediaUpdate& update);

  // Changes to a stored message made by its sender or the account (the caller decides who may).
  // Each writes chats.db first: the result is the updated copy, none when nothing changes (the
  // message is unknown or revoked, or the change is already there), or the database's error, in
  // which case nothing changed. When the message is its chat's last message, the chat's copy
  // follows, except for reactions, which leave the chat list as it was.

  // Replaces the text, marks the message edited and keeps the replaced text in its edit history.
  base::Result<std::optional<Message>> ApplyEdit(std::string_view chatJID, std::string_view id,
                                                 const std::string& newText, MessageEdit edit);
  // Sets the one reaction of reaction.Sender, replacing theirs; an empty emoji removes it. A
  // reaction older than the one kept changes nothing.
  base::Result<std::optional<Message>> ApplyReaction(std::string_view chatJID, std::string_view id,
                                                     MessageReaction reaction);
  // Turns the message into kRevokedType with kRevokedText, dropping its media, reactions and edit
  // history, and records the activity.
  base::Result<std::optional<Message>> ApplyRevoke(std::string_view chatJID, std::string_view id,
                                                   MessageActivity activity);
  // The texts a message's edits replaced, oldest first; empty without a database or on failure
  // (logged).
  std::vector<MessageEdit> GetMessageEdits(std::string_view chatJID, std::string_view id) const;

  // The chat whose phone (or, for a phone-number chat without one, whose JID) compares equal to
  // phone; an "@lid" chat wins. Empty when none.
  std::string FindChatJIDByPhone(std::string_view phone) const;

  // The copy of a one-to-one message as the CRM sees it ("@lid" chats under their phone's JID, an
  // empty sender name filled from the chat), or none when the CRM does not take it.
  std::optional<Message> PrepareCRMSyncMessage(const Message& message) const;
  // Every message the CRM takes, by timestamp, then chat JID, then ID.
  std::vector<Message> CRMSyncSnapshot() const;
  // IDs of messages sent for the CRM; empty without a database or on failure (logged).
  std::unordered_set<std::string> CRMSourcedMessageIDs() const;

  // A name or phone found for a chat by the contact-name passes.
  struct NameUpdate {
    std::string JID;
    std::string ClearNameIf;  // the chat's name is cleared (also in chats.db) while it equals this
    std::string Name;         // set when the chat has no name
    std::string Phone;        // set when the chat has no phone
  };
  // Applies the updates to the chats that still exist and saves those that changed; returns how
  // many changed.
  int ApplyNameUpdates(const std::vector<NameUpdate>& updates);

  // Drops everything from memory; chats.db is not touched (logout).
  void Reset();

  // Runs fn under the store's exclusive lock with every write-through inside one transaction;
  // chats are written once at the end instead of after every message. What ends up stored is what
  // the same calls would store one by one; if the commit fails, the writes are repeated one by
  // one. Returns the first error of a message row that could not be written after that: such a
  // message stays in memory but is marked unsaved, and AddMessage with it again writes it (and
  // counts it as stored). fn must not call the store's own methods (the lock is held), only those
  // of the batch.
  base::Status Ingest(const std::function<void(Batch&)>& fn);

  class Batch {
   public:
    // Whether the message joins the batch (false: skipped, or already stored); its row is
    // written with the batch's commit.
    bool AddMessage(Message message);
    void UpsertChat(const Chat& chat);
    base::Status RecordMessageActivity(MessageActivity activity);
    base::Status ApplyHistoryUnreadState(std::string_view chatJID, int unreadCount);

   private:
    friend class ChatStore;
    explicit Batch(ChatStore& s) : s_(s) {}
    ChatStore& s_;
  };

 private:
  // A pending write-through set, while Ingest runs.
  struct Pending;

  ChatEntry* FindEntry(std::string_view jid) const;
  ChatEntry& Entry(std::string_view jid);
  void UpsertChatLocked(const Chat& chat);
  base::Result<bool> AddMessageLocked(Message message);
  base::Status RecordActivityLocked(MessageActivity activity);
  base::Status ApplyHistoryUnreadStateLocked(std::string_view chatJID, int unreadCount);
  std::optional<Message> PrepareCRMSyncMessageLocked(const Message& message) const;
  void SetChatTimestamp(ChatEntry& e, int64_t ts);
  // Writes m (already changed) to chats.db through write, then into memory; the chat's last
  // message follows when touchLast.
  base::Result<std::optional<Message>> ChangeMessage(ChatEntry& e, uint32_t idx, Message m,
                                                     const std::function<base::Status(const Message&)>& write,
                                                     bool touchLast);
  void PersistChat(ChatEntry& e);
  void PendingSave(const Message& m);  // a row written inside Ingest; failures are remembered
  static std::string UnsavedKey(std::string_view chatJID, std::string_view id);
  void PersistMessage(ChatEntry& e, uint32_t idx);
  void Load();

  struct JIDHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::shared_ptr<ChatDB> db_;
  mutable std::shared_mutex mu_;
  // Before chats_: loaded messages keep their texts in the pool's blocks.
  std::unique_ptr<StringPool> strings_;  // guarded by mu_
  std::unordered_map<std::string, std::unique_ptr<ChatEntry>, JIDHash, std::equal_to<>> chats_;  // guarded by mu_
  struct ByTime;
  std::unique_ptr<ByTime> byTime_;  // chats newest first; guarded by mu_
  Pending* pending_ = nullptr;      // guarded by mu_
  uint64_t arrivals_ = 0;           // messages numbered so far, for ChatEntry::seq; guarded by mu_
  // Messages kept in memory whose row a failed Ingest could not write ("chat\nid"); guarded by mu_
  std::unordered_set<std::string> unsaved_;
};

// The store of an instance; db may be null.
std::unique_ptr<ChatStore> NewChatStore(std::shared_ptr<ChatDB> db);

}  // namespace vyn::whatsapp
