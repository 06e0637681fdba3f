/*
 * Keeps chats, messages, message activities and edit histories in a SQLite file. OpenChatDB
 * creates the directory, opens and pings the file, then migrates it: schema, added columns, and a
 * one-time or queued back-fill of delivery status and activities. Writes are upserts that keep
 * earlier non-empty values where the new ones are empty, and changes of several steps run in one
 * transaction. Loading streams rows through strict column readers into ScanMessage and hands each
 * to a sink. PruneTechnicalMessages deletes filtered messages and repairs the chats they came
 * from.
 */
#include "whatsapp/chatdb.hpp"

#include <charconv>
#include <cmath>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "whatsapp/chatdb_schema.hpp"
#include "whatsapp/search_index.hpp"

namespace vyn::whatsapp {
namespace {

using base::sqlite::Row;
using base::sqlite::Value;
using namespace chatdb_schema;

// The three back-fill statements Migrate runs, in this order, inside one transaction.
struct Backfill {
  std::string_view status, direction, read;
};

// An empty suffix lets a statement cover every row. kQueuedRows limits it to rows whose rowid is
// in the back-fill queue.
constexpr std::string_view kAllRows = "";
constexpr std::string_view kQueuedRows = " AND rowid IN (SELECT message_rowid FROM message_backfill)";

// storage must point to at least three strings that outlive the result, since the returned views
// point into them.
Backfill BackfillSQL(std::string_view rows, std::string* storage) {
  // Only rows with an empty status are touched: read if is_read is 1, else sent if from_me is 1,
  // else received. ScanMessage applies the same rule when loading.
  storage[0] = fmt::format(
      "UPDATE messages SET delivery_status = CASE WHEN is_read = 1 THEN 'read' WHEN from_me = 1 THEN 'sent' "
      "ELSE 'received' END WHERE delivery_status = ''{}",
      rows);
  // WHERE 1 lets the row suffix begin with AND. INSERT OR IGNORE leaves any activity that already
  // exists as it is.
  storage[1] = fmt::format(
      "INSERT OR IGNORE INTO message_activities (chat_jid, message_id, activity, actor_jid, timestamp, source) "
      "SELECT chat_jid, id, CASE WHEN from_me = 1 THEN 'sent' ELSE 'received' END, sender, timestamp, "
      "'history_sync' FROM messages WHERE 1{}",
      rows);
  // A read activity has an empty actor, the same as the local read activities CommitChatRead
  // writes.
  storage[2] = fmt::format(
      "INSERT OR IGNORE INTO message_activities (chat_jid, message_id, activity, actor_jid, timestamp, source) "
      "SELECT chat_jid, id, 'read', '', timestamp, 'history_sync' FROM messages WHERE is_read = 1{}",
      rows);
  return {storage[0], storage[1], storage[2]};
}

// On conflict, name, phone and last message keep their stored values when the new ones are empty,
// and the timestamp never moves back. The unread count, group flag and pin, archive and mute flags
// always take the new values.
constexpr std::string_view kSaveChat =
    "INSERT INTO chats (jid, name, phone, timestamp, unread_count, is_group, is_pinned, is_archived, is_muted, "
    "last_message_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(jid) DO UPDATE SET "
    "name = CASE WHEN excluded.name != '' THEN excluded.name ELSE chats.name END, "
    "phone = CASE WHEN excluded.phone != '' THEN excluded.phone ELSE chats.phone END, "
    "timestamp = MAX(chats.timestamp, excluded.timestamp), "
    "unread_count = excluded.unread_count, is_group = excluded.is_group, is_pinned = excluded.is_pinned, "
    "is_archived = excluded.is_archived, is_muted = excluded.is_muted, "
    "last_message_json = CASE WHEN excluded.last_message_json != '' THEN excluded.last_message_json "
    "ELSE chats.last_message_json END";

// On conflict, only the listed columns change. Sender, type, timestamp, reply target, caption,
// mime and location keep the first insert's values. Media fields keep the old value when the new
// one is empty or 0, and is_ptt, once 1, stays 1.
constexpr std::string_view kSaveMessage =
    "INSERT INTO messages (id, chat_jid, sender, sender_name, content, type, timestamp, from_me, is_read, "
    "delivery_status, is_starred, is_edited, reply_to, caption, media_mime, latitude, longitude, reactions_json, "
    "media_url, media_size, media_sha256, media_file_name, media_transfer_status, is_ptt) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id, chat_jid) DO UPDATE SET "
    "content = excluded.content, is_read = excluded.is_read, delivery_status = excluded.delivery_status, "
    "is_starred = excluded.is_starred, is_edited = excluded.is_edited, reactions_json = excluded.reactions_json, "
    "media_url = CASE WHEN excluded.media_url != '' THEN excluded.media_url ELSE messages.media_url END, "
    "media_size = CASE WHEN excluded.media_size > 0 THEN excluded.media_size ELSE messages.media_size END, "
    "media_sha256 = CASE WHEN excluded.media_sha256 != '' THEN excluded.media_sha256 ELSE messages.media_sha256 END, "
    "media_file_name = CASE WHEN excluded.media_file_name != '' THEN excluded.media_file_name "
    "ELSE messages.media_file_name END, "
    "media_transfer_status = CASE WHEN excluded.media_transfer_status != '' THEN excluded.media_transfer_status "
    "ELSE messages.media_transfer_status END, "
    "is_ptt = MAX(messages.is_ptt, excluded.is_ptt)";

// One activity per chat, message, activity and actor. A repeat keeps the later timestamp and the
// last non-empty source.
constexpr std::string_view kSaveActivity =
    "INSERT INTO message_activities (chat_jid, message_id, activity, actor_jid, timestamp, source) "
    "VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(chat_jid, message_id, activity, actor_jid) DO UPDATE SET "
    "timestamp = MAX(message_activities.timestamp, excluded.timestamp), "
    "source = CASE WHEN excluded.source != '' THEN excluded.source ELSE message_activities.source END";

// ScanMessage reads these by position, so any change of order or count here needs the same change
// there.
constexpr std::string_view kMessageColumns =
    "id, chat_jid, sender, sender_name, content, type, timestamp, from_me, is_read, delivery_status, is_starred, "
    "is_edited, reply_to, caption, media_mime, latitude, longitude, reactions_json, media_url, media_size, "
    "media_sha256, media_file_name, media_transfer_status, is_ptt";

// Reading a column the way a strict scanner would: NULL never reads as text or a number, and text
// in a numeric column must hold a number.
bool ReadText(const Row& r, int i, std::string_view& out) {
  // Only a NULL gives no pointer (an empty text or blob has one), so one call per column does
  // instead of asking for the type first: that was a tenth of loading every message.
  auto v = r.TextView(i);
  // Only NULL fails. An empty text is accepted as "".
  if (v.data() == nullptr) return false;
  out = v;
  return true;
}

// Copies the view, so the result does not depend on the row's lifetime.
bool ReadText(const Row& r, int i, std::string& out) {
  std::string_view v;
  if (!ReadText(r, i, v)) return false;
  out.assign(v);
  return true;
}

// A float is accepted only when it is whole and within about ±9.2e18, so the cast stays inside
// int64. Text or blob must parse fully: "12" is accepted, while "12a" and "" fail. NULL fails.
bool ReadInt(const Row& r, int i, int64_t& out) {
  switch (r.TypeOf(i)) {
    case Row::Type::Integer:
      out = r.Int(i);
      return true;
    case Row::Type::Float: {
      double d = r.Double(i);
      if (d != std::trunc(d) || std::abs(d) > 9.2e18) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    case Row::Type::Text:
    case Row::Type::Blob: {
      auto v = r.TextView(i);
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
      return ec == std::errc() && p == v.data() + v.size();
    }
    default: return false;
  }
}

// Only the value 1 reads as true; 2 reads as false but still succeeds.
bool ReadFlag(const Row& r, int i, bool& out) {
  int64_t v = 0;
  if (!ReadInt(r, i, v)) return false;
  out = v == 1;
  return true;
}

// Integers widen to double. Text must parse fully, as in ReadInt.
bool ReadReal(const Row& r, int i, double& out) {
  switch (r.TypeOf(i)) {
    case Row::Type::Integer:
    case Row::Type::Float:
      out = r.Double(i);
      return true;
    case Row::Type::Text:
    case Row::Type::Blob: {
      auto v = r.TextView(i);
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
      return ec == std::errc() && p == v.data() + v.size();
    }
    default: return false;
  }
}

// Empty text, "[]", "null" and a JSON null all give an empty list. Anything else must be an array
// of objects.
base::Result<std::vector<MessageReaction>> ParseReactions(std::string_view text) {
  std::vector<MessageReaction> out;
  if (text.empty() || text == "[]" || text == "null") return out;
  auto j = base::ParseJson(text);
  if (!j) return std::move(j).error();
  if (j->is_null()) return out;
  if (!j->is_array()) return base::Error("reactions are not a list");
  // A conversion failure inside get becomes an error result instead of escaping.
  try {
    for (const auto& e : *j) {
      if (!e.is_object()) return base::Error("reaction is not an object");
      out.push_back(e.get<MessageReaction>());
    }
  } catch (const base::Json::exception& e) {
    return base::Error(std::string("decode reactions: ") + e.what());
  }
  return out;
}

// Reads one row of kMessageColumns into m and applies the derived status (as ApplyDerivedStatus).
// rawReactions gets the reactions text; the caller decides what a corrupt one means.
bool ScanMessage(const Row& r, MessageRow& m, std::string_view& rawReactions) {
  // From-me and read are read as integers and count as set only when they equal 1.
  int64_t fromMe = 0, isRead = 0;
  // Reading stops at the first column that fails, leaving m partly filled; the caller then skips
  // the row.
  bool ok = ReadText(r, 0, m.ID) && ReadText(r, 1, m.ChatJID) && ReadText(r, 2, m.Sender) &&
            ReadText(r, 3, m.SenderName) && ReadText(r, 4, m.Content) && ReadText(r, 5, m.Type) &&
            ReadInt(r, 6, m.Timestamp) && ReadInt(r, 7, fromMe) && ReadInt(r, 8, isRead) &&
            ReadText(r, 9, m.DeliveryStatus) && ReadFlag(r, 10, m.IsStarred) && ReadFlag(r, 11, m.IsEdited) &&
            ReadText(r, 12, m.ReplyTo) && ReadText(r, 13, m.Caption) && ReadText(r, 14, m.MediaMime) &&
            ReadReal(r, 15, m.Latitude) && ReadReal(r, 16, m.Longitude) && ReadText(r, 17, rawReactions) &&
            ReadText(r, 18, m.MediaURL) && ReadInt(r, 19, m.MediaSize) && ReadText(r, 20, m.MediaSHA256) &&
            ReadText(r, 21, m.MediaFileName) && ReadText(r, 22, m.MediaTransferStatus) && ReadFlag(r, 23, m.PTT);
  if (!ok) return false;
  m.FromMe = fromMe == 1;
  m.IsRead = isRead == 1;
  // m is reused across rows by LoadMessageRows, so the previous row's reactions must not carry
  // over. The caller fills them after parsing rawReactions.
  m.Reactions.clear();
  // The same rule as the status back-fill, for rows written since then with an empty status.
  if (m.DeliveryStatus.empty()) m.DeliveryStatus = m.IsRead ? "read" : m.FromMe ? "sent" : "received";
  // A read or played status forces the read flag on, even when the is_read column holds 0.
  if (m.DeliveryStatus == "read" || m.DeliveryStatus == "played") m.IsRead = true;
  return true;
}

// The replace handler substitutes invalid UTF-8 instead of throwing during the dump.
std::string MessageJSON(const Message& m) {
  base::Json j = m;
  return j.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// Gives nullopt for unparsable text, for anything that is not an object, and for failed
// conversion, so a bad stored last message reads as none.
std::optional<Message> ParseMessageJSON(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  try {
    return j->get<Message>();
  } catch (const base::Json::exception&) {
    return std::nullopt;
  }
}

// Fixed SQL per accepted column: a caller's text never reaches the statement.
std::string_view ChatFieldSQL(ChatField f) {
  switch (f) {
    case ChatField::Name: return "UPDATE chats SET name = ? WHERE jid = ?";
    case ChatField::Phone: return "UPDATE chats SET phone = ? WHERE jid = ?";
    case ChatField::UnreadCount: return "UPDATE chats SET unread_count = ? WHERE jid = ?";
    case ChatField::IsPinned: return "UPDATE chats SET is_pinned = ? WHERE jid = ?";
    case ChatField::IsArchived: return "UPDATE chats SET is_archived = ? WHERE jid = ?";
    case ChatField::IsMuted: return "UPDATE chats SET is_muted = ? WHERE jid = ?";
  }
  // Reached only by a value outside the enumerators; it returns an empty statement.
  return {};
}

}  // namespace

// An empty list is stored as "null", which ParseReactions reads back as an empty list without
// parsing.
std::string ReactionsJSON(const std::vector<MessageReaction>& reactions) {
  if (reactions.empty()) return "null";
  base::Json j = reactions;
  return j.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// When the ping or the migration fails, the database is closed before the error returns, and the
// close's own status is dropped.
base::Result<std::unique_ptr<ChatDB>> OpenChatDB(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, base::kDirPerm); !st) return base::Wrap("create data dir", std::move(st).error());
  auto raw = base::sqlite::Db::Open(dir + "/chats.db");
  if (!raw) return base::Wrap("open chats db", std::move(raw).error());
  std::unique_ptr<ChatDB> db(new ChatDB(std::move(*raw)));
  if (auto st = db->db_->Ping(); !st) {
    (void)db->Close();
    return base::Wrap("ping chats db", std::move(st).error());
  }
  if (auto st = db->Migrate(); !st) {
    (void)db->Close();
    return base::Wrap("migrate chats db", std::move(st).error());
  }
  return db;
}

// Migration runs the base schema, the edits schema, any added columns, then the back-fill queue
// table. After that, whether the insert trigger exists decides between a full back-fill and a
// queued one.
base::Status ChatDB::Migrate() {
  VYN_TRY(db_->ExecScript(kSchema));
  VYN_TRY(db_->ExecScript(kEditsSchema));
  for (const auto& c : kAddedColumns) VYN_TRY(EnsureColumn("messages", c.name, c.definition));
  VYN_TRY(db_->ExecScript(kBackfillQueue));
  // When the trigger exists, an earlier run has already back-filled every row, so only rows queued
  // since then need the work.
  bool queued = false;
  VYN_TRY(db_->Query("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'messages_backfill_insert'", {},
                     [&](const Row&) { queued = true; }));
  std::string storage[3];
  Backfill sql = BackfillSQL(queued ? kQueuedRows : kAllRows, storage);
  // A large back-fill walks the activities index at random; a bigger cache for this step only.
  VYN_TRY(db_->ExecScript("PRAGMA cache_size = -65536"));
  auto st = db_->InTx([&](base::sqlite::Tx& tx) -> base::Status {
    VYN_TRY(tx.Exec(sql.status));
    VYN_TRY(tx.Exec(sql.direction));
    VYN_TRY(tx.Exec(sql.read));
    // The triggers go in once, in the same transaction as the first full back-fill. From then on,
    // new rows are queued by them.
    if (!queued) VYN_TRY(tx.C().ExecScript(kBackfillTriggers));
    // The queue is emptied in the same transaction, so a failed back-fill keeps its rows queued
    // for the next run.
    VYN_TRY(tx.Exec("DELETE FROM message_backfill"));
    return base::Ok();
  });
  VYN_TRY(db_->ExecScript("PRAGMA cache_size = -2000"));
  if (!st) return st;
  // Search is an extra: chats.db opens without it (searches of this instance then fail).
  if (auto idx = EnsureSearchIndex(*db_); !idx) base::Logf("[CHATDB] search index: {}", idx.error().Message());
  return base::Ok();
}

// table, column and definition come from the fixed lists above, never from outside input.
base::Status ChatDB::EnsureColumn(std::string_view table, std::string_view column, std::string_view definition) {
  // Checks for the column first, so running migration again adds nothing.
  auto has = db_->HasColumn(table, column);
  if (!has) return std::move(has).error();
  if (*has) return base::Ok();
  auto r = db_->Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
  if (!r) return std::move(r).error();
  return base::Ok();
}

// With no last message the empty text is bound, which the upsert reads as keeping the stored one.
base::Status ChatDB::SaveChat(const Chat& c) {
  auto r = db_->Exec(kSaveChat, {c.JID, c.Name, c.Phone, c.Timestamp, c.UnreadCount, c.IsGroup, c.IsPinned,
                                 c.IsArchived, c.IsMuted, c.LastMessage ? MessageJSON(*c.LastMessage) : ""});
  if (!r) {
    base::Logf("[CHATDB] SaveChat error: {}", r.error().Message());
    return std::move(r).error();
  }
  return base::Ok();
}

base::Status ChatDB::SaveMessage(const Message& m) {
  // The texts are bound in place: every message of a history sync passes here.
  using Ref = Value;
  // Held in a local so the reference bound to it below stays valid until Exec returns.
  std::string reactions = ReactionsJSON(m.Reactions);
  auto r = db_->Exec(kSaveMessage, {Ref::Ref(m.ID), Ref::Ref(m.ChatJID), Ref::Ref(m.Sender), Ref::Ref(m.SenderName),
                                    Ref::Ref(m.Content), Ref::Ref(m.Type), m.Timestamp, m.FromMe, m.IsRead,
                                    Ref::Ref(m.DeliveryStatus), m.IsStarred, m.IsEdited, Ref::Ref(m.ReplyTo),
                                    Ref::Ref(m.Caption), Ref::Ref(m.MediaMime), m.Latitude, m.Longitude,
                                    Ref::Ref(reactions), Ref::Ref(m.MediaURL), m.MediaSize, Ref::Ref(m.MediaSHA256),
                                    Ref::Ref(m.MediaFileName), Ref::Ref(m.MediaTransferStatus), m.PTT});
  if (!r) {
    base::Logf("[CHATDB] SaveMessage error: {}", r.error().Message());
    return std::move(r).error();
  }
  return base::Ok();
}

base::Status ChatDB::SaveMessageActivity(const MessageActivity& a) {
  auto r = db_->Exec(kSaveActivity, {a.ChatJID, a.MessageID, a.Activity, a.ActorJID, a.Timestamp, a.Source});
  if (!r) return std::move(r).error();
  return base::Ok();
}

// The edit row and the message's new state are written together or not at all.
base::Status ChatDB::SaveMessageEdit(const Message& edited, const MessageEdit& edit) {
  return db_->InTx([&](base::sqlite::Tx& tx) -> base::Status {
    VYN_TRY(tx.Exec("INSERT INTO message_edits (chat_jid, message_id, editor_jid, timestamp, previous_content, source) "
                    "VALUES (?, ?, ?, ?, ?, ?)",
                    {edited.ChatJID, edited.ID, edit.EditorJID, edit.Timestamp, edit.PreviousContent, edit.Source}));
    return SaveMessage(edited);
  });
}

// rowid order is insertion order, so edits come back in the order they were saved.
base::Result<std::vector<MessageEdit>> ChatDB::GetMessageEdits(std::string_view chatJID, std::string_view messageID) {
  std::vector<MessageEdit> out;
  auto st = db_->Query(
      "SELECT editor_jid, timestamp, previous_content, source FROM message_edits "
      "WHERE chat_jid = ? AND message_id = ? ORDER BY rowid",
      {chatJID, messageID}, [&](const Row& r) { out.push_back({r.Text(0), r.Int(1), r.Text(2), r.Text(3)}); });
  if (!st) return std::move(st).error();
  return out;
}

// Blanks the content, media, location and reactions, drops the edit history, and records the
// revoke activity in one transaction.
base::Status ChatDB::SaveRevoke(std::string_view chatJID, std::string_view messageID, const MessageActivity& activity) {
  return db_->InTx([&](base::sqlite::Tx& tx) -> base::Status {
    VYN_TRY(tx.Exec(
        "UPDATE messages SET type = ?, content = ?, caption = '', media_url = '', media_mime = '', media_size = 0, "
        "media_sha256 = '', media_file_name = '', media_transfer_status = '', is_ptt = 0, is_edited = 0, "
        "reactions_json = 'null', latitude = 0, longitude = 0 WHERE id = ? AND chat_jid = ?",
        {kRevokedType, kRevokedText, messageID, chatJID}));
    VYN_TRY(tx.Exec("DELETE FROM message_edits WHERE chat_jid = ? AND message_id = ?", {chatJID, messageID}));
    return SaveMessageActivity(activity);
  });
}

base::Result<std::vector<MessageActivity>> ChatDB::GetMessageActivities(std::string_view chatJID,
                                                                        std::string_view messageID) {
  std::vector<MessageActivity> out;
  // Sorted by timestamp, then by activity name for equal timestamps.
  auto st = db_->Query(
      "SELECT chat_jid, message_id, activity, actor_jid, timestamp, source FROM message_activities "
      "WHERE chat_jid = ? AND message_id = ? ORDER BY timestamp ASC, activity ASC",
      {chatJID, messageID}, [&](const Row& r) {
        out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Text(5)});
      });
  if (!st) return std::move(st).error();
  return out;
}

