#include "whatsapp/search_index.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <sqlite3.h>

#include "whatsapp/search_snippet.hpp"

namespace vyn::whatsapp {
namespace {

using base::sqlite::Row;

// Words in a hit's excerpt.
constexpr int kSnippetWords = 16;

// Past every row: the newest-first search starts below it.
constexpr int64_t kNewest = std::numeric_limits<int64_t>::max();

// What is indexed of a row: its texts, or nothing once it is revoked (the page shows only
// "Mensagem apagada" for it). The view is also the index's content table, so snippets and the
// integrity check read exactly what was indexed. No per-row sizes are kept (columnsize = 0): they
// only serve ranking, and results are ordered by time; snippets count the few rows they show. No
// prefix indexes either: measured over 1 000 000 messages, a search as typed ("pe", "ped") took
// the same time without them, while they cost a fifth of what storing a message costs.
//
// FTS5 (as of SQLite 3.40) writes its pending terms out as a new segment at every statement
// savepoint, and every message upsert inside a transaction opens one: indexing row by row from the
// triggers made one segment per message, and their merging cost about twice the store's own
// write. So inside a transaction (search_index_deferred() is true there) nothing is indexed row by
// row; just before COMMIT, in the same transaction, one statement indexes every row past
// built_upto (the rows stored since, which no trigger touches) and another the rows at or below it
// that were edited meanwhile, queued in search_pending. Outside a transaction the triggers index
// the row themselves. A row is in the index or in the queue, never both: queued rows are not in
// the index yet, so an edit leaves them queued (the drain reads the row as it is then) and a
// deletion only takes them off the queue.
//
// built_upto: every row at or below it is indexed or queued, none above it is. While the index is
// being built (ready = 0) the build moves it; once ready, every commit does.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE search_index_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL,
  built_upto INTEGER NOT NULL,
  ready INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE search_pending (rid INTEGER PRIMARY KEY);
CREATE VIEW messages_search_source AS SELECT rowid AS rid,
  CASE WHEN type = 'revoked' THEN '' ELSE content END AS content,
  CASE WHEN type = 'revoked' THEN '' ELSE caption END AS caption,
  CASE WHEN type = 'revoked' THEN '' ELSE media_file_name END AS media_file_name,
  CASE WHEN type = 'revoked' THEN '' ELSE sender_name END AS sender_name
FROM messages;
CREATE VIRTUAL TABLE messages_fts USING fts5(
  content, caption, media_file_name, sender_name,
  content = 'messages_search_source', content_rowid = 'rid',
  tokenize = 'unicode61 remove_diacritics 2', columnsize = 0
);
CREATE TRIGGER messages_fts_insert AFTER INSERT ON messages
WHEN new.rowid <= (SELECT built_upto FROM search_index_state WHERE id = 1) OR NOT search_index_deferred() BEGIN
  INSERT INTO search_pending (rid) SELECT new.rowid
  WHERE search_index_deferred() AND NOT EXISTS (SELECT 1 FROM search_pending WHERE rid = new.rowid);
  INSERT INTO messages_fts (rowid, content, caption, media_file_name, sender_name) SELECT new.rowid,
    CASE WHEN new.type = 'revoked' THEN '' ELSE new.content END,
    CASE WHEN new.type = 'revoked' THEN '' ELSE new.caption END,
    CASE WHEN new.type = 'revoked' THEN '' ELSE new.media_file_name END,
    CASE WHEN new.type = 'revoked' THEN '' ELSE new.sender_name END
  WHERE NOT EXISTS (SELECT 1 FROM search_pending WHERE rid = new.rowid)
    AND (SELECT new.rowid <= built_upto OR ready FROM search_index_state WHERE id = 1);
  UPDATE search_index_state SET built_upto = new.rowid WHERE id = 1 AND ready AND built_upto < new.rowid;
END;
CREATE TRIGGER messages_fts_delete AFTER DELETE ON messages
WHEN old.rowid <= (SELECT built_upto FROM search_index_state WHERE id = 1) BEGIN
  INSERT INTO messages_fts (messages_fts, rowid, content, caption, media_file_name, sender_name) SELECT 'delete',
    old.rowid,
    CASE WHEN old.type = 'revoked' THEN '' ELSE old.content END,
    CASE WHEN old.type = 'revoked' THEN '' ELSE old.caption END,
    CASE WHEN old.type = 'revoked' THEN '' ELSE old.media_file_name END,
    CASE WHEN old.type = 'revoked' THEN '' ELSE old.sender_name END
  WHERE NOT EXISTS (SELECT 1 FROM search_pending WHERE rid = old.rowid);
  DELETE FROM search_pending WHERE rid = old.rowid;
END;
CREATE TRIGGER messages_fts_update AFTER UPDATE OF content, caption, media_file_name, sender_name, type ON messages
WHEN (old.content IS NOT new.content OR old.caption IS NOT new.caption
  OR old.media_file_name IS NOT new.media_file_name OR old.sender_name IS NOT new.sender_name
  OR (old.type = 'revoked') IS NOT (new.type = 'revoked'))
  AND old.rowid <= (SELECT built_upto FROM search_index_state WHERE id = 1)
  AND NOT EXISTS (SELECT 1 FROM search_pending WHERE rid = old.rowid) BEGIN
  INSERT INTO messages_fts (messages_fts, rowid, content, caption, media_file_name, sender_name) VALUES ('delete',
    old.rowid,
    CASE WHEN old.type = 'revoked' THEN '' ELSE old.content END,
    CASE WHEN old.type = 'revoked' THEN '' ELSE old.caption END,
    CASE WHEN old.type = 'revoked' THEN '' ELSE old.media_file_name END,
    CASE WHEN old.type = 'revoked' THEN '' ELSE old.sender_name END);
  INSERT INTO search_pending (rid) SELECT new.rowid WHERE search_index_deferred();
  INSERT INTO messages_fts (rowid, content, caption, media_file_name, sender_name) SELECT new.rowid,
    CASE WHEN new.type = 'revoked' THEN '' ELSE new.content END,
    CASE WHEN new.type = 'revoked' THEN '' ELSE new.caption END,
    CASE WHEN new.type = 'revoked' THEN '' ELSE new.media_file_name END,
    CASE WHEN new.type = 'revoked' THEN '' ELSE new.sender_name END
  WHERE NOT EXISTS (SELECT 1 FROM search_pending WHERE rid = new.rowid);
END;
)sql";

// The queue into the index, in row order, then emptied.
constexpr std::string_view kDrainInsert =
    "INSERT INTO messages_fts (rowid, content, caption, media_file_name, sender_name) "
    "SELECT s.rid, s.content, s.caption, s.media_file_name, s.sender_name "
    "FROM search_pending p CROSS JOIN messages_search_source s ON s.rid = p.rid ORDER BY p.rid";
constexpr std::string_view kDrainClear = "DELETE FROM search_pending";
// The rows stored past the cursor of a ready index, then the cursor moved past them.
constexpr std::string_view kNewRows = "SELECT built_upto, (SELECT MAX(rowid) FROM messages) FROM search_index_state "
                                      "WHERE id = 1 AND ready";
constexpr std::string_view kIndexNewRows =
    "INSERT INTO messages_fts (rowid, content, caption, media_file_name, sender_name) "
    "SELECT rid, content, caption, media_file_name, sender_name FROM messages_search_source "
    "WHERE rid > ?1 AND rid <= ?2";
constexpr std::string_view kMoveCursor = "UPDATE search_index_state SET built_upto = ? WHERE id = 1";

constexpr std::string_view kDrop = R"sql(
DROP TRIGGER IF EXISTS messages_fts_insert;
DROP TRIGGER IF EXISTS messages_fts_delete;
DROP TRIGGER IF EXISTS messages_fts_update;
DROP TABLE IF EXISTS messages_fts;
DROP VIEW IF EXISTS messages_search_source;
DROP TABLE IF EXISTS search_pending;
DROP TABLE IF EXISTS search_index_state;
)sql";

