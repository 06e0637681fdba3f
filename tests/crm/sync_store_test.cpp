// The message-sync outbox over a real contacts.db: eligibility, the upsert, batches and their ids,
// acknowledgement of exactly what was sent, media links that survive, refusals deferred; then
// drained through the relay over a fake transport.
#include "crm/sync_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "base/crypto.hpp"
#include "crm/relay.hpp"
#include "fakes.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::crm {
namespace {

using base::Json;
using testing::Observed;
using testing::FakeTransport;
using testing::FakeQueue;

constexpr const char* kChat = "5511988887777@s.whatsapp.net";
constexpr const char* kOtherChat = "5511977776666@s.whatsapp.net";

SyncMessage Msg(std::string id, int64_t ts, std::string kind = "live", std::string chat = kChat) {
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

SyncMessage Image(std::string id, int64_t ts) {
  SyncMessage m = Msg(std::move(id), ts);
  m.Type = "image";
  m.MediaMime = "image/jpeg";
  m.Content = "";
  return m;
}

// The same image after its upload.
SyncMessage Uploaded(SyncMessage m, std::string url = "/api/media/proxy/abc") {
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
    o.Now = [this] { return now_; };
    store_ = std::make_unique<SQLiteMessageSyncStore>(db_.get(), o);
    auto st = store_->Init(ctx_);
    ASSERT_TRUE(st) << st.error().Message();
  }

  void Put(const SyncMessage& m, int64_t instance = 7) {
    auto st = store_->Enqueue(ctx_, instance, m);
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::optional<MessageSyncBatch> Next(int limit = 100, int64_t instance = 7) {
    auto b = store_->PendingBatch(ctx_, instance, limit);
    EXPECT_TRUE(b) << b.error().Message();
    return b ? *b : std::nullopt;
  }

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

  std::optional<OutboxRow> Row(const std::string& id, const std::string& chat = kChat, int64_t instance = 7) {
    std::optional<OutboxRow> out;
    auto st = db_->Query(
        "SELECT state, sync_kind, payload_json, created_at, updated_at, acknowledged_at, message_timestamp "
        "FROM crm_message_sync_outbox WHERE instance_id = ? AND chat_jid = ? AND message_id = ?",
        {instance, chat, id}, [&](const base::sqlite::Row& r) {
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
  testutil::TempDir dir_;
  std::unique_ptr<base::sqlite::Db> db_;
  std::unique_ptr<SQLiteMessageSyncStore> store_;
  base::SysTime now_ = base::FromUnixSeconds(1'800'000'000);
};

TEST_F(SyncStoreTest, OnlyEligibleMessagesAreStored) {
  struct Case {
    const char* name;
    std::function<void(SyncMessage&)> change;
    bool stored;
  };
  const Case cases[] = {
      {"plain text", [](SyncMessage&) {}, true},
      {"hidden-identity chat", [](SyncMessage& m) { m.ChatJID = "123456789@lid"; }, true},
      {"group chat", [](SyncMessage& m) { m.ChatJID = "120363000000@g.us"; }, false},
      {"status broadcast", [](SyncMessage& m) { m.ChatJID = "status@broadcast"; }, false},
      {"group ending hidden by suffix", [](SyncMessage& m) { m.ChatJID = "1@g.us@lid.x"; }, false},
      {"empty id", [](SyncMessage& m) { m.ID = ""; }, false},
      {"timestamp 0", [](SyncMessage& m) { m.Timestamp = 0; }, false},
      {"negative timestamp", [](SyncMessage& m) { m.Timestamp = -5; }, false},
      {"system", [](SyncMessage& m) { m.Type = "system"; }, false},
      {"reaction", [](SyncMessage& m) { m.Type = "reaction"; }, false},
      {"unknown type", [](SyncMessage& m) { m.Type = "revoked"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncMessage m = Msg("e", 10);
    c.change(m);
    EXPECT_EQ(EligibleSyncMessage(m), c.stored);
  }
  for (const char* type : {"text", "poll", "audio", "image", "video", "contact", "sticker", "document", "location"}) {
    SyncMessage m = Msg(std::string("t-") + type, 10);
    m.Type = type;
    Put(m);
    EXPECT_TRUE(Row(m.ID)) << type;
  }
  Put(Msg("g", 10, "live", "120363000000@g.us"));
  Put(Msg("z", 0));
  Put(Msg("x", 10), 0);   // no CRM instance
  Put(Msg("y", 10), -1);
  EXPECT_EQ(Counts(), (MessageSyncCounts{9, 0}));
  EXPECT_FALSE(Row("x", kChat, 0));
  EXPECT_FALSE(Row("y", kChat, -1));
}

TEST_F(SyncStoreTest, UpsertMergesKindAndTakesTheNewerPendingVersion) {
  struct Case {
    const char* first;
    const char* second;
    const char* kind;
  };
  const Case cases[] = {
      {"live", "historical", "live"},
      {"historical", "live", "live"},
      {"historical", "historical", "historical"},
      {"weird", "", "historical"},  // anything but "live" is historical
      {"live", "live", "live"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + "+" + c.second);
    const std::string id = "u" + std::to_string(n++);
    SyncMessage a = Msg(id, 10, c.first);
    SyncMessage b = Msg(id, 11, c.second);
    b.Content = "editado";
    b.DeliveryStatus = "read";
    Put(a);
    auto before = Row(id);
    now_ += std::chrono::seconds(1);
    Put(b);
    auto row = Row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, c.kind);
    EXPECT_EQ(row->timestamp, 11);
    EXPECT_EQ(row->created, before->created);
    EXPECT_NE(row->updated, before->updated);
    auto j = Json::parse(row->payload);
    EXPECT_EQ(j["content"], "editado");
    EXPECT_EQ(j["deliveryStatus"], "read");
    EXPECT_EQ(j["syncKind"], c.kind);
  }
  EXPECT_EQ(Counts().Pending, int64_t(std::size(cases)));
}

TEST_F(SyncStoreTest, BackfillForcesHistoricalAndStopsAtTheFirstError) {
  std::vector<SyncMessage> ms{Msg("a", 1, "live"), Msg("b", 2, "live")};
  ASSERT_TRUE(store_->EnqueueBackfill(ctx_, 7, ms));
  EXPECT_EQ(Row("a")->kind, "historical");
  EXPECT_EQ(Row("b")->kind, "historical");

  // A payload that cannot be encoded (invalid UTF-8) fails; the one before stays queued.
  std::vector<SyncMessage> bad{Msg("c", 3), Msg("d", 4), Msg("e", 5)};
  bad[1].Content = std::string("\xff\xfe", 2);
  auto st = store_->EnqueueBackfill(ctx_, 7, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("encode CRM sync message: ")) << st.error().Message();
  EXPECT_TRUE(Row("c"));
  EXPECT_FALSE(Row("d"));
  EXPECT_FALSE(Row("e"));

  // A long history, with an ineligible message inside and a failure far into it.
  std::vector<SyncMessage> history;
  for (int i = 0; i < 700; ++i) history.push_back(Msg("h" + std::to_string(i), 100 + i, "live"));
  history[10].ChatJID = "120363000000@g.us";
  history[600].Content = std::string("\xc3", 1);
  ASSERT_FALSE(store_->EnqueueBackfill(ctx_, 7, history));
  EXPECT_EQ(Counts().Pending, 2 + 1 + 599);  // a, b, c and h0..h599 but h10
  EXPECT_EQ(Row("h599")->kind, "historical");
  EXPECT_FALSE(Row("h10", "120363000000@g.us"));
  EXPECT_FALSE(Row("h600"));
  EXPECT_FALSE(Row("h601"));
}

TEST_F(SyncStoreTest, BatchesFollowTimestampThenIdWithAStableBatchId) {
  std::vector<SyncMessage> ms;
  for (int i = 0; i < 250; ++i) ms.push_back(Msg("m" + std::to_string(1000 + i), 1000 + i / 2));  // pairs share a second
  std::reverse(ms.begin(), ms.end());
  ASSERT_TRUE(store_->EnqueueBackfill(ctx_, 7, ms));
  Put(Msg("other-instance", 1), 8);

  auto first = Next();
  ASSERT_TRUE(first);
  auto again = Next();
  EXPECT_EQ(again->BatchID, first->BatchID);  // same pending set, same id
  EXPECT_EQ(first->InstanceID, "7");

  std::string expected = "7";
  for (const auto& m : first->Messages) expected += std::string(1, '\0') + m.ChatJID + std::string(1, '\0') + m.ID;
  EXPECT_EQ(first->BatchID, base::Sha256Hex(expected));
  EXPECT_EQ(first->BatchID.size(), 64u);

  std::vector<size_t> sizes;
  std::vector<std::string> order;
  std::set<std::string> batchIds;
  while (auto b = Next()) {
    sizes.push_back(b->Messages.size());
    batchIds.insert(b->BatchID);
    for (const auto& m : b->Messages) order.push_back(m.ID);
    Ack(*b, Ids(*b));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(batchIds.size(), 3u);
  ASSERT_EQ(order.size(), 250u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));  // ids grow with time here
  EXPECT_EQ(Counts(), (MessageSyncCounts{0, 250}));
  EXPECT_EQ(Counts(8), (MessageSyncCounts{1, 0}));
}

TEST_F(SyncStoreTest, LimitsOutsideOneToHundredMeanHundred) {
  std::vector<SyncMessage> ms;
  for (int i = 0; i < 120; ++i) ms.push_back(Msg("l" + std::to_string(i), 10 + i));
  ASSERT_TRUE(store_->EnqueueBackfill(ctx_, 7, ms));
  const std::pair<int, size_t> cases[] = {{1, 1}, {5, 5}, {100, 100}, {0, 100}, {-3, 100}, {101, 100}, {1000, 100}};
  for (auto [limit, size] : cases) {
    auto b = Next(limit);
    ASSERT_TRUE(b) << limit;
    EXPECT_EQ(b->Messages.size(), size) << limit;
  }
  for (int64_t instance : {0, -7}) {
    auto b = store_->PendingBatch(ctx_, instance, 10);
    ASSERT_TRUE(b);
    EXPECT_FALSE(*b);
  }
  EXPECT_FALSE(Next(100, 9));  // nothing pending for that instance
}

TEST_F(SyncStoreTest, BatchMessagesReadBackAsTheyWereWritten) {
  SyncMessage m = Uploaded(Image("img", 50));
  m.PTT = true;
  m.Caption = "legenda";
  m.ReplyTo = "q1";
  m.FromMe = true;
  Put(m);
  auto b = Next();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Messages.size(), 1u);
  EXPECT_EQ(b->Messages[0], m);
  // On the wire: the always-present keys even when empty, the media keys only when set.
  Json wire = Json(*b)["messages"][0];
  SyncMessage plain = Msg("p", 51);
  Put(plain);
  Json plainWire = Json(Next().value().Messages.back());
  EXPECT_EQ(plainWire["mediaMime"], "");
  EXPECT_EQ(plainWire["caption"], "");
  EXPECT_EQ(plainWire["replyTo"], "");
  for (const char* key : {"mediaUrl", "mediaFileName", "mediaSize", "mediaSha256", "mediaTransferStatus", "ptt"}) {
    EXPECT_FALSE(plainWire.contains(key)) << key;
    EXPECT_TRUE(wire.contains(key)) << key;
  }
}

TEST_F(SyncStoreTest, ARowThatDoesNotDecodeFailsTheBatch) {
  Put(Msg("a", 1));
  ASSERT_TRUE(db_->Exec("UPDATE crm_message_sync_outbox SET payload_json = '{not json'"));
  auto b = store_->PendingBatch(ctx_, 7, 100);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Message().starts_with("decode CRM sync message: ")) << b.error().Message();
}

TEST_F(SyncStoreTest, AcknowledgedRowsKeepKeyAndTimesWithAnEmptyPayload) {
  Put(Msg("a", 1));
  Put(Msg("b", 2));
  auto created = Row("a")->created;
  now_ += std::chrono::seconds(5);
  auto b = Next();
  EXPECT_EQ(Ack(*b, {"a", "not-in-batch"}), (std::vector<std::string>{"a"}));
  auto row = Row("a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "acknowledged");
  EXPECT_EQ(row->payload, "");
  EXPECT_EQ(row->created, created);
  EXPECT_EQ(row->acknowledged, base::FormatRFC3339Nano(now_));
  EXPECT_EQ(row->updated, row->acknowledged);
  EXPECT_EQ(Counts(), (MessageSyncCounts{1, 1}));

  // Enqueued again unchanged, live or historical: nothing moves, nothing is sent again.
  now_ += std::chrono::seconds(5);
  Put(Msg("a", 1, "historical"));
  ASSERT_TRUE(store_->EnqueueBackfill(ctx_, 7, {Msg("a", 1)}));
  auto after = Row("a");
  EXPECT_EQ(after->state, "acknowledged");
  EXPECT_EQ(after->updated, row->updated);
  // "b" was in the batch but not accepted: it waits out its deferral.
  EXPECT_TRUE(NextIds().empty());
  now_ += std::chrono::seconds(25);  // 30 s after the refusal
  ASSERT_EQ(NextIds(), (std::vector<std::string>{"b"}));

  // Nothing for an empty batch or a non-positive instance.
  EXPECT_TRUE(Ack(MessageSyncBatch{}, {"b"}).empty());
  EXPECT_TRUE(Ack(Next().value(), {"b"}, 0).empty());
  EXPECT_EQ(Row("b")->state, "pending");
}

// A media update written after the CRM took the plain message reaches the CRM.
TEST_F(SyncStoreTest, MediaUpdateAfterAcknowledgementOpensTheRowAgain) {
  Put(Image("img", 10));
  AckAll();
  ASSERT_EQ(Row("img")->state, "acknowledged");

  Put(Uploaded(Image("img", 10)));
  EXPECT_EQ(Row("img")->state, "pending");
  auto b = Next();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Messages.size(), 1u);
  EXPECT_EQ(b->Messages[0].MediaURL, "/api/media/proxy/abc");
  EXPECT_EQ(b->Messages[0].MediaTransferStatus, "uploaded");
  Ack(*b, {"img"});
  EXPECT_EQ(Counts(), (MessageSyncCounts{0, 1}));

  // The same update published again (after a restart) stays acknowledged.
  Put(Uploaded(Image("img", 10)));
  EXPECT_EQ(Row("img")->state, "acknowledged");
  // So does a plain copy from a backfill: it would only erase the link.
  ASSERT_TRUE(store_->EnqueueBackfill(ctx_, 7, {Image("img", 10)}));
  EXPECT_EQ(Row("img")->state, "acknowledged");
  // A real change does not.
  SyncMessage read = Image("img", 10);
  read.DeliveryStatus = "read";
  Put(read);
  auto again = Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Messages[0].DeliveryStatus, "read");
  EXPECT_EQ(again->Messages[0].MediaURL, "/api/media/proxy/abc");
}

// The CRM accepts the version it was sent; a newer one written meanwhile is still owed.
TEST_F(SyncStoreTest, AcknowledgementCoversOnlyTheVersionThatWasSent) {
  Put(Image("img", 10));
  Put(Msg("txt", 11));
  auto inFlight = Next();
  ASSERT_TRUE(inFlight);
  Put(Uploaded(Image("img", 10)));  // while the batch is out

  EXPECT_EQ(Ack(*inFlight, {"img", "txt"}), (std::vector<std::string>{"txt"}));
  EXPECT_EQ(Row("img")->state, "pending");
  auto next = Next();
  ASSERT_TRUE(next);
  ASSERT_EQ(Ids(*next), (std::vector<std::string>{"img"}));
  EXPECT_EQ(next->Messages[0].MediaURL, "/api/media/proxy/abc");
  EXPECT_EQ(Ack(*next, {"img"}), (std::vector<std::string>{"img"}));
  EXPECT_EQ(Counts(), (MessageSyncCounts{0, 2}));

  // A kind-only change (a historical copy of a live message) is the same version.
  Put(Msg("k", 20, "historical"));
  auto k = Next();
  Put(Msg("k", 20, "live"));
  EXPECT_EQ(Ack(*k, {"k"}), (std::vector<std::string>{"k"}));
}

// A backfill's plain copy never wipes media fields queued by the pipeline.
TEST_F(SyncStoreTest, EmptyMediaFieldsNeverReplaceQueuedOnes) {
  Put(Uploaded(Image("img", 10)));
  SyncMessage plain = Image("img", 10);
  plain.MediaMime = "";
  plain.DeliveryStatus = "read";
  ASSERT_TRUE(store_->EnqueueBackfill(ctx_, 7, {plain}));
  auto b = Next();
  ASSERT_TRUE(b);
  const auto& m = b->Messages[0];
  EXPECT_EQ(m.DeliveryStatus, "read");  // the rest is taken from the newer copy
  EXPECT_EQ(m.MediaMime, "image/jpeg");
  EXPECT_EQ(m.MediaURL, "/api/media/proxy/abc");
  EXPECT_EQ(m.MediaFileName, "img.jpg");
  EXPECT_EQ(m.MediaSize, 1234);
  EXPECT_EQ(m.MediaSHA256, std::string(64, 'a'));
  EXPECT_EQ(m.MediaTransferStatus, "uploaded");
  EXPECT_EQ(m.PTT, std::optional<bool>(false));
  EXPECT_EQ(m.SyncKind, "live");

  // Non-empty values do replace: a later failure status or a new link.
  SyncMessage moved = Uploaded(Image("img", 10), "/api/media/proxy/new");
  Put(moved);
  EXPECT_EQ(Next().value().Messages[0].MediaURL, "/api/media/proxy/new");
}

// Acknowledgement matches the (chat, id) pairs of the batch, not an id in any chat.
TEST_F(SyncStoreTest, AcknowledgementMatchesTheChatOfEachSentMessage) {
  Put(Msg("same", 10, "live", kChat));
  auto b = Next();
  Put(Msg("same", 11, "live", kOtherChat));  // another chat, after the batch left
  EXPECT_EQ(Ack(*b, {"same"}), (std::vector<std::string>{"same"}));
  EXPECT_EQ(Row("same", kChat)->state, "acknowledged");
  EXPECT_EQ(Row("same", kOtherChat)->state, "pending");
  EXPECT_EQ(Counts(), (MessageSyncCounts{1, 1}));
  // Nor in another instance.
  Put(Msg("x", 10), 8);
  Put(Msg("x", 10), 7);
  auto b7 = Next();
  Ack(*b7, Ids(*b7));
  EXPECT_EQ(Row("x", kChat, 8)->state, "pending");
}

// Rows the CRM refuses step aside for a growing while; a change brings them back at once.
TEST_F(SyncStoreTest, RefusedRowsAreDeferredAndDoNotBlockTheRest) {
  for (int i = 0; i < 100; ++i) Put(Msg("old" + std::to_string(100 + i), 10 + i));
  auto head = Next();
  ASSERT_EQ(head->Messages.size(), 100u);
  EXPECT_TRUE(Ack(*head, {}).empty());  // the CRM accepted nothing
  Put(Msg("new", 500));
  auto fresh = Next();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Ids(*fresh), (std::vector<std::string>{"new"}));
  EXPECT_EQ(Counts().Pending, 101);  // refused rows are still owed
  Ack(*fresh, {"new"});

  // Deferral doubles per refusal: 30 s, then 60 s.
  struct Step {
    std::chrono::seconds advance;
    bool back;
  };
  auto refuseOne = [&](const std::string& id) {
    auto b = Next();
    ASSERT_TRUE(b);
    ASSERT_EQ(Ids(*b).front(), id);
    std::vector<std::string> others;
    for (const auto& m : b->Messages)
      if (m.ID != id) others.push_back(m.ID);
    Ack(*b, others);
  };
  now_ += std::chrono::seconds(30);
  refuseOne("old100");  // second refusal; the others of the batch are accepted
  const Step steps[] = {{std::chrono::seconds(59), false}, {std::chrono::seconds(1), true}};
  for (const auto& s : steps) {
    now_ += s.advance;
    auto b = Next();
    EXPECT_EQ(b.has_value(), s.back) << s.advance.count();
  }
  refuseOne("old100");  // third: 120 s
  now_ += std::chrono::seconds(119);
  EXPECT_FALSE(Next());
  // The same payload published again does not bring it back; a changed one does.
  Put(Msg("old100", 10));
  EXPECT_FALSE(Next());
  SyncMessage changed = Msg("old100", 10);
  changed.Content = "corrigido";
  Put(changed);
  auto b = Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Messages[0].Content, "corrigido");
  EXPECT_EQ(Ack(*b, {"old100"}), (std::vector<std::string>{"old100"}));
  EXPECT_EQ(Counts(), (MessageSyncCounts{0, 101}));
}

TEST_F(SyncStoreTest, DeferralIsCappedAndRefusalOfAnOlderVersionDefersNothing) {
  Put(Msg("r", 10));
  for (int i = 0; i < 20; ++i) {
    auto b = Next();
    ASSERT_TRUE(b) << i;
    Ack(*b, {});
    now_ += std::chrono::hours(1);  // the cap
  }
  // A refused version that was replaced meanwhile leaves the new one eligible.
  auto b = Next();
  ASSERT_TRUE(b);
  SyncMessage changed = Msg("r", 10);
  changed.Content = "novo";
  Put(changed);
  Ack(*b, {});
  auto again = Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Messages[0].Content, "novo");
}

TEST_F(SyncStoreTest, FailuresNameTheOperation) {
  SyncMessage m = Msg("a", 1);
  Put(m);
  auto batch = Next();
  ASSERT_TRUE(db_->Close());
  struct Case {
    const char* prefix;
    std::function<std::optional<base::Error>()> run;
  };
  auto errOf = [](auto r) -> std::optional<base::Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Case cases[] = {
      {"initialize CRM message sync: ", [&] { return errOf(store_->Init(ctx_)); }},
      {"enqueue CRM sync message: ", [&] { return errOf(store_->Enqueue(ctx_, 7, Msg("b", 2))); }},
      {"load CRM sync batch: ", [&] { return errOf(store_->PendingBatch(ctx_, 7, 10)); }},
      {"acknowledge CRM sync message: ", [&] { return errOf(store_->Acknowledge(ctx_, 7, *batch, {"a"})); }},
  };
  for (const auto& c : cases) {
    auto err = c.run();
    ASSERT_TRUE(err) << c.prefix;
    EXPECT_TRUE(err->Message().starts_with(c.prefix)) << err->Message();
  }
  auto [cancelled, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(store_->Enqueue(cancelled, 7, m));
}

TEST_F(SyncStoreTest, TheBatchQueryUsesThePendingIndex) {
  std::string plan;
  ASSERT_TRUE(db_->Query("EXPLAIN QUERY PLAN SELECT payload_json FROM crm_message_sync_outbox WHERE instance_id = ? AND "
                         "state = 'pending' AND next_attempt_at <= ? ORDER BY message_timestamp ASC, message_id ASC LIMIT ?",
                         {7, 0, 100}, [&](const base::sqlite::Row& r) { plan += r.Text(3) + "\n"; }));
  EXPECT_NE(plan.find("idx_crm_message_sync_pending"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// Drained through the relay over a fake transport: a CRM that refuses one message, or a whole
// batch, does not stop the others; only what was really acknowledged is reported.
class SyncDrainTest : public SyncStoreTest {
 protected:
  void SetUp() override {
    SyncStoreTest::SetUp();
    store_.reset();
    MessageSyncStoreOptions o;  // the real clock: deferred rows stay out for the whole test
    shared_ = std::make_shared<SQLiteMessageSyncStore>(db_.get(), o);
    transport_ = std::make_shared<FakeTransport>();
    RelayOptions ro;
    ro.PullInterval = std::chrono::hours(1);
    ro.MessageSyncStore = shared_;
    seen_.Hook(ro);
    relay_ = std::make_unique<Relay>(std::make_shared<FakeQueue>(), transport_, ro);
  }
  void TearDown() override { relay_.reset(); }

  bool Reported(const std::string& id) {
    for (const auto& a : seen_.acknowledged)
      if (std::find(a.second.begin(), a.second.end(), id) != a.second.end()) return true;
    return false;
  }

  std::shared_ptr<SQLiteMessageSyncStore> shared_;
  std::shared_ptr<FakeTransport> transport_;
  Observed seen_;
  std::unique_ptr<Relay> relay_;
};

TEST_F(SyncDrainTest, RefusedMessagesDoNotStopTheDrain) {
  // The CRM refuses whole every batch that holds "bad" (the oldest message), and names an id it was
  // never sent in every answer.
  transport_->answers["vyn:message-sync"] = [](const Json& p) {
    Json ids = Json::array();
    bool poisoned = false;
    for (const auto& m : p["messages"]) poisoned = poisoned || m["id"] == "bad";
    if (!poisoned) {
      for (const auto& m : p["messages"]) ids.push_back(m["id"]);
      ids.push_back("ghost");
    }
    return std::optional<base::Result<Json>>(Json::array({Json{{"ok", true}, {"acceptedMessageIds", ids}}}));
  };
  std::vector<SyncMessage> backlog{Msg("bad", 1)};
  for (int i = 0; i < 150; ++i) backlog.push_back(Msg("m" + std::to_string(1000 + i), 100 + i));
  ASSERT_TRUE(relay_->Start(base::Context::Background(), testing::TestEnrollment(), "tok"));
  transport_->Handlers().OnConnected();
  ASSERT_TRUE(relay_->EnqueueSyncBackfill(base::Context::Background(), 7, backlog));
  // The batches holding "bad" are refused and deferred; newer messages still go out.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(relay_->EnqueueSyncMessage(base::Context::Background(), 7, Msg("late" + std::to_string(i), 900 + i)));
  ASSERT_TRUE(seen_.Wait([&] { return Reported("late2"); }));
  relay_.reset();  // joins the drains
  EXPECT_FALSE(Reported("ghost"));
  EXPECT_FALSE(Reported("bad"));
  auto c = shared_->Counts(ctx_, 7);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Pending + c->Acknowledged, 154);
  EXPECT_GE(c->Acknowledged, 3);
  EXPECT_EQ(Row("bad")->state, "pending");
  for (const auto& e : transport_->Emits("vyn:message-sync")) EXPECT_LE(e.payload["messages"].size(), 100u);
}

// Versions written while batches are in flight: the CRM ends up with the last one, whatever the
// interleaving, and nothing stays pending.
TEST_F(SyncDrainTest, TheLastVersionWrittenDuringDrainsReachesTheCRM) {
  std::mutex mu;
  std::string lastSeen;
  transport_->answers["vyn:message-sync"] = [&](const Json& p) {
    Json ids = Json::array();
    for (const auto& m : p["messages"]) {
      ids.push_back(m["id"]);
      std::lock_guard lk(mu);
      if (m["id"] == "x") lastSeen = m["content"].get<std::string>();
    }
    return std::optional<base::Result<Json>>(Json::array({Json{{"ok", true}, {"acceptedMessageIds", ids}}}));
  };
  ASSERT_TRUE(relay_->Start(base::Context::Background(), testing::TestEnrollment(), "tok"));
  transport_->Handlers().OnConnected();
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      SyncMessage m = Msg("x", 10);
      m.Content = "v" + std::to_string(i);
      EXPECT_TRUE(relay_->EnqueueSyncMessage(base::Context::Background(), 7, m));
      if (i % 10 == 0) EXPECT_TRUE(relay_->EnqueueSyncMessage(base::Context::Background(), 7, Msg("n" + std::to_string(i), 20 + i)));
    }
  });
  writer.join();
  ASSERT_TRUE(seen_.Wait([&] {
    auto c = shared_->Counts(ctx_, 7);
    std::lock_guard lk(mu);
    return c && c->Pending == 0 && lastSeen == "v199";
  }));
  relay_.reset();
  EXPECT_EQ(Row("x")->state, "acknowledged");
  EXPECT_EQ(shared_->Counts(ctx_, 7).value(), (MessageSyncCounts{0, 21}));
}

}  // namespace
}  // namespace vyn::crm