base::Result<std::unordered_set<std::string>> ChatDB::ListMessageIDsByActivitySource(std::string_view source) {
  std::unordered_set<std::string> out;
  auto st = db_->Query("SELECT DISTINCT message_id FROM message_activities WHERE source = ?", {source},
                       [&](const Row& r) { out.insert(r.Text(0)); });
  if (!st) return std::move(st).error();
  return out;
}

// Newest chats first. A row that fails a strict read is skipped and not counted, so n is the
// number handed to the sink.
base::Result<int64_t> ChatDB::LoadChats(const std::function<void(Chat&&)>& sink) {
  int64_t n = 0;
  auto st = db_->Query(
      "SELECT jid, name, phone, timestamp, unread_count, is_group, is_pinned, is_archived, is_muted, "
      "last_message_json FROM chats ORDER BY timestamp DESC",
      {}, [&](const Row& r) {
        Chat c;
        int64_t unread = 0;
        if (!ReadText(r, 0, c.JID) || !ReadText(r, 1, c.Name) || !ReadText(r, 2, c.Phone) ||
            !ReadInt(r, 3, c.Timestamp) || !ReadInt(r, 4, unread) || !ReadFlag(r, 5, c.IsGroup) ||
            !ReadFlag(r, 6, c.IsPinned) || !ReadFlag(r, 7, c.IsArchived) || !ReadFlag(r, 8, c.IsMuted))
          return;
        c.UnreadCount = static_cast<int>(unread);
        // An empty column or an unreadable JSON text leaves LastMessage empty.
        if (auto text = r.TextView(9); !text.empty()) c.LastMessage = ParseMessageJSON(text);
        ++n;
        sink(std::move(c));
      });
  if (!st) return std::move(st).error();
  return n;
}