// Every object of the schema above; one missing means the index is rebuilt.
constexpr std::string_view kObjects[] = {"search_index_state", "search_pending",      "messages_search_source",
                                         "messages_fts",       "messages_fts_insert", "messages_fts_delete",
                                         "messages_fts_update"};

// Per connection: whether a trigger may have queued rows since the last drain.
struct Deferral {
  bool queued = false;
};

// search_index_deferred(): true inside an explicit transaction, whose commit drains the queue.
void DeferredFn(sqlite3_context* ctx, int, sqlite3_value**) {
  const bool inTx = sqlite3_get_autocommit(sqlite3_context_db_handle(ctx)) == 0;
  if (inTx) (*static_cast<std::shared_ptr<Deferral>*>(sqlite3_user_data(ctx)))->queued = true;
  sqlite3_result_int(ctx, inTx ? 1 : 0);
}

// Indexes the rows stored past the cursor of a ready index and moves the cursor to the last row.
base::Status IndexNewRows(base::sqlite::Conn& c) {
  std::optional<std::pair<int64_t, int64_t>> range;
  VYN_TRY(c.Query(kNewRows, {}, [&](const Row& r) {
    if (!r.IsNull(1)) range.emplace(r.Int(0), r.Int(1));
  }));
  if (!range || range->second <= range->first) return base::Ok();
  auto n = c.Exec(kIndexNewRows, {range->first, range->second});
  if (!n) return base::Wrap("index new messages", std::move(n).error());
  if (auto m = c.Exec(kMoveCursor, {range->second}); !m) return std::move(m).error();
  return base::Ok();
}

