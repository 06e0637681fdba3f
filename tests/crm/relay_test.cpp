// The relay protocol object over a fake transport, queue and message-sync store.
#include "crm/relay.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fakes.hpp"

namespace vyn::crm {
namespace {

using base::Json;
using namespace testing;

// Each test gets a fresh relay over fresh fakes, and the relay itself is built by Make. The fakes
// record what the relay emits, closes and stores, and they let a test play transport callbacks by
// hand.
class RelayTest : public ::testing::Test {
 protected:
  // An hourly pull is far longer than any test runs, so the timed loop stays out of the way. The
  // pull-loop test rebuilds the relay with 20 ms instead.
  void SetUp() override { Make(std::chrono::hours(1)); }

  void Make(std::chrono::nanoseconds pull) {
    // The old relay goes first, so its background work ends before the fixture swaps in new fakes.
    // The revocation test calls Make once per loop pass, and depends on this.
    relay_.reset();
    transport_ = std::make_shared<FakeTransport>();
    queue_ = std::make_shared<FakeQueue>();
    store_ = std::make_shared<FakeSyncStore>();
    RelayOptions o;
    o.PullInterval = pull;
    o.MessageSyncStore = store_;
    // Hook wires the observer's callbacks into the options. It has to run before the Relay is
    // built, because the options are handed over at construction.
    seen_.Hook(o);
    relay_ = std::make_unique<Relay>(queue_, transport_, o);
  }

  // Starts and plays the transport's "connect".
  void Connect() {
    // A fatal assertion inside a void helper only leaves Connect, not the calling test. The test
    // then goes on and fails on its own checks.
    ASSERT_TRUE(relay_->Start(base::Context::Background(), TestEnrollment(), "tok").has_value());
    // Start alone only hands a config to the fake. The subscribe and pull emits happen when this
    // connect callback is played.
    transport_->Handlers().OnConnected();
  }

  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<FakeQueue> queue_;
  std::shared_ptr<FakeSyncStore> store_;
  // Records the events and acknowledgements that the relay reports through the hooked options.
  Observed seen_;
  // Declared last, so it is destroyed first. That way the relay stops before seen_ and the fakes
  // it calls into are torn down.
  std::unique_ptr<Relay> relay_;
};

// The config fields come from TestEnrollment and the token passed to Start. Each connect,
// including a reconnection, must emit subscribe and then pull, both without an ack.
TEST_F(RelayTest, StartConnectsWithTheConfigAndEveryConnectSubscribes) {
  Connect();
  ASSERT_EQ(transport_->configs.size(), 1u);
  const auto& c = transport_->configs[0];
  EXPECT_EQ(c.Origin, "https://crm.test");
  EXPECT_EQ(c.Namespace, "/desktop-relay");
  EXPECT_EQ(c.Token, "tok");
  EXPECT_EQ(c.Client, "vyn-desktop");
  EXPECT_EQ(c.ProtocolVersion, 2);
  EXPECT_EQ(c.AppVersion, "1.0.0");
  EXPECT_EQ(c.InstanceID, 7);
  EXPECT_EQ(c.TenantID, 3);
  EXPECT_TRUE(seen_.Saw(kCrmConnected));
  // An empty event name here selects every emit, whatever its event.
  auto emits = transport_->Emits("");
  ASSERT_GE(emits.size(), 2u);
  EXPECT_EQ(emits[0].event, "vyn:subscribe");
  EXPECT_EQ(emits[1].event, "vyn:pull");
  for (int i = 0; i < 2; ++i) {
    // The instance id goes on the wire as the decimal string "7", while the config holds the
    // number 7.
    EXPECT_EQ(emits[size_t(i)].payload, (Json{{"instanceId", "7"}}));
    EXPECT_FALSE(emits[size_t(i)].ack);
  }
  // A reconnection subscribes again.
  transport_->Handlers().OnDisconnected();
  transport_->Handlers().OnConnected();
  // Two subscribes: one from the first connect and one from the reconnection.
  EXPECT_EQ(transport_->Emits("vyn:subscribe").size(), 2u);
  EXPECT_TRUE(seen_.Saw(kCrmDisconnected));
}

// A second Start replaces the first connection. It ends the first context and closes the transport
// once, while the new context stays live.
TEST_F(RelayTest, StartTwiceKeepsOneConnectionAndAFailedConnectIsUnavailable) {
  Connect();
  Connect();
  ASSERT_EQ(transport_->contexts.size(), 2u);
  EXPECT_TRUE(transport_->contexts[0].Done());
  EXPECT_FALSE(transport_->contexts[1].Done());
  EXPECT_EQ(transport_->closes, 1);

  transport_->connectError = base::Error("connect CRM relay: bad address");
  auto st = relay_->Start(base::Context::Background(), TestEnrollment(), "tok");
  ASSERT_FALSE(st.has_value());
  // The transport's own error text is not passed on; any failed connect is reported as
  // kErrUnavailable.
  EXPECT_EQ(st.error().Message(), kErrUnavailable);
}

TEST_F(RelayTest, BatchesAreIngestedAndAnnounced) {
  Connect();
  auto h = transport_->Handlers();
  // The fields are the delivery id, an empty field, instance 7, tenant 3 and one default item. The
  // 7 and 3 match the enrollment identity checked in the first test.
  OutboundBatch b{"d1", "", 7, 3, {OutboundItem{}}};
  ASSERT_TRUE(h.OnBatch(b).has_value());
  ASSERT_EQ(queue_->batches.size(), 1u);
  ASSERT_EQ(seen_.events.size(), 2u);
  EXPECT_EQ(seen_.events[0].first, "crm:work-available");
  EXPECT_EQ(seen_.events[0].second, (Json{{"deliveryId", "d1"}}));
  EXPECT_EQ(seen_.events[1].first, "crm:queue");
  // The queue numbers are whatever the fake queue reports after the ingest. The relay announces
  // work first and the queue snapshot second.
  EXPECT_EQ(seen_.events[1].second, Json::parse(R"({"waiting":3,"confirmed":1,"sending":0,"sent":2,"failed":0})"));

  // Another instance or tenant is refused before the queue sees it; a failed ingest is returned.
  auto foreign = b;
  // Tenant 4 against the enrollment's tenant 3 is enough to refuse the batch.
  foreign.TenantID = 4;
  auto st = h.OnBatch(foreign);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "relay batch identity mismatch");
  queue_->ingestError = base::Error("persist relay batch: disk full");
  EXPECT_FALSE(h.OnBatch(b).has_value());
  EXPECT_EQ(queue_->batches.size(), 1u);
  // Neither the identity mismatch nor the failed ingest added a batch or an event, so
  // announcements follow only a successful ingest.
  EXPECT_EQ(seen_.events.size(), 2u);