Message MessageRow::ToMessage() const {
  Message m{.ID = std::string(ID), .ChatJID = std::string(ChatJID), .Sender = std::string(Sender),
            .SenderName = std::string(SenderName), .Content = std::string(Content), .Type = std::string(Type),
            .Timestamp = Timestamp, .FromMe = FromMe, .IsRead = IsRead, .DeliveryStatus = std::string(DeliveryStatus),
            .IsStarred = IsStarred, .IsEdited = IsEdited, .IsForwarded = IsForwarded, .ReplyTo = std::string(ReplyTo),
            .MediaURL = std::string(MediaURL), .MediaMime = std::string(MediaMime), .MediaSize = MediaSize,
            .MediaSHA256 = std::string(MediaSHA256), .MediaFileName = std::string(MediaFileName),
            .MediaTransferStatus = std::string(MediaTransferStatus), .PTT = PTT, .Caption = std::string(Caption),
            .Latitude = Latitude, .Longitude = Longitude, .Reactions = Reactions,
            .PollQuestion = std::string(PollQuestion), .PollOptions = PollOptions};
  return m;
}

// Each row is copied into an owned Message. The sink gets a reference to that copy, which lasts
// only for the call.
base::Result<int64_t> ChatDB::LoadMessages(const std::function<void(Message&)>& sink) {
  return LoadMessageRows([&](const MessageRow& row) {
    Message m = row.ToMessage();
    sink(m);
  });
}