base::Status DrainQueue(base::sqlite::Conn& c, Deferral& d) {
  if (d.queued) {
    auto n = c.Exec(kDrainInsert);
    if (!n) return base::Wrap("index queued messages", std::move(n).error());
    VYN_TRY(c.Exec(kDrainClear));
    d.queued = false;
  }
  return IndexNewRows(c);
}

// Registers the function the triggers call and the drain at every commit, on the connection.
base::Status InstallDeferral(base::sqlite::Db& db) {
  auto held = db.Hold();
  if (!held) return std::move(held).error();
  auto state = std::make_shared<Deferral>();
  auto* app = new std::shared_ptr<Deferral>(state);
  int rc = sqlite3_create_function_v2(
      held->C().Raw(), "search_index_deferred", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, app, DeferredFn, nullptr,
      nullptr, [](void* p) { delete static_cast<std::shared_ptr<Deferral>*>(p); });
  if (rc != SQLITE_OK) return base::Errorf("register search_index_deferred: {}", sqlite3_errstr(rc));
  held->C().SetBeforeCommit([state](base::sqlite::Conn& c) { return DrainQueue(c, *state); });
  return base::Ok();
}

// The build's cursor, or nothing once the index is ready.
base::Result<std::optional<int64_t>> BuildCursor(base::sqlite::Conn& c) {
  std::optional<int64_t> upto;
  VYN_TRY(c.QueryRow("SELECT built_upto, ready FROM search_index_state WHERE id = 1", {}, [&](const Row& r) {
    if (r.Int(1) == 0) upto = r.Int(0);
  }));
  return upto;
}

bool IsSpace(unsigned char ch) { return ch <= 0x20 || ch == 0x7f; }

}  // namespace

base::Status EnsureSearchIndex(base::sqlite::Db& db) {
  // First: triggers left by an earlier run call the function on every write to messages.
  VYN_TRY(InstallDeferral(db));
  return db.InTx([&](base::sqlite::Tx& tx) -> base::Status {
    size_t found = 0;
    for (auto name : kObjects) {
      VYN_TRY(tx.Query("SELECT 1 FROM sqlite_master WHERE name = ?", {name}, [&](const Row&) { ++found; }));
    }
    int64_t version = -1;
    if (found == std::size(kObjects)) {
      VYN_TRY(tx.Query("SELECT version FROM search_index_state WHERE id = 1", {},
                       [&](const Row& r) { version = r.Int(0); }));
    }
    if (version == kSearchIndexVersion) {
      // A queue left behind (a commit that did not drain it) is indexed now; the commit indexes
      // rows stored past the cursor.
      VYN_TRY(tx.Exec(kDrainInsert));
      VYN_TRY(tx.Exec(kDrainClear));
      return base::Ok();
    }
    // Missing, partial or of another version: a fresh, empty index that the build fills.
    VYN_TRY(tx.C().ExecScript(kDrop));
    VYN_TRY(tx.C().ExecScript(kSchema));
    VYN_TRY(tx.Exec("INSERT INTO search_index_state (id, version, built_upto) VALUES (1, ?, 0)",
                    {kSearchIndexVersion}));
    return base::Ok();
  });
}