  ASSERT_TRUE(h.OnCancel({"c1"}).has_value());
  EXPECT_EQ(queue_->cancelled, std::vector<std::string>{"c1"});
  // OnError only reports kCrmError; it neither closes the transport nor touches the queue.
  h.OnError();
  EXPECT_TRUE(seen_.Saw(kCrmError));
}

// Both revocation signals must lock the queue once, report kCrmRevoked and close the transport
// once. After that, Resume reports not connected instead of reopening.
TEST_F(RelayTest, RevocationLocksTheQueueAndClosesAndResumeCannotReopen) {
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "auth error" : "state revoked");
    // Rebuilding resets the fakes' counters, so the second pass checks exact counts of 1 again.
    Make(std::chrono::hours(1));
    Connect();
    auto h = transport_->Handlers();
    auth ? h.OnAuthError() : h.OnRevoked();
    EXPECT_EQ(queue_->revocations, 1);
    EXPECT_TRUE(seen_.Saw(kCrmRevoked));
    EXPECT_EQ(transport_->closes, 1);
    auto st = relay_->Resume();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), kErrNotConnected);
  }
}

// Stop ends the connection context. Resume then fails because that context is done, even though
// the fake transport would still send.
TEST_F(RelayTest, ResumeAfterStopFailsWithTheEndedContext) {
  Connect();
  ASSERT_TRUE(relay_->Stop().has_value());
  EXPECT_TRUE(transport_->contexts[0].Done());
  transport_->connected = true;  // even a transport that would still send: the context has ended
  auto st = relay_->Resume();
  ASSERT_FALSE(st.has_value());
  // Is matches the error by kind; the message is printed only when the check fails.
  EXPECT_TRUE(st.error().Is(base::kCanceled)) << st.error().Message();
}