base::Result<int64_t> ChatDB::LoadMessageRows(const std::function<void(const MessageRow&)>& sink) {
  int64_t n = 0;
  // One row object is reused for every result, so a sink must copy anything it keeps past its
  // call.
  MessageRow m;
  std::string_view rawReactions;
  auto st = db_->Query(fmt::format("SELECT {} FROM messages ORDER BY rowid", kMessageColumns), {}, [&](const Row& r) {
    if (!ScanMessage(r, m, rawReactions)) return;
    ++n;
    // Bad reactions are only logged. The row is still delivered and counted, with the empty list
    // ScanMessage left.
    auto reactions = ParseReactions(rawReactions);
    if (reactions) {
      m.Reactions = std::move(*reactions);
    } else {
      base::Logf("[CHATDB] Failed to unmarshal reactions for msg {}: {}", m.ID, reactions.error().Message());
    }
    sink(m);
  });
  if (!st) return std::move(st).error();
  return n;
}

// Everything runs in one transaction. It finds the chats that hold messages matching
// kTechnicalFilter, with their incoming unread counts, deletes their activities and then the
// messages, and finally gives each chat its new newest message or deletes it when nothing remains.
base::Result<int64_t> ChatDB::PruneTechnicalMessages() {
  auto tx = db_->Begin();
  if (!tx) return std::move(tx).error();
  struct Affected {
    std::string jid;
    int64_t removedUnread = 0;
  };
  std::vector<Affected> affected;
  // Only the third column is kept: the number of incoming unread messages among those to be
  // removed.
  VYN_TRY(tx->Query(fmt::format("SELECT chat_jid, COUNT(*), SUM(CASE WHEN from_me = 0 AND is_read = 0 THEN 1 "
                                 "ELSE 0 END) FROM messages WHERE {} GROUP BY chat_jid",
                                 kTechnicalFilter),
                     {}, [&](const Row& r) { affected.push_back({r.Text(0), r.Int(2)}); }));
  // With nothing to prune, the transaction is committed empty and 0 is returned.
  if (affected.empty()) {
    VYN_TRY(tx->Commit());
    return int64_t{0};
  }
  // Runs before the message delete, because its subquery finds the pairs through the messages that
  // are still there.
  VYN_TRY(tx->Exec(fmt::format(
      "DELETE FROM message_activities WHERE (chat_jid, message_id) IN (SELECT chat_jid, id FROM messages WHERE {})",
      kTechnicalFilter)));
  auto removed = tx->Exec(fmt::format("DELETE FROM messages WHERE {}", kTechnicalFilter));
  if (!removed) return std::move(removed).error();

  // rowid breaks ties between equal timestamps, so the last stored of them wins.
  const std::string newest =
      fmt::format("SELECT {} FROM messages WHERE chat_jid = ? ORDER BY timestamp DESC, rowid DESC LIMIT 1",
                  kMessageColumns);
  for (const auto& a : affected) {
    std::optional<Message> last;
    base::Status unreadable = base::Ok();
    VYN_TRY(tx->Query(newest, {a.jid}, [&](const Row& r) {
      MessageRow m;
      std::string_view rawReactions;
      if (!ScanMessage(r, m, rawReactions)) {
        unreadable = base::Errorf("read newest message of chat {}", base::Quote(a.jid));
        return;
      }
      auto reactions = ParseReactions(rawReactions);
      if (!reactions) {
        unreadable = base::Wrapf(std::move(reactions).error(), "reactions of message {}", m.ID);
        return;
      }
      m.Reactions = std::move(*reactions);
      last = m.ToMessage();
    }));
    // A newest message that cannot be read ends the whole prune with an error, before the commit.
    if (!unreadable) return std::move(unreadable).error();
    // No messages are left, so the chat row and its remaining activities go too.
    if (!last) {
      VYN_TRY(tx->Exec("DELETE FROM message_activities WHERE chat_jid = ?", {a.jid}));
      VYN_TRY(tx->Exec("DELETE FROM chats WHERE jid = ?", {a.jid}));
      continue;
    }
    // The unread count drops by the removed unread messages, never below 0: with 3 unread and 5
    // removed it becomes 0.
    VYN_TRY(tx->Exec(
        "UPDATE chats SET timestamp = ?, unread_count = MAX(unread_count - ?, 0), last_message_json = ? "
        "WHERE jid = ?",
        {last->Timestamp, a.removedUnread, MessageJSON(*last), a.jid}));
  }
  VYN_TRY(tx->Commit());
  // The number of deleted messages, as reported by the delete.
  return *removed;
}

