/*
 * Implements the message-sync outbox on SQLite: Enqueue and EnqueueBackfill upsert one row per
 * instance, chat and message, PendingBatch reads the oldest pending rows that are not deferred,
 * and Acknowledge marks sent versions accepted or pushes refused ones back with a growing delay.
 * Rows are matched on payload digests computed with the sync kind cleared, so a row is
 * acknowledged or skipped only for exactly the version that went out. Media fields are kept in
 * media_json so later copies lacking them inherit them. Init must run before the other calls, and
 * the optional clock in the options drives every timestamp.
 */
#include "crm/sync_store.hpp"

#include <algorithm>
#include <set>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"

namespace vyn::crm {

namespace {

using base::sqlite::Row;
using base::sqlite::Tx;

// Beyond the documented columns: payload_sha256 is the digest of the current payload (of the
// acknowledged one once its JSON is emptied), media_json the media fields of the latest payload
// (kept after acknowledgement so a plain copy cannot erase them), refusals and next_attempt_at
// (Unix milliseconds) defer rows the CRM keeps refusing.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS crm_message_sync_outbox ("
    " instance_id INTEGER NOT NULL,"
    " chat_jid TEXT NOT NULL,"
    " message_id TEXT NOT NULL,"
    " message_timestamp INTEGER NOT NULL,"
    " sync_kind TEXT NOT NULL CHECK (sync_kind IN ('historical', 'live')),"
    " state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'acknowledged')),"
    " payload_json TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " acknowledged_at TEXT,"
    " payload_sha256 TEXT NOT NULL DEFAULT '',"
    " media_json TEXT NOT NULL DEFAULT '',"
    " refusals INTEGER NOT NULL DEFAULT 0,"
    " next_attempt_at INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (instance_id, chat_jid, message_id))",
    "CREATE INDEX IF NOT EXISTS idx_crm_message_sync_pending"
    " ON crm_message_sync_outbox (instance_id, state, message_timestamp, message_id)",
};

// Turns a finished context into its error status, for use with VYN_TRY.
base::Status CtxErr(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return base::Ok();
}

// created_at, updated_at and acknowledged_at are RFC 3339 text with nanoseconds; next_attempt_at
// uses UnixMillis instead so SQL can compare it numerically.
std::string OutboxTime(base::SysTime t) { return base::FormatRFC3339Nano(t); }

// Milliseconds since the system clock's epoch, truncated toward zero by duration_cast.
int64_t UnixMillis(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The media fields of a message, as kept beside the payload.
base::Json MediaOf(const SyncMessage& m) {
  // Only set fields are written, and ptt only when it holds a value, so an absent key in
  // media_json means nothing was stored for that field.
  base::Json j = base::Json::object();
  base::PutIfNotEmpty(j, "mediaMime", m.MediaMime);
  base::PutIfNotEmpty(j, "mediaUrl", m.MediaURL);
  base::PutIfNotEmpty(j, "mediaFileName", m.MediaFileName);
  base::PutIfNotZero(j, "mediaSize", m.MediaSize);
  base::PutIfNotEmpty(j, "mediaSha256", m.MediaSHA256);
  base::PutIfNotEmpty(j, "mediaTransferStatus", m.MediaTransferStatus);
  if (m.PTT) j["ptt"] = *m.PTT;
  return j;
}

// Fills the empty media fields of m from the stored ones.
void KeepStoredMedia(SyncMessage& m, std::string_view mediaJson) {
  // No stored media, or JSON that fails to parse or is not an object, leaves m unchanged rather
  // than failing the enqueue.
  if (mediaJson.empty()) return;
  auto j = base::ParseJson(mediaJson);
  if (!j || !j->is_object()) return;
  SyncMessage stored;
  from_json(*j, stored);
  // Each field is filled on its own: a new copy with a URL but no file name keeps its own URL and
  // takes the stored file name.
  if (m.MediaMime.empty()) m.MediaMime = stored.MediaMime;
  if (m.MediaURL.empty()) m.MediaURL = stored.MediaURL;
  if (m.MediaFileName.empty()) m.MediaFileName = stored.MediaFileName;
  if (m.MediaSize == 0) m.MediaSize = stored.MediaSize;
  if (m.MediaSHA256.empty()) m.MediaSHA256 = stored.MediaSHA256;
  if (m.MediaTransferStatus.empty()) m.MediaTransferStatus = stored.MediaTransferStatus;
  if (!m.PTT) m.PTT = stored.PTT;
}

// Digest of what the CRM would receive, the sync kind aside (a live and a historical copy of the
// same message are the same message).
std::string PayloadDigest(SyncMessage m) {
  // m is taken by value so clearing SyncKind leaves the caller's message alone; with the kind
  // included, a historical copy of an acknowledged live message would hash differently and reopen
  // the row.
  m.SyncKind.clear();
  return base::Sha256Hex(base::Json(m).dump());
}

const std::set<std::string_view>& SyncTypes() {
  // A function-local static built once on first use; lookup is exact and case-sensitive.
  static const std::set<std::string_view> kTypes{"text",    "poll",     "audio",   "image",   "video",
                                                 "contact", "sticker", "document", "location"};
  return kTypes;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

void to_json(base::Json& j, const MessageSyncCounts& c) { base::WriteFields(j, c); }
void from_json(const base::Json& j, MessageSyncCounts& c) { base::ReadFields(j, c); }

bool EligibleSyncMessage(const SyncMessage& m) {
  // Group chats ending in @g.us are refused first; any other chat must end in @s.whatsapp.net or
  // @lid.
  if (m.ID.empty() || m.Timestamp <= 0) return false;
  if (EndsWith(m.ChatJID, "@g.us")) return false;
  if (!EndsWith(m.ChatJID, "@s.whatsapp.net") && !EndsWith(m.ChatJID, "@lid")) return false;
  return SyncTypes().contains(m.Type);
}

std::string SyncBatchID(int64_t instanceId, const std::vector<SyncMessage>& messages) {
  // The NUL separators keep neighbouring fields apart, so chat "ab" with id "c" and chat "a" with
  // id "bc" hash differently; the same messages in another order give another id.
  std::string data = std::to_string(instanceId);
  for (const auto& m : messages) {
    data.push_back('\0');
    data += m.ChatJID;
    data.push_back('\0');
    data += m.ID;
  }
  return base::Sha256Hex(data);
}

SQLiteMessageSyncStore::SQLiteMessageSyncStore(base::sqlite::Db* db, MessageSyncStoreOptions options)
    : db_(db), options_(std::move(options)) {}

// Timestamps and deferral comparisons all go through this, so a clock set in the options controls
// them together.
base::SysTime SQLiteMessageSyncStore::Now() const { return options_.Now ? options_.Now() : base::Now(); }

base::Status SQLiteMessageSyncStore::Init(const base::Context& ctx) {
  // The lambda lets VYN_TRY return early from any step while the single wrap below adds the same
  // prefix to every failure.
  auto run = [&]() -> base::Status {
    VYN_TRY(CtxErr(ctx));
    for (const char* stmt : kSchema) VYN_TRY(db_->ExecScript(stmt));
    return base::Ok();
  };
  if (auto st = run(); !st) return base::Wrap("initialize CRM message sync", st.error());
  return base::Ok();
}

base::Status SQLiteMessageSyncStore::EnqueueIn(Tx& tx, int64_t instanceId, SyncMessage m, bool* encodeFailed) {
  // Any kind other than live is normalized to historical before it is hashed or stored.
  if (m.SyncKind != kSyncLive) m.SyncKind = std::string(kSyncHistorical);
  bool found = false;
  std::string state, kind, digest, media;
  // The primary key allows at most one matching row, so found and the four texts describe that row
  // or stay empty.
  VYN_TRY(tx.Query("SELECT state, sync_kind, payload_sha256, media_json FROM crm_message_sync_outbox "
                   "WHERE instance_id = ? AND chat_jid = ? AND message_id = ?",
                   {instanceId, m.ChatJID, m.ID}, [&](const Row& r) {
                     found = true;
                     state = r.Text(0);
                     kind = r.Text(1);
                     digest = r.Text(2);
                     media = r.Text(3);
                   }));
  if (found) {
    // Merging before the digest comparison means a copy that only lacks media still matches an
    // acknowledged row that had them, and so changes nothing.
    KeepStoredMedia(m, media);
    // Acknowledged: the CRM holds exactly this version already.
    if (state != "pending" && PayloadDigest(m) == digest) return base::Ok();
    // A pending live row stays live even when this copy is historical; once acknowledged, the new
    // copy's own kind is used.
    if (state == "pending" && kind == kSyncLive) m.SyncKind = std::string(kSyncLive);
  }
  std::string payload;
  // Encoding can throw; the flag tells callers the returned error already carries its prefix and
  // must not be wrapped again.
  try {
    payload = base::Json(m).dump();
  } catch (const std::exception& e) {
    *encodeFailed = true;
    return base::Wrap("encode CRM sync message", base::Error(e.what()));
  }
  // Computed after the merge and the kind handling, so the stored digest matches the payload_json
  // written beside it, the sync kind aside.
  const std::string newDigest = PayloadDigest(m);
  const std::string now = OutboxTime(Now());
  // A new row starts with zero refusals and no deferral from the column defaults, so PendingBatch
  // can pick it up at once.
  if (!found) {
    VYN_TRY(tx.Exec("INSERT INTO crm_message_sync_outbox (instance_id, chat_jid, message_id, message_timestamp, sync_kind, "
                    "state, payload_json, created_at, updated_at, payload_sha256, media_json) "
                    "VALUES (?, ?, ?, ?, ?, 'pending', ?, ?, ?, ?, ?)",
                    {instanceId, m.ChatJID, m.ID, m.Timestamp, m.SyncKind, payload, now, now, newDigest, MediaOf(m).dump()}));
    return base::Ok();
  }
  // A changed payload is offered at once again, whatever was refused before.
  const bool changed = newDigest != digest;
  // This update returns the row to pending even when the digest is unchanged, but an unchanged row
  // keeps its refusal count and next attempt time, so re-enqueueing the same content does not
  // reset the backoff.
  VYN_TRY(tx.Exec("UPDATE crm_message_sync_outbox SET state = 'pending', message_timestamp = ?, sync_kind = ?, payload_json = ?, "
                  "updated_at = ?, payload_sha256 = ?, media_json = ?, "
                  "refusals = CASE WHEN ? THEN 0 ELSE refusals END, "
                  "next_attempt_at = CASE WHEN ? THEN 0 ELSE next_attempt_at END "
                  "WHERE instance_id = ? AND chat_jid = ? AND message_id = ?",
                  {m.Timestamp, m.SyncKind, payload, now, newDigest, MediaOf(m).dump(), changed, changed, instanceId, m.ChatJID,
                   m.ID}));
  return base::Ok();
}

base::Status SQLiteMessageSyncStore::Enqueue(const base::Context& ctx, int64_t instanceId, const SyncMessage& message) {
  // Skipped messages return success before the context is checked, so cancellation is only
  // reported for messages that would be stored.
  if (instanceId <= 0 || !EligibleSyncMessage(message)) return base::Ok();
  VYN_TRY(CtxErr(ctx));
  bool encodeFailed = false;
  auto st = db_->InTx([&](Tx& tx) { return EnqueueIn(tx, instanceId, message, &encodeFailed); });
  // An encode failure is returned as EnqueueIn produced it, already prefixed "encode CRM sync
  // message"; any other failure gets the enqueue prefix.
  if (!st && !encodeFailed) return base::Wrap("enqueue CRM sync message", st.error());
  return st;
}

base::Status SQLiteMessageSyncStore::EnqueueBackfill(const base::Context& ctx, int64_t instanceId,
                                                     const std::vector<SyncMessage>& messages) {
  if (instanceId <= 0) return base::Ok();
  // Chunks of one transaction each: a whole history in one would hold the connection too long, one
  // per message pays a commit per row. A failure keeps the messages before it.
  constexpr size_t kChunk = 256;
  // Example: 600 messages run as three transactions of 256, 256 and 88 messages; the context is
  // checked once per chunk, not per message.
  for (size_t at = 0; at < messages.size(); at += kChunk) {
    VYN_TRY(CtxErr(ctx));
    auto tx = db_->Begin();
    if (!tx) return base::Wrap("enqueue CRM sync message", tx.error());
    for (size_t i = at; i < std::min(messages.size(), at + kChunk); ++i) {
      // Ineligible messages are skipped without error, so a list with none eligible still
      // succeeds.
      if (!EligibleSyncMessage(messages[i])) continue;
      SyncMessage m = messages[i];
      // Backfill forces historical whatever kind the input carried; EnqueueIn still keeps a
      // pending live row live.
      m.SyncKind = std::string(kSyncHistorical);
      bool encodeFailed = false;
      if (auto st = EnqueueIn(*tx, instanceId, std::move(m), &encodeFailed); !st) {
        (void)tx->Commit();
        if (encodeFailed) return st;
        return base::Wrap("enqueue CRM sync message", st.error());
      }
    }
    if (auto st = tx->Commit(); !st) return base::Wrap("enqueue CRM sync message", st.error());
  }
  return base::Ok();
}

base::Result<std::optional<MessageSyncBatch>> SQLiteMessageSyncStore::PendingBatch(const base::Context& ctx, int64_t instanceId,
                                                                                  int limit) {
  if (instanceId <= 0) return std::optional<MessageSyncBatch>();
  VYN_TRY(CtxErr(ctx));
  // Out-of-range limits fall back to the maximum: 0 or 150 both become 100.
  if (limit < 1 || limit > 100) limit = 100;
  std::vector<std::string> payloads;
  // Rows whose next_attempt_at is still in the future are left out, and 0 means never deferred;
  // ordering by message_id breaks ties between equal timestamps so batches are stable.
  auto st = db_->Query(
      "SELECT payload_json FROM crm_message_sync_outbox WHERE instance_id = ? AND state = 'pending' AND next_attempt_at <= ? "
      "ORDER BY message_timestamp ASC, message_id ASC LIMIT ?",
      {instanceId, UnixMillis(Now()), limit}, [&](const Row& r) { payloads.push_back(r.Text(0)); });
  if (!st) return base::Wrap("load CRM sync batch", st.error());
  // No matching row yields an empty optional rather than an empty batch.
  if (payloads.empty()) return std::optional<MessageSyncBatch>();
  MessageSyncBatch batch;
  batch.InstanceID = std::to_string(instanceId);
  for (const auto& p : payloads) {
    // One stored payload that fails to parse or decode fails the whole batch, not just that row.
    auto j = base::ParseJson(p);
    if (!j) return base::Wrap("decode CRM sync message", j.error());
    try {
      batch.Messages.push_back(j->get<SyncMessage>());
    } catch (const std::exception& e) {
      return base::Wrap("decode CRM sync message", base::Error(e.what()));
    }
  }
  // The id depends only on the instance and the ordered chat and message ids, so rereading the
  // same pending rows yields the same batch id.
  batch.BatchID = SyncBatchID(instanceId, batch.Messages);
  return std::optional<MessageSyncBatch>(std::move(batch));
}

base::Result<std::vector<std::string>> SQLiteMessageSyncStore::Acknowledge(const base::Context& ctx, int64_t instanceId,
                                                                           const MessageSyncBatch& sent,
                                                                           const std::vector<std::string>& acceptedIds) {
  std::vector<std::string> acked;
  // An empty batch or a non-positive instance returns no ids without checking the context or
  // touching the database.
  if (instanceId <= 0 || sent.Messages.empty()) return acked;
  VYN_TRY(CtxErr(ctx));
  // Accepted ids are matched by message id alone; duplicates collapse.
  const std::set<std::string> accepted(acceptedIds.begin(), acceptedIds.end());
  const base::SysTime nowT = Now();
  const std::string now = OutboxTime(nowT);
  auto st = db_->InTx([&](Tx& tx) -> base::Status {
    for (const auto& m : sent.Messages) {
      // Only the version that was sent: a newer payload written meanwhile has another digest.
      const std::string digest = PayloadDigest(m);
      if (accepted.contains(m.ID)) {
        // payload_json is cleared on acceptance while payload_sha256 and media_json stay, which is
        // what lets EnqueueIn recognise an unchanged copy later.
        auto n = tx.Exec("UPDATE crm_message_sync_outbox SET state = 'acknowledged', payload_json = '', "
                                       "acknowledged_at = ?, updated_at = ?, refusals = 0, next_attempt_at = 0 "
                                       "WHERE instance_id = ? AND chat_jid = ? AND message_id = ? AND state = 'pending' "
                                       "AND payload_sha256 = ?",
                                       {now, now, instanceId, m.ChatJID, m.ID, digest});
        if (!n) return std::move(n).error();
        // Only rows actually changed are reported, so an id accepted for a superseded version is
        // left out and its row stays pending.
        if (*n > 0) acked.push_back(m.ID);
        continue;
      }
      // -1 marks that no pending row with this digest exists (superseded, acknowledged or gone),
      // and then no refusal is recorded.
      int64_t refusals = -1;
      VYN_TRY(tx.Query("SELECT refusals FROM crm_message_sync_outbox WHERE instance_id = ? AND chat_jid = ? AND message_id = ? "
                       "AND state = 'pending' AND payload_sha256 = ?",
                       {instanceId, m.ChatJID, m.ID, digest}, [&](const Row& r) { refusals = r.Int(0); }));
      if (refusals < 0) continue;
      auto delay = options_.BaseDefer;
      // The delay doubles once per earlier refusal and is then capped. With the defaults, 0
      // refusals wait 30 s, 2 wait 120 s, and 7 reach 3840 s, cut to 3600 s; stopping at MaxDefer
      // keeps large counts from doubling without end.
      for (int64_t i = 0; i < refusals && delay < options_.MaxDefer; ++i) delay *= 2;
      delay = std::min(delay, options_.MaxDefer);
      // refusals is the count before this increment, so the first refusal waits exactly BaseDefer.
      VYN_TRY(tx.Exec("UPDATE crm_message_sync_outbox SET refusals = refusals + 1, next_attempt_at = ? "
                      "WHERE instance_id = ? AND chat_jid = ? AND message_id = ?",
                      {UnixMillis(nowT) + int64_t(delay.count()), instanceId, m.ChatJID, m.ID}));
    }
    return base::Ok();
  });
  if (!st) return base::Wrap("acknowledge CRM sync message", st.error());
  return acked;
}

base::Result<MessageSyncCounts> SQLiteMessageSyncStore::Counts(const base::Context& ctx, int64_t instanceId) {
  VYN_TRY(CtxErr(ctx));
  MessageSyncCounts c;
  // A state with no rows leaves its counter at zero; rows in any other state are ignored.
  VYN_TRY(db_->Query("SELECT state, COUNT(*) FROM crm_message_sync_outbox WHERE instance_id = ? GROUP BY state", {instanceId},
                     [&](const Row& r) {
                       if (r.Text(0) == "pending") c.Pending = r.Int(1);
                       else if (r.Text(0) == "acknowledged") c.Acknowledged = r.Int(1);
                     }));
  return c;
}

}  // namespace vyn::crm