TEST_F(RelayTest, PausedRelaySkipsSubscriptionsAndDrainsUntilResumed) {
  // The fake's answer is an array whose first element is the acknowledgement object, with m1 among
  // the accepted ids.
  transport_->answers["vyn:message-sync"] = [](const Json&) -> std::optional<base::Result<Json>> {
    return Json::array({Json{{"ok", true}, {"acceptedMessageIds", {"m1"}}}});
  };
  Connect();
  // The connection's own drain has looked at the (empty) outbox before the pause.
  ASSERT_TRUE(store_->Wait([&] { return store_->batchCalls >= 1; }));
  // Every emit past this index must come from the Resume.
  size_t before = transport_->Emits("").size();
  ASSERT_TRUE(relay_->Pause().has_value());
  transport_->Handlers().OnConnected();  // a reconnection while paused
  ASSERT_TRUE(relay_->EnqueueSyncMessage(base::Context::Background(), 7, TestMessage("m1", 10)).has_value());
  // Nothing was emitted while paused: not the reconnection's subscribe and pull, and not a drain
  // for m1.
  EXPECT_EQ(transport_->Emits("").size(), before);
  ASSERT_TRUE(relay_->Resume().has_value());
  // What was written while paused goes out on resume, without waiting for the hourly pull.
  ASSERT_TRUE(store_->Wait([&] { return store_->acknowledged == std::vector<std::string>{"m1"}; }));
  std::multiset<std::string> sent;
  auto after = transport_->Emits("");
  // A multiset ignores the order in which concurrent emits landed. It still fails if Resume sends
  // any event twice.
  for (size_t i = before; i < after.size(); ++i) sent.insert(after[i].event);
  EXPECT_EQ(sent, (std::multiset<std::string>{"vyn:subscribe", "vyn:pull", "vyn:message-sync"}));
}

// With a 20 ms interval, the loop must keep emitting pulls and starting drains without any further
// callbacks.
TEST_F(RelayTest, PullLoopPullsAndDrainsOnEveryTick) {
  Make(std::chrono::milliseconds(20));
  Connect();
  ASSERT_TRUE(transport_->Wait([&] {
    int pulls = 0;
    // The bool comparison adds 0 or 1 for each emit.
    for (const auto& e : transport_->emitted) pulls += e.event == "vyn:pull";
    return pulls >= 4;
  }));
  ASSERT_TRUE(store_->Wait([&] { return store_->batchCalls >= 3; }));
  // Resetting here stops the loop while the fixture's fakes are still alive.
  relay_.reset();  // joins the loop
}

// Confirm and Ack read the answer the same way. The first array element must be an object whose ok
// is the boolean true, and extra fields or elements are ignored. A refusal is reported as invalid
// or stale, while no answer at all is reported as unavailable.
TEST_F(RelayTest, ConfirmAndAckNeedAPositiveAnswer) {
  Connect();
  struct Case {
    const char* name;
    FakeTransport::Answer answer;
    const char* error;  // null: success
  };
  auto reply = [](const char* json) -> FakeTransport::Answer {
    // The lambda copies a pointer to a string literal, which stays valid for the whole program.
    return [json](const Json&) { return std::optional<base::Result<Json>>(Json::parse(json)); };
  };
  const Case cases[] = {
      {"ok", reply(R"([{"ok":true}])"), nullptr},
      {"ok with extras", reply(R"([{"ok":true,"x":1},2])"), nullptr},
      {"refused", reply(R"([{"ok":false}])"), "CRM confirmation is invalid or stale"},
      {"ok as text", reply(R"([{"ok":"true"}])"), "CRM confirmation is invalid or stale"},
      {"not an object", reply(R"(["ok"])"), "CRM confirmation is invalid or stale"},
      {"empty", reply("[]"), "CRM enrollment is temporarily unavailable"},
      {"time-out", [](const Json&) { return std::optional<base::Result<Json>>(base::Error("socket.io ack timeout")); },
       "CRM enrollment is temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->answers["vyn:confirm"] = c.answer;
    transport_->answers["vyn:ack"] = c.answer;
    auto st = relay_->Confirm(base::Context::Background(), "cm1", "dc1");
    OutboundItem item;
    item.ClientMessageID = "cm1";
    item.ConfirmationID = "dc1";
    auto ack = relay_->Ack(base::Context::Background(), item, "wamid", nullptr);
    // Both results go through the same checks, so the two calls must map every answer alike.
    for (const auto* r : {&st, &ack}) {
      if (!c.error) {
        EXPECT_TRUE(r->has_value()) << r->error().Message();
      } else {
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().Message(), c.error);
      }
    }
  }
  EXPECT_EQ(transport_->Emits("vyn:confirm").back().payload, (Json{{"clientMessageId", "cm1"}, {"desktopConfirmationId", "dc1"}}));

  // An answer that never comes: the caller's context ends the wait.
  transport_->answers["vyn:confirm"] = [](const Json&) { return std::nullopt; };
  // The fake never answers, so Confirm waits until the 50 ms deadline. Even then it reports
  // kErrUnavailable, not a deadline error.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto st = relay_->Confirm(ctx, "cm1", "dc1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), kErrUnavailable);
  // Not connected: unavailable.
  (void)relay_->Stop();
  // After Stop there is no connection, and Confirm fails before any answer is looked up.
  EXPECT_EQ(relay_->Confirm(base::Context::Background(), "a", "b").error().Message(), kErrUnavailable);
}