base::Status ChatDB::CommitChatRead(std::string_view chatJID, const std::vector<Message>& messages, int64_t readAt,
                                    int unreadCount) {
  // Each message is marked read with a local read activity that keeps the later timestamp, and the
  // chat's count is set to unreadCount. All of it happens in one transaction.
  return db_->InTx([&](base::sqlite::Tx& tx) -> base::Status {
    for (const auto& m : messages) {
      VYN_TRY(tx.Exec("UPDATE messages SET is_read = 1, delivery_status = 'read' WHERE id = ? AND chat_jid = ?",
                      {m.ID, chatJID}));
      VYN_TRY(tx.Exec(
          "INSERT INTO message_activities (chat_jid, message_id, activity, actor_jid, timestamp, source) "
          "VALUES (?, ?, 'read', '', ?, 'local') "
          "ON CONFLICT(chat_jid, message_id, activity, actor_jid) DO UPDATE SET "
          "timestamp = MAX(message_activities.timestamp, excluded.timestamp)",
          {chatJID, m.ID, readAt}));
    }
    VYN_TRY(tx.Exec("UPDATE chats SET unread_count = ? WHERE jid = ?", {unreadCount, chatJID}));
    return base::Ok();
  });
}

base::Status ChatDB::ClearChatName(std::string_view jid) {
  VYN_TRY(db_->Exec("UPDATE chats SET name = '' WHERE jid = ?", {jid}));
  return base::Ok();
}