base::Result<SearchIndexState> GetSearchIndexState(base::sqlite::Db& db) {
  SearchIndexState s;
  int64_t upto = 0;
  VYN_TRY(db.QueryRow("SELECT built_upto, ready FROM search_index_state WHERE id = 1", {}, [&](const Row& r) {
    upto = r.Int(0);
    s.ready = r.Int(1) != 0;
  }));
  // Read apart from the cursor: a build step in between makes the count a little high, never wrong
  // about readiness.
  if (!s.ready)
    VYN_TRY(db.QueryRow("SELECT COUNT(*) FROM messages WHERE rowid > ?", {upto},
                        [&](const Row& r) { s.pending = r.Int(0); }));
  return s;
}

base::Result<int64_t> BuildSearchIndexStep(base::sqlite::Db& db, int64_t maxRows) {
  int64_t indexed = 0;
  auto st = db.InTx([&](base::sqlite::Tx& tx) -> base::Status {
    auto from = BuildCursor(tx.C());
    if (!from) return std::move(from).error();
    if (!*from) return base::Ok();
    const int64_t cursor = **from;
    std::optional<int64_t> upto;
    VYN_TRY(tx.QueryRow(
        "SELECT MAX(rowid) FROM (SELECT rowid FROM messages WHERE rowid > ? ORDER BY rowid LIMIT ?)",
        {cursor, maxRows}, [&](const Row& r) {
          if (!r.IsNull(0)) upto = r.Int(0);
        }));
    if (!upto) {
      VYN_TRY(tx.Exec("UPDATE search_index_state SET ready = 1 WHERE id = 1"));
      return base::Ok();
    }
    auto n = tx.Exec(
        "INSERT INTO messages_fts (rowid, content, caption, media_file_name, sender_name) "
        "SELECT rid, content, caption, media_file_name, sender_name FROM messages_search_source "
        "WHERE rid > ? AND rid <= ?",
        {cursor, *upto});
    if (!n) return std::move(n).error();
    indexed = *n;
    VYN_TRY(tx.Exec("UPDATE search_index_state SET built_upto = ? WHERE id = 1", {*upto}));
    return base::Ok();
  });
  if (!st) return std::move(st).error();
  return indexed;
}

base::Status BuildSearchIndex(const base::Context& ctx, base::sqlite::Db& db, int64_t stepRows,
                              const SearchBuildProgress& progress) {
  auto state = GetSearchIndexState(db);
  if (!state) return std::move(state).error();
  if (state->ready) return base::Ok();
  int64_t total = state->pending, indexed = 0;
  // Nothing to index (a new, empty file): the index is only marked built, with nothing to show.
  const bool report = progress && total > 0;
  if (report) progress(0, total, false);
  while (!ctx.Done()) {
    auto n = BuildSearchIndexStep(db, stepRows);
    if (!n) return std::move(n).error();
    indexed += *n;
    // Messages stored meanwhile past the cursor join the build: the total grows with them.
    total = std::max(total, indexed);
    if (*n == 0) {
      if (report) progress(indexed, indexed, true);
      return base::Ok();
    }
    if (report) progress(indexed, total, false);
    // A pause between steps: a writer waiting for the connection takes it before the next step
    // does (a mutex released and taken again at once by one thread may starve the others).
    if (ctx.WaitFor(std::chrono::milliseconds(1))) break;
  }
  return base::Ok();
}

std::string SearchMatchQuery(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  if (words.empty()) return {};
  const bool typing = !IsSpace(static_cast<unsigned char>(text.back()));
  std::string out;
  for (size_t w = 0; w < words.size(); ++w) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char ch : words[w]) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
    if (typing && w + 1 == words.size()) out += '*';
  }
  return out;
}

