#pragma once
// The intake part of the WhatsApp service: the client's events (connection, messages, statuses,
// receipts, history syncs, edits, reactions, revocations, push names, presence, group changes)
// and the one recording path of every message, whether it came from the network, from this
// desktop (the sender's) or from the CRM.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "wa/client.hpp"
#include "whatsapp/media_descriptor.hpp"
#include "whatsapp/service.hpp"
#include "whatsapp/types.hpp"

namespace vyn::whatsapp {

// Thread-safe; events arrive on the client's event threads, sends on the callers' threads.
// Locks: pendingMu_ guards the receipts held for messages not stored yet and is held across the
// chat store's HasMessage only (pendingMu_ first, then the store's lock), so that a receipt is
// either applied or parked for RecordSent, never lost between the two. groupMu_ guards the group
// sizes and is held for map reads and writes only. Neither is held across a call to the network,
// the client slot's lock, an emit, the media pipeline or an observer. Group-size fetches and the
// contact-name passes run in the client slot's task group (the session joins them); none runs on
// the client's event thread, which only ever waits on the chat store.
class Intake {
 public:
  // account names the chats after a connection and a history sync.
  Intake(Shared& shared, Account& account);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // The client's event entry point (the session registers it on every client). Success only once
  // what the service keeps of the event is committed to chats.db: the client then acknowledges it
  // to the network. A repeated event (redelivered) is a no-op and succeeds.
  base::Status EventHandler(const wa::Event& event);

  // ---- The recording path. ----
  // A message ready for the store.
  struct Prepared;
  // Store, activity, media transfer, message observer. Whether it was stored (false: skipped or
  // already stored), or the error of writing it.
  base::Result<bool> StoreMessageWithMedia(std::string_view activity, std::string_view source,
                                           const std::optional<Descriptor>& descriptor, Message message);
  // A message this desktop sent, stored as "sent" by the account; then the receipts that came
  // before it was stored are applied. A local write failure is only logged: the network has it.
  void RecordSent(Message m, const std::optional<Descriptor>& descriptor = std::nullopt);
  // Announces a message whose media changed (guarded).
  void EmitMediaRefresh(const Message& message);

  // ---- Changes of stored messages (message_changes.cpp), from the network or this desktop. ----
  // Each emits its own event with the changed message ("wa:message-edited",
  // "wa:message-reaction", "wa:message-revoked"); only the database's error is returned.
  struct ChangeActor {
    std::string JID;     // without device
    std::string AltJID;  // the phone-number address of a hidden identity, without device
    bool Me = false;
  };
  base::Status ApplyEdit(const std::string& chat, const std::string& id, const ChangeActor& actor,
                         const std::string& newText, int64_t timestamp, std::string_view source);
  base::Status ApplyReaction(const std::string& chat, const std::string& id, const ChangeActor& actor,
                             const std::string& emoji, int64_t timestamp);
  base::Status ApplyRevoke(const std::string& chat, const std::string& id, const ChangeActor& actor,
                           int64_t timestamp, std::string_view source);
  // The account as the author of a change; none without a paired client.
  std::optional<ChangeActor> OwnActor();

  // Cached size of a group minus the account; 0 when unknown (a fetch then starts in the
  // background; it never runs on the event thread).
  int GroupRecipientCount(const wa::JID& group);

 private:
  void HandleConnected();
  void HandleDisconnected();
  void HandleLoggedOut();
  void StartNamePasses();
  base::Status HandleMessage(const wa::MessageEvent& e);
  void HandleStatusMessage(const wa::MessageEvent& e);
  void HandleReceipt(const wa::ReceiptEvent& e);
  // One receipt's activity on one stored message, and the status it advances to.
  void ApplyReceipt(const std::string& chat, const std::string& id, const std::string& activity,
                    const std::string& actor, int64_t timestamp, const wa::JID& chatJID, bool group);
  base::Status HandleHistorySync(const wa::HistorySyncEvent& e);
  base::Status HandleMessageChange(const wa::MessageEvent& e);
  // Whether actor is an admin of the group (asked of the network, 5-second deadline).
  bool IsGroupAdmin(const std::string& chat, const ChangeActor& actor);
  // Removes the cached file of a message's media, if any.
  void DropCachedMedia(const std::string& chat, const std::string& id);
  // Fetches a group's size on the connection's task group, then re-aggregates the status of the
  // message whose receipt needed it.
  void FetchGroupRecipients(const wa::JID& group, const std::string& chat, const std::string& id);
  void HandlePushNameUpdate(const wa::PushNameEvent& e);
  void ForgetGroupSize(const std::string& group);

  // Media eligibility and fields before a message is stored.
  Prepared Prepare(std::string_view source, const std::optional<Descriptor>& descriptor, Message message);
  // Transfer registration and the message observer after it was stored.
  void AfterStored(const Prepared& p, std::string_view source);

  Shared& s_;
  Account& account_;

  std::mutex groupMu_;
  std::map<std::string, int> groupRecipientCounts_;  // guarded by groupMu_
  std::set<std::string> groupFetches_;               // guarded by groupMu_; groups being fetched

  // Receipts for messages not stored yet: the network may report a delivery before the send
  // that caused it has been recorded. Kept per "chat\nid" until RecordSent stores that message;
  // the oldest are dropped beyond kMaxPendingReceipts.
  struct PendingReceipt {
    wa::ReceiptEvent event;
    std::string activity;
  };
  static constexpr size_t kMaxPendingReceipts = 1024;
  std::mutex pendingMu_;
  std::map<std::string, std::vector<PendingReceipt>> pendingReceipts_;  // guarded by pendingMu_
  std::deque<std::string> pendingOrder_;                                // guarded by pendingMu_
};

}  // namespace vyn::whatsapp
