// The transfer store's steps on its held connection: secure deletion switched on and checked,
// the column and table migrations, and the secure erase of download secrets (the scrubbed descriptor, the
// WAL truncation that leaves no copy behind, and the completion of an erase a crash left pending).
#include "media/transfer_store.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "media/transfer_store_internal.hpp"

namespace vyn::media {
namespace {

using namespace internal;
using base::Error;
using base::Status;
using base::sqlite::Held;
using base::sqlite::Row;

base::Result<bool> HasTransferColumn(Held& c, std::string_view name) {
  bool found = false;
  std::optional<Error> rowErr;
  auto st = c.Query("PRAGMA table_info(media_transfers)", {}, [&](const Row& r) {
    if (rowErr) return;
    if (r.Columns() < 2 || r.TypeOf(1) != Row::Type::Text) {
      rowErr = base::Wrap("inspect media transfer column", Error("column name is not text"));
      return;
    }
    if (r.TextView(1) == name) found = true;
  });
  if (!st) return base::Wrap("inspect media transfer schema", std::move(st).error());
  if (rowErr) return *rowErr;
  return found;
}

// Truncates the write-ahead log so pages that held erased data leave no copy there. The checkpoint
// reports busy (first result field non-zero) when it could not complete, so it is tried up to four
// times, 25 ms apart. Cancellation during a wait returns the context's error; four busy runs
// return kErrSecureEraseBusy with the last counters.
Status CheckpointSecureErase(const base::Context& ctx, Held& c) {
  int64_t busy = 0, logFrames = 0, checkpointed = 0;
  for (int run = 0; run < 4; ++run) {
    if (run > 0 && ctx.WaitFor(std::chrono::milliseconds(25)))
      return base::Wrap("truncate SQLite WAL after secure erase", *ctx.Err());
    auto r = c.QueryRow("PRAGMA wal_checkpoint(TRUNCATE)", {}, [&](const Row& row) {
      busy = row.Int(0);
      logFrames = row.Int(1);
      checkpointed = row.Int(2);
    });
    if (!r) return base::Wrap("truncate SQLite WAL after secure erase", std::move(r).error());
    if (busy == 0) return base::Ok();
  }
  return SentinelF(kErrSecureEraseBusy,
                   fmt::format("busy={} log_frames={} checkpointed_frames={}", busy, logFrames, checkpointed));
}

// All markers are cleared in one transaction, so either every listed key is cleared or none is;
// the "= 1" condition makes an already cleared key a no-op.
Status ClearSecureEraseMarkers(Held& c, const std::vector<TransferKey>& keys) {
  auto tx = c.Begin();
  if (!tx) return base::Wrap("begin media secure erase completion", std::move(tx).error());
  for (const auto& k : keys) {
    auto r = tx->Exec(
        "UPDATE media_transfers SET secure_erase_pending = 0 "
        "WHERE instance_id = ? AND chat_jid = ? AND message_id = ? AND secure_erase_pending = 1",
        {k.InstanceID, k.ChatJID, k.MessageID});
    if (!r) return base::Wrap("clear media secure erase marker", std::move(r).error());
  }
  if (auto r = tx->Commit(); !r) return base::Wrap("commit media secure erase completion", std::move(r).error());
  return base::Ok();
}

}  // namespace

namespace internal {

// The descriptor without its download secrets: "direct_path" emptied, "media_key" and
// "file_enc_sha256" null; every other key kept; keys in sorted order.
base::Result<std::string> ScrubDownloadSecrets(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return SentinelF(kErrInvalidTransfer, fmt::format("descriptor JSON: {}", e.what()));
  }
  if (!j.is_object()) return SentinelF(kErrInvalidTransfer, "descriptor JSON: not an object");
  // Assigning adds each key when it is absent, so the output always carries all three.
  j["direct_path"] = "";
  j["media_key"] = nullptr;
  j["file_enc_sha256"] = nullptr;
  try {
    return j.dump();  // nlohmann::json keeps its keys sorted
  } catch (const std::exception& e) {
    return base::Wrap("encode scrubbed media descriptor", Error(e.what()));
  }
}

// ---- Dedicated connection steps. ----

base::Result<Held> TakeConnection(base::sqlite::Db* db) {
  auto h = db->Hold();
  if (!h) return base::Wrap("open media transfer database connection", std::move(h).error());
  return std::move(*h);
}

Status EnsureSecureDelete(Held& c) {
  if (auto r = c.ExecScript("PRAGMA secure_delete=ON"); !r)
    return base::Wrap("enable SQLite secure deletion", std::move(r).error());
  // The setting is read back instead of trusted; -1 remains if no row comes back, which also fails
  // the check.
  int64_t value = -1;
  if (auto r = c.QueryRow("PRAGMA secure_delete", {}, [&](const Row& row) { value = row.Int(0); }); !r)
    return base::Wrap("verify SQLite secure deletion", std::move(r).error());
  if (value != 1) return base::Errorf("verify SQLite secure deletion: effective value is {}", value);
  return base::Ok();
}

// Returns at once when the column exists. NOT NULL DEFAULT 0 gives every existing row an unmarked
// value, and the CHECK keeps the marker to 0 or 1.
Status EnsureSecureEraseColumn(Held& c) {
  auto has = HasTransferColumn(c, "secure_erase_pending");
  if (!has) return std::move(has).error();
  if (*has) return base::Ok();
  if (auto r = c.ExecScript("ALTER TABLE media_transfers ADD COLUMN secure_erase_pending INTEGER NOT NULL DEFAULT 0 "
                            "CHECK (secure_erase_pending IN (0, 1))");
      !r)
    return base::Wrap("add media secure erase marker", std::move(r).error());
  return base::Ok();
}

Status EnsureOpaqueIDColumn(Held& c) {
  auto has = HasTransferColumn(c, "opaque_id");
  if (!has) return std::move(has).error();
  if (!*has) {
    if (auto r = c.ExecScript("ALTER TABLE media_transfers ADD COLUMN opaque_id TEXT NOT NULL DEFAULT ''"); !r)
      return base::Wrap("add media opaque route column", std::move(r).error());
  }
  // Runs on every call with IF NOT EXISTS, so it also recreates the index after a rebuild dropped
  // it; the WHERE clause leaves "" out, so any number of rows without an identifier coexist while
  // each non-empty one stays unique.
  if (auto r = c.ExecScript("CREATE UNIQUE INDEX IF NOT EXISTS idx_media_transfers_opaque "
                            "ON media_transfers(opaque_id) WHERE opaque_id <> ''");
      !r)
    return base::Wrap("index media opaque route column", std::move(r).error());
  return base::Ok();
}

// Repeats scan, checkpoint and clear until a scan finds no marked row. The WAL is truncated before
// the markers are cleared, so a crash between the two leaves them set and the next run truncates
// again.
Status RecoverPendingSecureErases(const base::Context& ctx, Held& c) {
  for (;;) {
    std::vector<TransferKey> keys;
    std::optional<Error> rowErr;
    auto st = c.Query("SELECT instance_id, chat_jid, message_id FROM media_transfers WHERE secure_erase_pending = 1",
                      {}, [&](const Row& r) {
                        if (rowErr) return;
                        // An instance_id of any other type stops the recovery with an error
                        // instead of building a wrong key.
                        if (r.TypeOf(0) != Row::Type::Integer) {
                          rowErr = base::Wrap("scan pending media secure erase", Error("instance_id is not an integer"));
                          return;
                        }
                        keys.push_back({r.Int(0), r.Text(1), r.Text(2)});
                      });
    if (!st) return base::Wrap("load pending media secure erases", std::move(st).error());
    if (rowErr) return *rowErr;
    if (keys.empty()) return base::Ok();
    VYN_TRY(CheckpointSecureErase(ctx, c));
    VYN_TRY(ClearSecureEraseMarkers(c, keys));
  }
}

// The wrapped message tells the caller that the state change itself is already committed and only
// the erase remains, to be completed by calling again with the same target state.
Status CompleteSecureErase(const base::Context& ctx, Held& c) {
  if (auto r = RecoverPendingSecureErases(ctx, c); !r)
    return base::Wrap("media transfer state committed; retry the same target state to complete secure erase",
                      std::move(r).error());
  return base::Ok();
}

// Rebuilds media_transfers from schema when its stored CREATE statement lacks the literal
// 'document'; a missing table (empty sql) or one already containing it needs nothing.
Status EnsureDocumentKind(Held& c, std::string_view schema) {
  std::string table;
  if (auto r = c.QueryRow("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'media_transfers'", {},
                          [&](const Row& row) { table = row.Text(0); });
      !r)
    return base::Wrap("inspect media transfer table", std::move(r).error());
  if (table.empty() || table.find("'document'") != std::string::npos) return base::Ok();
  std::string columns;
  // The old column names, quoted, become the copy's column list, so the new schema must keep every
  // old column, and the copy fills only those.
  if (auto r = c.Query("PRAGMA table_info(media_transfers)", {},
                       [&](const Row& row) {
                         if (!columns.empty()) columns += ", ";
                         columns += "\"" + row.Text(1) + "\"";
                       });
      !r)
    return base::Wrap("inspect media transfer schema", std::move(r).error());
  // Takes the write lock up front; the rename, create, copy and drop then commit or roll back
  // together.
  if (auto r = c.ExecScript("BEGIN IMMEDIATE"); !r) return base::Wrap("allow documents in media transfers", std::move(r).error());
  auto rebuild = [&]() -> Status {
    // The old table's indexes go with it; their names are needed for the new one.
    VYN_TRY(c.ExecScript("ALTER TABLE media_transfers RENAME TO media_transfers_before_documents;"
                         "DROP INDEX IF EXISTS idx_media_transfers_due;"
                         "DROP INDEX IF EXISTS idx_media_transfers_opaque;"));
    VYN_TRY(c.ExecScript(schema));
    VYN_TRY(c.ExecScript(fmt::format("INSERT INTO media_transfers ({0}) SELECT {0} FROM media_transfers_before_documents;"
                                     "DROP TABLE media_transfers_before_documents;",
                                     columns)));
    // Restores the partial unique index dropped above, inside the same transaction.
    return EnsureOpaqueIDColumn(c);
  };
  if (auto st = rebuild(); !st) {
    (void)c.ExecScript("ROLLBACK");
    return base::Wrap("allow documents in media transfers", std::move(st).error());
  }
  if (auto r = c.ExecScript("COMMIT"); !r) {
    (void)c.ExecScript("ROLLBACK");
    return base::Wrap("allow documents in media transfers", std::move(r).error());
  }
  return base::Ok();
}

}  // namespace internal
}  // namespace vyn::media