// Ack with no send error sends status sent, and adds providerMessageId only when it is non-empty.
// With a send error it sends status failed, a fixed category and the word redacted in place of the
// error text.
TEST_F(RelayTest, AckPayloadsNeverCarryTheSendError) {
  Connect();
  OutboundItem item;
  item.ClientMessageID = "cm1";
  item.ConfirmationID = "dc1";
  base::Error sendErr("send to 5511988887777 failed: secret detail");
  ASSERT_TRUE(relay_->Ack(base::Context::Background(), item, "wamid-1", nullptr).has_value());
  ASSERT_TRUE(relay_->Ack(base::Context::Background(), item, "", nullptr).has_value());
  ASSERT_TRUE(relay_->Ack(base::Context::Background(), item, "wamid-2", &sendErr).has_value());
  auto acks = transport_->Emits("vyn:ack");
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].payload, Json::parse(R"({"clientMessageId":"cm1","desktopConfirmationId":"dc1","status":"sent","providerMessageId":"wamid-1"})"));
  EXPECT_EQ(acks[1].payload, Json::parse(R"({"clientMessageId":"cm1","desktopConfirmationId":"dc1","status":"sent"})"));
  // The third ack passed wamid-2, yet its payload has no providerMessageId: a failed ack drops the
  // provider id too.
  EXPECT_EQ(acks[2].payload, Json::parse(
      R"({"clientMessageId":"cm1","desktopConfirmationId":"dc1","status":"failed","failureCategory":"send_failed","failureDetail":"redacted"})"));
}

