#pragma once
// The tables, indexes and triggers of chats.db and the columns added since the first release: the
// schema ChatDB's migration creates and checks. Private to chatdb*.cpp.
#include <string_view>

namespace vyn::whatsapp::chatdb_schema {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS chats (
  jid TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  timestamp INTEGER NOT NULL DEFAULT 0,
  unread_count INTEGER NOT NULL DEFAULT 0,
  is_group INTEGER NOT NULL DEFAULT 0,
  is_pinned INTEGER NOT NULL DEFAULT 0,
  is_archived INTEGER NOT NULL DEFAULT 0,
  is_muted INTEGER NOT NULL DEFAULT 0,
  last_message_json TEXT
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT NOT NULL,
  chat_jid TEXT NOT NULL,
  sender TEXT NOT NULL DEFAULT '',
  sender_name TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL DEFAULT 'text',
  timestamp INTEGER NOT NULL DEFAULT 0,
  from_me INTEGER NOT NULL DEFAULT 0,
  is_read INTEGER NOT NULL DEFAULT 0,
  delivery_status TEXT NOT NULL DEFAULT '',
  is_starred INTEGER NOT NULL DEFAULT 0,
  is_edited INTEGER NOT NULL DEFAULT 0,
  reply_to TEXT NOT NULL DEFAULT '',
  caption TEXT NOT NULL DEFAULT '',
  media_mime TEXT NOT NULL DEFAULT '',
  latitude REAL NOT NULL DEFAULT 0,
  longitude REAL NOT NULL DEFAULT 0,
  reactions_json TEXT NOT NULL DEFAULT '[]',
  PRIMARY KEY (id, chat_jid)
);
CREATE INDEX IF NOT EXISTS idx_messages_chat_ts ON messages(chat_jid, timestamp);
CREATE INDEX IF NOT EXISTS idx_messages_technical ON messages(chat_jid) WHERE type IN ('system', 'reaction');
CREATE TABLE IF NOT EXISTS message_activities (
  chat_jid TEXT NOT NULL,
  message_id TEXT NOT NULL,
  activity TEXT NOT NULL,
  actor_jid TEXT NOT NULL DEFAULT '',
  timestamp INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (chat_jid, message_id, activity, actor_jid)
);
CREATE INDEX IF NOT EXISTS idx_message_activities_message ON message_activities(chat_jid, message_id, timestamp);
)sql";

// The edit history: the text each edit replaced, in the order the edits were applied.
constexpr std::string_view kEditsSchema = R"sql(
CREATE TABLE IF NOT EXISTS message_edits (
  chat_jid TEXT NOT NULL,
  message_id TEXT NOT NULL,
  editor_jid TEXT NOT NULL DEFAULT '',
  timestamp INTEGER NOT NULL DEFAULT 0,
  previous_content TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_message_edits_message ON message_edits(chat_jid, message_id);
)sql";

// idx_messages_technical covers only "system" and "reaction" rows, which are never stored any
// more: it stays empty and lets the prune at every start skip a scan of the whole table. Queries
// must repeat its WHERE term word for word for SQLite to use it.
constexpr std::string_view kTechnicalFilter = "type IN ('system', 'reaction')";

// Columns added after the first release, in the order they are ensured.
struct AddedColumn {
  std::string_view name, definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {"delivery_status", "TEXT NOT NULL DEFAULT ''"}, {"media_url", "TEXT NOT NULL DEFAULT ''"},
    {"media_size", "INTEGER NOT NULL DEFAULT 0"},    {"media_sha256", "TEXT NOT NULL DEFAULT ''"},
    {"media_file_name", "TEXT NOT NULL DEFAULT ''"}, {"media_transfer_status", "TEXT NOT NULL DEFAULT ''"},
    {"is_ptt", "INTEGER NOT NULL DEFAULT 0"},
};

// The back-fill gives every message a delivery status and its "sent"/"received" and "read"
// activities. Done over the whole table it costs tens of seconds on a million messages at every
// open, so the triggers below queue the messages it could have work for: every inserted row, and
// every row whose read flag, status, direction or sender changed. Nothing else removes an
// activity while its message stays, so back-filling the queued rows gives the same table as
// back-filling all of them. A file without the triggers gets one full back-fill.
constexpr std::string_view kBackfillQueue = R"sql(
CREATE TABLE IF NOT EXISTS message_backfill (message_rowid INTEGER PRIMARY KEY);
)sql";
// The outer statement's conflict policy overrides a trigger's own (an upsert would turn OR IGNORE
// into an abort), so the triggers avoid the conflict instead.
constexpr std::string_view kBackfillTriggers = R"sql(
CREATE TRIGGER messages_backfill_insert AFTER INSERT ON messages BEGIN
  INSERT INTO message_backfill (message_rowid) SELECT new.rowid
  WHERE NOT EXISTS (SELECT 1 FROM message_backfill WHERE message_rowid = new.rowid);
END;
CREATE TRIGGER messages_backfill_update AFTER UPDATE OF is_read, delivery_status, from_me, sender ON messages
WHEN new.is_read IS NOT old.is_read OR new.delivery_status IS NOT old.delivery_status
  OR new.from_me IS NOT old.from_me OR new.sender IS NOT old.sender BEGIN
  INSERT INTO message_backfill (message_rowid) SELECT new.rowid
  WHERE NOT EXISTS (SELECT 1 FROM message_backfill WHERE message_rowid = new.rowid);
END;
)sql";

}  // namespace vyn::whatsapp::chatdb_schema