base::Result<std::vector<SearchCursor>> SearchMessageRows(base::sqlite::Db& db, std::string_view match,
                                                         const SearchFilter& filter,
                                                         const std::optional<SearchCursor>& after, int limit) {
  std::vector<SearchCursor> rows;
  if (match.empty() || limit <= 0) return rows;
  const int64_t beforeTs = after ? after->timestamp : kNewest;
  const int64_t beforeRow = after ? after->rowid : kNewest;
  VYN_TRY(db.Query(
      "SELECT m.timestamp, m.rowid FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
      "WHERE messages_fts MATCH ?1 AND (?2 = '' OR m.chat_jid = ?2) AND (?3 = 0 OR m.timestamp >= ?3) "
      "AND (?4 = 0 OR m.timestamp <= ?4) AND (m.timestamp < ?5 OR (m.timestamp = ?5 AND m.rowid < ?6)) "
      "ORDER BY m.timestamp DESC, m.rowid DESC LIMIT ?7",
      {match, filter.chatJID, filter.since, filter.until, beforeTs, beforeRow, limit},
      [&](const Row& r) { rows.push_back({r.Int(0), r.Int(1)}); }));
  return rows;
}

base::Result<std::vector<SearchHit>> SearchHitDetails(base::sqlite::Db& db, std::string_view match,
                                                      const std::vector<int64_t>& rowids) {
  std::vector<SearchHit> hits;
  if (match.empty() || rowids.empty()) return hits;
  auto held = db.Hold();
  if (!held) return std::move(held).error();
  auto tok = SearchTokenizer::Open(held->C().Raw());
  if (!tok) return std::move(tok).error();
  auto phrases = SearchPhrases(*tok, match);
  if (!phrases) return std::move(phrases).error();
  // The texts as indexed (the view), not asked of the index: a MATCH here would cost as much as
  // the search did.
  std::string sql =
      "SELECT m.rowid, m.id, m.chat_jid, COALESCE(c.name, ''), m.sender, m.sender_name, m.from_me, m.timestamp, "
      "m.type, s.content, s.caption, s.media_file_name, s.sender_name "
      "FROM messages_search_source s JOIN messages m ON m.rowid = s.rid LEFT JOIN chats c ON c.jid = m.chat_jid "
      "WHERE s.rid IN (";
  base::sqlite::Params params;
  for (size_t i = 0; i < rowids.size(); ++i) {
    sql += i ? ", ?" : "?";
    params.emplace_back(rowids[i]);
  }
  sql += ")";
  std::unordered_map<int64_t, SearchHit> byRow;
  std::optional<base::Error> failed;
  VYN_TRY(held->Query(sql, params, [&](const Row& r) {
    if (failed) return;
    SearchHit h;
    h.rowid = r.Int(0);
    h.ID = r.Text(1);
    h.ChatJID = r.Text(2);
    h.ChatName = r.Text(3);
    h.Sender = r.Text(4);
    h.SenderName = r.Text(5);
    h.FromMe = r.Int(6) == 1;
    h.Timestamp = r.Int(7);
    h.Type = r.Text(8);
    // The text's own excerpt when it has text; else the caption's or file name's (a match on the
    // sender alone still shows the message).
    const std::vector<std::string_view> columns = {r.TextView(9), r.TextView(10), r.TextView(11), r.TextView(12)};
    auto snippet = SearchSnippet(*tok, *phrases, columns, columns[0].empty() ? -1 : 0, kSnippetWords);
    if (!snippet) {
      failed = std::move(snippet).error();
      return;
    }
    h.Snippet = std::move(*snippet);
    byRow.emplace(h.rowid, std::move(h));
  }));
  if (failed) return std::move(*failed);
  hits.reserve(rowids.size());
  for (int64_t id : rowids) {
    if (auto it = byRow.find(id); it != byRow.end()) hits.push_back(std::move(it->second));
  }
  return hits;
}

base::Result<std::vector<SearchHit>> SearchMessages(base::sqlite::Db& db, std::string_view match,
                                                    const SearchFilter& filter,
                                                    const std::optional<SearchCursor>& after, int limit) {
  auto rows = SearchMessageRows(db, match, filter, after, limit);
  if (!rows) return std::move(rows).error();
  std::vector<int64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.rowid);
  return SearchHitDetails(db, match, ids);
}

}  // namespace vyn::whatsapp