// ok true and the not_found error both count as success. name_mismatch becomes a fixed user-facing
// message, and anything else is unavailable, including a non-boolean ok, an empty answer or a
// non-object.
TEST_F(RelayTest, UnenrollMapsTheCrmsAnswers) {
  Connect();
  struct Case {
    const char* answer;  // null: the emit fails
    const char* error;   // null: success
  };
  const Case cases[] = {
      {R"([{"ok":true}])", nullptr},
      {R"([{"ok":false,"error":"not_found"}])", nullptr},
      {R"([{"ok":false,"error":"name_mismatch"}])", "o nome enviado não corresponde ao nome da instância no CRM"},
      {R"([{"ok":false,"error":"boom"}])", "CRM enrollment is temporarily unavailable"},
      {R"([{"ok":"yes"}])", "CRM enrollment is temporarily unavailable"},
      {R"([])", "CRM enrollment is temporarily unavailable"},
      {R"([7])", "CRM enrollment is temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    transport_->answers["vyn:delete-instance"] = [a = c.answer](const Json&) { return std::optional<base::Result<Json>>(Json::parse(a)); };
    auto st = relay_->Unenroll(base::Context::Background(), "Loja Centro");
    if (!c.error) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  // Both values go out as strings: the instance as "7" and the confirm name exactly as passed.
  EXPECT_EQ(transport_->Emits("vyn:delete-instance")[0].payload, (Json{{"instanceId", "7"}, {"confirmName", "Loja Centro"}}));
  transport_->connected = false;
  // A transport that reports itself disconnected makes Unenroll fail as unavailable.
  EXPECT_EQ(relay_->Unenroll(base::Context::Background(), "x").error().Message(), kErrUnavailable);
}

// Init comes first; complete is only called when init granted an upload that is not already
// uploaded. Each failure message starts with "media upload failed: " plus a code, and carries a
// retry flag that this table pins per case.
TEST_F(RelayTest, MediaUploadAnswersBecomeGrantsOrCodedErrors) {
  Connect();
  struct Case {
    const char* name;
    const char* init;      // answer to init (null: the emit fails)
    const char* complete;  // answer to complete
    const char* code;      // null: success
    bool retryable = false;
  };
  const Case cases[] = {
      {"granted", R"([{"ok":true,"uploadId":"u1","putUrl":"https://s3/x","requiredHeaders":{"x-a":"1"}}])",
       R"([{"ok":true,"mediaProxyUrl":"/api/wa-media/vyn-desktop/downloads/u1"}])", nullptr},
      {"already uploaded", R"([{"ok":true,"alreadyUploaded":true,"mediaProxyUrl":"/api/wa-media/vyn-desktop/downloads/u0"}])", nullptr, nullptr},
      {"already uploaded, absolute proxy", R"([{"ok":true,"alreadyUploaded":true,"mediaProxyUrl":"https://x/api/wa-media/vyn-desktop/downloads/u0"}])",
       nullptr, "relay_init_invalid", true},
      {"refused for good", R"([{"ok":false,"error":"media_too_large"}])", nullptr, "relay_init_rejected", false},
      {"refused for now", R"([{"ok":false,"error":"busy"}])", nullptr, "relay_init_rejected", true},
      {"undecodable", R"([{"ok":1}])", nullptr, "relay_unavailable", true},
      {"empty", R"([])", nullptr, "relay_unavailable", true},
      {"complete with a query", R"([{"ok":true,"uploadId":"u1","putUrl":"https://s3/x"}])",
       R"([{"ok":true,"mediaProxyUrl":"/api/wa-media/vyn-desktop/downloads/u1?x=1"}])", "relay_complete_invalid", true},
      {"complete refused", R"([{"ok":true,"uploadId":"u1","putUrl":"https://s3/x"}])", R"([{"ok":false,"error":"forbidden"}])",
       "relay_complete_rejected", false},
  };
  MediaUploadRequest req{"7", "m1", "image", "image/jpeg", 10, std::string(64, 'a'), "a.jpg"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->answers["vyn:media-upload:init"] = [a = c.init](const Json&) { return std::optional<base::Result<Json>>(Json::parse(a)); };
    // Cases without a complete answer never call complete, so a handler left over from an earlier
    // pass is never reached.
    if (c.complete)
      transport_->answers["vyn:media-upload:complete"] = [a = c.complete](const Json&) { return std::optional<base::Result<Json>>(Json::parse(a)); };
    auto grant = relay_->InitMediaUpload(base::Context::Background(), req);
    // The init result is folded into one Status, which a failed complete may then overwrite.
    base::Status outcome = grant ? base::Ok() : base::Status(grant.error());
    if (grant && !grant->AlreadyUploaded) {
      auto done = relay_->CompleteMediaUpload(base::Context::Background(), {"7", grant->UploadID});
      if (!done) outcome = done.error();
      else EXPECT_EQ(done->MediaProxyURL, "/api/wa-media/vyn-desktop/downloads/u1");
    }
    if (!c.code) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().Message();
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    // rfind with a start position of 0 works as a starts-with check on the message.
    EXPECT_EQ(outcome.error().Message().rfind(std::string("media upload failed: ") + c.code, 0), 0u) << outcome.error().Message();
    // The retry flag is read back from the error itself, not from the table.
    EXPECT_EQ(IsRetryableMediaUpload(outcome.error()), c.retryable);
  }
  EXPECT_EQ(transport_->Emits("vyn:media-upload:init")[0].payload,
            Json::parse(R"({"instanceId":"7","messageId":"m1","mediaType":"image","mimeType":"image/jpeg","size":10,"sha256":")" +
                        std::string(64, 'a') + R"(","fileName":"a.jpg"})"));

  // An ended context before or during the request: relay_cancelled; no connection: relay_unavailable.
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is cancelled before the call, which covers the "before" half of the comment above.
  cancel();
  auto e1 = relay_->InitMediaUpload(ended, req);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().FindCategory()->Category(), "relay_cancelled");
  // A cancelled upload counts as retryable.
  EXPECT_TRUE(IsRetryableMediaUpload(e1.error()));
  transport_->connected = false;
  auto e2 = relay_->InitMediaUpload(base::Context::Background(), req);
  EXPECT_EQ(e2.error().FindCategory()->Category(), "relay_unavailable");
}

