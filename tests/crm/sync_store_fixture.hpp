/*
 * Gives each test a fresh contacts.db in a temporary folder, with a SQLiteMessageSyncStore on top,
 * already initialised, whose clock reads now_. Tests move now_ forward to drive row times and
 * deferrals. Msg, Image and Uploaded build messages for one-to-one chats. The fixture's helpers
 * wrap Enqueue, PendingBatch, Acknowledge and Counts with instance 7 by default, and read raw
 * outbox rows by SQL.
 */
#pragma once
// The message-sync outbox over a real contacts.db in a temporary folder, on a clock the test moves,
// with builders of sync messages and readers of the outbox's rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "crm/sync_store.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::crm::testing {

// Two one-to-one JIDs, so the same message id can be used in two chats.
inline constexpr const char* kChat = "5511988887777@s.whatsapp.net";
inline constexpr const char* kOtherChat = "5511977776666@s.whatsapp.net";

// Builds an eligible live text message in kChat with content "oi" and status "sent". Callers pick
// the id and timestamp, which decide the row and its place in batch order.
inline SyncMessage Msg(std::string id, int64_t ts, std::string kind = "live", std::string chat = kChat) {
  SyncMessage m;
  m.ID = std::move(id);
  m.ChatJID = std::move(chat);
  m.SenderName = "Cliente";
  m.Content = "oi";
  m.Type = "text";
  m.Timestamp = ts;
  m.DeliveryStatus = "sent";
  m.SyncKind = std::move(kind);
  return m;
}

// An image as first seen: it has a MIME type and empty content, with no upload fields yet.
inline SyncMessage Image(std::string id, int64_t ts) {
  SyncMessage m = Msg(std::move(id), ts);
  m.Type = "image";
  m.MediaMime = "image/jpeg";
  m.Content = "";
  return m;
}

// The same image after its upload.
inline SyncMessage Uploaded(SyncMessage m, std::string url = "/api/media/proxy/abc") {
  // Sets every upload field, PTT explicitly false included. The file name comes from the id, so
  // "img" becomes "img.jpg".
  m.MediaURL = std::move(url);
  m.MediaFileName = m.ID + ".jpg";
  m.MediaSize = 1234;
  m.MediaSHA256 = std::string(64, 'a');
  m.MediaTransferStatus = "uploaded";
  m.PTT = false;
  return m;
}

struct OutboxRow {
  std::string state, kind, payload, created, updated, acknowledged;
  int64_t timestamp = 0;
};

class SyncStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = base::sqlite::Db::Open(dir_.Join("contacts.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    MessageSyncStoreOptions o;
    // The lambda reads now_ on each call, so advancing now_ in a test moves the store's clock.
    o.Now = [this] { return now_; };
    store_ = std::make_unique<SQLiteMessageSyncStore>(db_.get(), o);
    auto st = store_->Init(ctx_);
    ASSERT_TRUE(st) << st.error().Message();
  }

  void Put(const SyncMessage& m, int64_t instance = 7) {
    auto st = store_->Enqueue(ctx_, instance, m);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // The Result holding an optional batch is flattened: nullopt means either nothing is due or the
  // call failed, and a failure is also recorded by the EXPECT.
  std::optional<MessageSyncBatch> Next(int limit = 100, int64_t instance = 7) {
    auto b = store_->PendingBatch(ctx_, instance, limit);
    EXPECT_TRUE(b) << b.error().Message();
    return b ? *b : std::nullopt;
  }

  // Returns the ids the store reports as acknowledged, or an empty list on error.
  std::vector<std::string> Ack(const MessageSyncBatch& b, const std::vector<std::string>& ids, int64_t instance = 7) {
    auto r = store_->Acknowledge(ctx_, instance, b, ids);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<std::string>{};
  }

  // Takes the next batch and has the CRM accept all of it.
  void AckAll() {
    auto b = Next();
    ASSERT_TRUE(b);
    std::vector<std::string> ids;
    for (const auto& m : b->Messages) ids.push_back(m.ID);
    Ack(*b, ids);
  }

  MessageSyncCounts Counts(int64_t instance = 7) {
    auto c = store_->Counts(ctx_, instance);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : MessageSyncCounts{};
  }

  // Reads the outbox directly by instance, chat and id, bypassing the store, so a test can check
  // raw columns. Returns nullopt when no row exists.
  std::optional<OutboxRow> Row(const std::string& id, const std::string& chat = kChat, int64_t instance = 7) {
    std::optional<OutboxRow> out;
    auto st = db_->Query(
        "SELECT state, sync_kind, payload_json, created_at, updated_at, acknowledged_at, message_timestamp "
        "FROM crm_message_sync_outbox WHERE instance_id = ? AND chat_jid = ? AND message_id = ?",
        {instance, chat, id}, [&](const base::sqlite::Row& r) {
          // The fields follow the SELECT order; only message_timestamp is read as an integer.
          out = OutboxRow{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Int(6)};
        });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  // Ids of the next batch, empty when nothing is due.
  std::vector<std::string> NextIds() {
    auto b = Next();
    return b ? Ids(*b) : std::vector<std::string>{};
  }

  static std::vector<std::string> Ids(const MessageSyncBatch& b) {
    std::vector<std::string> ids;
    for (const auto& m : b.Messages) ids.push_back(m.ID);
    return ids;
  }

  base::Context ctx_ = base::Context::Background();
  // dir_ is declared before db_, so db_ is destroyed first and the database closes before the
  // folder goes.
  testutil::TempDir dir_;
  std::unique_ptr<base::sqlite::Db> db_;
  std::unique_ptr<SQLiteMessageSyncStore> store_;
  // A fixed start time, so every stored time can be predicted from the steps a test takes.
  base::SysTime now_ = base::FromUnixSeconds(1'800'000'000);
};

}  // namespace vyn::crm::testing