base::Status ChatDB::DeleteChat(std::string_view jid) {
  // Activities, edits and messages are removed before the chat row, in one transaction.
  return db_->InTx([&](base::sqlite::Tx& tx) -> base::Status {
    VYN_TRY(tx.Exec("DELETE FROM message_activities WHERE chat_jid = ?", {jid}));
    VYN_TRY(tx.Exec("DELETE FROM message_edits WHERE chat_jid = ?", {jid}));
    VYN_TRY(tx.Exec("DELETE FROM messages WHERE chat_jid = ?", {jid}));
    VYN_TRY(tx.Exec("DELETE FROM chats WHERE jid = ?", {jid}));
    return base::Ok();
  });
}

// The statement comes from ChatFieldSQL; only the value and the jid are bound.
base::Status ChatDB::UpdateChatField(std::string_view jid, ChatField field, const Value& value) {
  VYN_TRY(db_->Exec(ChatFieldSQL(field), {value, jid}));
  return base::Ok();
}

// Field names are matched against this fixed table. An unknown name is logged and rejected and
// never reaches the SQL.
base::Status ChatDB::UpdateChatField(std::string_view jid, std::string_view field, const Value& value) {
  static constexpr std::pair<std::string_view, ChatField> kFields[] = {
      {"name", ChatField::Name},          {"phone", ChatField::Phone},
      {"unread_count", ChatField::UnreadCount}, {"is_pinned", ChatField::IsPinned},
      {"is_archived", ChatField::IsArchived},   {"is_muted", ChatField::IsMuted},
  };
  for (const auto& [name, f] : kFields) {
    if (name == field) return UpdateChatField(jid, f, value);
  }
  base::Logf("[CHATDB] UpdateChatField: rejected invalid field {}", base::Quote(field));
  return base::Error("invalid chat field " + base::Quote(field));
}

base::Result<base::sqlite::Tx> ChatDB::Begin() { return db_->Begin(); }

base::Status ChatDB::Close() { return db_->Close(); }

}  // namespace vyn::whatsapp