TEST_F(RelayTest, SyncDrainsInBatchesUntilNothingIsPending) {
  // The CRM accepts all but "m3", which stays pending and ends the second drain.
  transport_->answers["vyn:message-sync"] = [](const Json& p) {
    // Every id except m3 is echoed back as accepted.
    Json ids = Json::array();
    for (const auto& m : p["messages"])
      if (m["id"] != "m3") ids.push_back(m["id"]);
    return std::optional<base::Result<Json>>(Json::array({Json{{"ok", true}, {"acceptedMessageIds", ids}}}));
  };
  Connect();
  std::vector<SyncMessage> backlog;
  // The ids are b0 to b249, with timestamps 100 to 349.
  for (int i = 0; i < 250; ++i) backlog.push_back(TestMessage("b" + std::to_string(i), 100 + i));
  ASSERT_TRUE(relay_->EnqueueSyncBackfill(base::Context::Background(), 7, backlog).has_value());
  ASSERT_TRUE(seen_.Wait([&] {
    size_t n = 0;
    for (const auto& a : seen_.acknowledged) n += a.second.size();
    // Acknowledgements arrive as pairs of an instance and its accepted ids, so the ids are summed
    // across all callbacks.
    return n == 250;
  }));
  // A drain the connection started may run while the backlog is still being stored, so only the
  // bound on a batch is certain, not where the batches split.
  auto syncs = transport_->Emits("vyn:message-sync");
  // With at most 100 messages per batch, 250 messages need at least ceil(250/100) = 3 syncs.
  ASSERT_GE(syncs.size(), 3u);
  size_t sent = 0;
  for (const auto& s : syncs) {
    EXPECT_LE(s.payload["messages"].size(), 100u);
    EXPECT_EQ(s.payload["instanceId"], "7");
    sent += s.payload["messages"].size();
  }
  // At least, not exactly: overlapping drains may send some messages more than once.
  EXPECT_GE(sent, 250u);
  EXPECT_EQ(seen_.acknowledged[0].first, 7);

  // A message for another CRM instance is stored but not drained over this connection.
  ASSERT_TRUE(relay_->EnqueueSyncMessage(base::Context::Background(), 8, TestMessage("other", 1)).has_value());
  ASSERT_TRUE(relay_->EnqueueSyncMessage(base::Context::Background(), 7, TestMessage("m3", 500)).has_value());
  ASSERT_TRUE(relay_->EnqueueSyncMessage(base::Context::Background(), 7, TestMessage("m4", 501)).has_value());
  // m3 is refused and stays pending. The wait ends once m4, stored after it, has been accepted
  // anyway.
  ASSERT_TRUE(seen_.Wait([&] {
    for (const auto& a : seen_.acknowledged)
      if (std::find(a.second.begin(), a.second.end(), "m4") != a.second.end()) return true;
    return false;
  }));
  relay_.reset();  // joins the drains
  EXPECT_EQ(store_->pending[7].size(), 1u);  // m3
  // The instance 8 message stays stored and untouched.
  EXPECT_EQ(store_->pending[8].size(), 1u);
  for (const auto& e : transport_->Emits("vyn:message-sync"))
    for (const auto& m : e.payload["messages"]) EXPECT_NE(m["id"], "other");
}

// Without a MessageSyncStore in the options, enqueuing fails with kErrSyncNotInitialized, even on
// a relay that was never started.
TEST_F(RelayTest, SyncNeedsAStore) {
  RelayOptions o;
  Relay bare(queue_, transport_, o);
  auto st = bare.EnqueueSyncMessage(base::Context::Background(), 7, TestMessage("m", 1));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), kErrSyncNotInitialized);
}

}  // namespace
}  // namespace vyn::crm
