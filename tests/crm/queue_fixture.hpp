#pragma once
// A queue over a real contacts.db in a temporary folder, with helpers that build batches and read
// rows back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "crm/confirmation.hpp"
#include "crm/queue.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::crm::testing {

inline std::string TextContent(const std::string& body) { return base::Json{{"kind", "text"}, {"body", body}}.dump(); }

inline OutboundItem Item(const std::string& id, const std::string& delivery, std::string content = TextContent("oi")) {
  OutboundItem it;
  it.ClientMessageID = id;
  it.QueueRowID = 1;
  it.DeliveryID = delivery;
  it.Destination = "+55 (11) 98888-" + std::to_string(1000 + id.size());
  it.RecipientName = "Cliente " + id;
  it.Content = std::move(content);
  return it;
}

inline OutboundBatch Batch(const std::string& delivery, std::vector<OutboundItem> items) {
  return OutboundBatch{delivery, "", 7, 3, std::move(items)};
}

// n items "<prefix>-0" … of one delivery.
inline OutboundBatch Numbered(const std::string& delivery, int n, const std::string& prefix = "m") {
  std::vector<OutboundItem> items;
  for (int i = 0; i < n; ++i) items.push_back(Item(prefix + "-" + std::to_string(i), delivery));
  return Batch(delivery, std::move(items));
}

class QueueFixture : public ::testing::Test {
 public:  // the tables of cases drive the fixture from lambdas
  void SetUp() override { Open(); }

  // A new connection and queue over the same file, as after a restart.
  void Open() {
    queue_.reset();
    db_.reset();
    auto db = base::sqlite::Db::Open(dir_.Join("contacts.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    queue_ = std::make_unique<Queue>(db_.get());
    auto st = queue_->Init(ctx_);
    ASSERT_TRUE(st) << st.error().Message();
  }

  void Ingest(const OutboundBatch& b) {
    auto st = queue_->Ingest(ctx_, b, nullptr);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Confirms the items the two-phase way, without a relay in between.
  void Confirm(const std::string& delivery, const std::vector<std::string>& ids, std::string confirmationId = "") {
    if (confirmationId.empty()) confirmationId = NewConfirmationID();
    auto st = queue_->CreatePendingConfirmation(ctx_, confirmationId, delivery, ids);
    ASSERT_TRUE(st) << st.error().Message();
    st = queue_->PromoteConfirmation(ctx_, confirmationId, delivery, ids);
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::string Status(const std::string& id) {
    auto s = queue_->GetItemStatus(ctx_, id);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : "<error>";
  }

  std::string Text(const std::string& sql, const base::sqlite::Params& params = {}) {
    std::string out = "<none>";
    auto st = db_->Query(sql, params, [&](const base::sqlite::Row& r) { out = r.IsNull(0) ? "<null>" : r.Text(0); });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
  int64_t Int(const std::string& sql, const base::sqlite::Params& params = {}) {
    int64_t n = -1;
    auto st = db_->QueryRow(sql, params, [&](const base::sqlite::Row& r) { n = r.Int(0); });
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }
  void Exec(const std::string& sql, const base::sqlite::Params& params = {}) {
    auto r = db_->Exec(sql, params);
    ASSERT_TRUE(r) << r.error().Message();
  }

  testutil::TempDir dir_;
  base::Context ctx_;
  std::unique_ptr<base::sqlite::Db> db_;
  std::unique_ptr<Queue> queue_;
};

// The queue suites' fixture, here rather than in each file: gtest wants one type for the tests of
// one suite.
class QueueTest : public QueueFixture {};

}  // namespace vyn::crm::testing
