// The relay end to end: NewRelay over our Socket.IO client against the socket.io peer playing the
// CRM's relay namespace (tests/peers/relay_peer.js), over TLS with a throwaway CA.
#include "crm/relay.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "peer.hpp"

namespace vyn::crm {
namespace {

using base::Json;
using testutil::Eventually;
using testutil::Peer;
using testutil::PeerOptions;
using namespace testing;

// Each test builds a relay wired to a fake queue, a fake sync store and an Observed recorder. It
// then checks what those collected while the relay talks to a live peer.
class RelayPeerTest : public testutil::PeerTest {
 protected:
  // Only the test CA is trusted, not the system store. The short backoff values and 3-second ack
  // timeout keep the reconnect and no-answer cases quick.
  std::unique_ptr<Relay> MakeRelay() {
    RelayOptions o;
    o.MessageSyncStore = store_;
    // Hooks the relay's callbacks so that the statuses and events it reports are recorded in
    // seen_.
    seen_.Hook(o);
    SocketIOTransportOptions t;
    t.useSystemTrustStore = false;
    t.caFile = certs_->caCert;
    t.backoff = socketio::BackoffPolicy{std::chrono::milliseconds(100), std::chrono::milliseconds(1000), 0.5};
    t.ackTimeout = std::chrono::milliseconds(3000);  // the "never answers" case waits this long
    return NewRelay(queue_, o, t);
  }

  // Called inside seen_.Wait, which holds seen_.mu.
  int Count(std::string_view status) { return int(std::count(seen_.statuses.begin(), seen_.statuses.end(), status)); }

  // Shared with the relay, so the test can read the batches, cancellations and revocations the
  // relay hands to the queue.
  std::shared_ptr<FakeQueue> queue_ = std::make_shared<FakeQueue>();
  std::shared_ptr<FakeSyncStore> store_ = std::make_shared<FakeSyncStore>();
  Observed seen_;
};

// Builds one outbound item as the peer sends it, for instance "7". campaign defaults to null;
// items that share a campaign id are expected to merge into one batch.
Json WireItem(const std::string& cmid, const std::string& delivery, Json campaign = nullptr) {
  return Json{{"deliveryId", delivery},
              {"queueRowId", 41},
              {"clientMessageId", cmid},
              {"instanceId", "7"},
              {"campaign", campaign},
              {"recipient", {{"name", "Ana"}, {"address", "5511988887777"}}},
              {"renderedContent", {{"kind", "text"}, {"body", "Olá"}}},
              {"cancellationState", "active"}};
}

TEST_F(RelayPeerTest, TheWholeProtocolAgainstTheSocketIoServer) {
  Peer peer(LocalhostPeer());
  ASSERT_TRUE(peer.Started());
  auto relay = MakeRelay();
  // Stderr is printed if the connected status never appears, so a peer-side failure shows in the
  // test output.
  ASSERT_TRUE(relay->Start(base::Context::Background(), TestEnrollment(peer.Url()), "good-token").has_value());
  ASSERT_TRUE(seen_.Wait([&] { return seen_.Saw(kCrmConnected); })) << peer.Stderr();

  // Join: the auth keys, then subscribe and pull with the instance id as text.
  ASSERT_TRUE(Eventually([&] { return peer.Received("vyn:pull").size() >= 1; }));
  auto st = peer.State();
  // The first auth payload must carry the token, the client name, protocol version 2 and the app
  // version.
  EXPECT_EQ(st["auths"][0], Json::parse(R"({"token":"good-token","client":"vyn-desktop","protocolVersion":2,"appVersion":"1.0.0"})"));
  EXPECT_EQ(peer.Received("vyn:subscribe").at(0), Json::parse(R"([{"instanceId":"7"}])"));
  EXPECT_EQ(peer.Received("vyn:pull").at(0), Json::parse(R"([{"instanceId":"7"}])"));

  // CRM → desktop: a batch (two campaign items merge), a foreign batch dropped whole, a cancel.
  peer.Command({{"cmd", "emit"}, {"event", "vyn:outbound-batch"},
                {"args", Json::array({Json::array({WireItem("a", "d1", {{"id", "c1"}}), WireItem("b", "d2", {{"id", "c1"}}), WireItem("c", "d3")})})}});
  // Three items give two batches. Items a and b share campaign c1 and merge under delivery
  // "campaign:3:7:c1", while c keeps delivery d3.
  ASSERT_TRUE(queue_->Wait([&] { return queue_->batches.size() == 2; }));
  EXPECT_EQ(queue_->batches[0].DeliveryID, "campaign:3:7:c1");
  EXPECT_EQ(queue_->batches[0].Items.size(), 2u);
  EXPECT_EQ(queue_->batches[1].DeliveryID, "d3");
  // Content is stored as the rendered content's JSON text.
  EXPECT_EQ(queue_->batches[1].Items[0].Content, R"({"kind":"text","body":"Olá"})");
  // The first batch yields four events. The first is work-available for the merged delivery, and
  // the second is a queue event.
  ASSERT_TRUE(seen_.Wait([&] { return seen_.events.size() == 4; }));
  EXPECT_EQ(seen_.events[0], (std::pair<std::string, Json>("crm:work-available", Json{{"deliveryId", "campaign:3:7:c1"}})));
  EXPECT_EQ(seen_.events[1].first, "crm:queue");

  Json foreign = WireItem("x", "d9");
  foreign["instanceId"] = "8";
  peer.Command({{"cmd", "emit"}, {"event", "vyn:outbound-batch"}, {"args", Json::array({Json::array({WireItem("y", "d8"), foreign})})}});
  ASSERT_TRUE(seen_.Wait([&] { return seen_.Saw(kCrmError); }));
  // Three cancels are sent. The one with an empty client message id is not passed on, so the queue
  // sees only "a" and "c", in that order.
  peer.Command({{"cmd", "emit"}, {"event", "vyn:cancel"}, {"args", Json::array({Json{{"clientMessageId", "a"}}})}});
  peer.Command({{"cmd", "emit"}, {"event", "vyn:cancel"}, {"args", Json::array({Json{{"clientMessageId", ""}}})}});
  peer.Command({{"cmd", "emit"}, {"event", "vyn:cancel"}, {"args", Json::array({Json{{"clientMessageId", "c"}}})}});
  ASSERT_TRUE(queue_->Wait([&] { return queue_->cancelled.size() == 2; }));
  EXPECT_EQ(queue_->cancelled, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(queue_->batches.size(), 2u);  // the foreign event stored nothing

  // Desktop → CRM with acks.
  EXPECT_TRUE(relay->Confirm(base::Context::Background(), "a", "dc1").has_value());
  OutboundItem item;
  item.ClientMessageID = "c";
  item.ConfirmationID = "dc1";
  base::Error sendErr("number 5511988887777 is not on WhatsApp");
  // A failed ack reports category send_failed with detail "redacted", so the error text containing
  // the number is not sent to the CRM.
  EXPECT_TRUE(relay->Ack(base::Context::Background(), item, "", &sendErr).has_value());
  EXPECT_EQ(peer.Received("vyn:ack").at(0)[0],
            Json::parse(R"({"clientMessageId":"c","desktopConfirmationId":"dc1","status":"failed","failureCategory":"send_failed","failureDetail":"redacted"})"));
  // Each answer command scripts the peer's reply to the next call of that event. A false ok here
  // means a stale confirmation.
  peer.Command({{"cmd", "answer"}, {"event", "vyn:confirm"}, {"reply", {{"ok", false}}}});
  EXPECT_EQ(relay->Confirm(base::Context::Background(), "a", "dc2").error().Message(), kErrStaleConfirmation);
  // A null reply leaves the request unanswered, so Confirm waits out ackTimeout and reports the
  // CRM as unavailable.
  peer.Command({{"cmd", "answer"}, {"event", "vyn:confirm"}, {"reply", nullptr}});  // never answers
  EXPECT_EQ(relay->Confirm(base::Context::Background(), "a", "dc3").error().Message(), kErrUnavailable);
  peer.Command({{"cmd", "answer"}, {"event", "vyn:delete-instance"}, {"reply", {{"ok", false}, {"error", "name_mismatch"}}}});
  EXPECT_EQ(relay->Unenroll(base::Context::Background(), "Loja").error().Message(), kErrNameMismatch);
  // The upload id granted by the peer is passed back to complete the upload, which returns a proxy
  // path built on that id.
  auto grant = relay->InitMediaUpload(base::Context::Background(), {"7", "m1", "image", "image/jpeg", 3, std::string(64, 'f'), "a.jpg"});
  ASSERT_TRUE(grant.has_value()) << grant.error().Message();
  EXPECT_EQ(grant->UploadID, "u1");
  auto done = relay->CompleteMediaUpload(base::Context::Background(), {"7", grant->UploadID});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->MediaProxyURL, "/api/wa-media/vyn-desktop/downloads/u1");

  // Message sync: enqueued, drained, accepted by the CRM, acknowledged.
  ASSERT_TRUE(relay->EnqueueSyncBackfill(base::Context::Background(), 7, {TestMessage("m1", 10), TestMessage("m2", 11)}).has_value());
  ASSERT_TRUE(store_->Wait([&] { return store_->acknowledged.size() == 2; }));
  auto sync = peer.Received("vyn:message-sync").at(0)[0];
  EXPECT_EQ(sync["instanceId"], "7");
  EXPECT_EQ(sync["messages"].size(), 2u);
  EXPECT_EQ(sync["messages"][0]["id"], "m1");

  // Revocation: the queue is locked, the status reported and the connection closed for good.
  peer.Command({{"cmd", "emit"}, {"event", "vyn:state"}, {"args", Json::array({Json{{"state", "active"}}})}});
  peer.Command({{"cmd", "emit"}, {"event", "vyn:state"}, {"args", Json::array({Json{{"state", "revoked"}}})}});
  ASSERT_TRUE(seen_.Wait([&] { return seen_.Saw(kCrmRevoked); }));
  EXPECT_EQ(queue_->revocations, 1);
  ASSERT_TRUE(Eventually([&] { return peer.State()["connected"] == 0; }));
  // After revocation, Resume fails with not-connected and the peer has still seen only one join,
  // so the relay does not reconnect.
  auto resumed = relay->Resume();
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().Message(), kErrNotConnected);
  EXPECT_EQ(peer.State()["joins"], 1);
}

// A token the peer refuses leads straight to revocation without ever reporting connected. A later
// refusal that is not about auth must leave revocations at one while the client keeps retrying.
TEST_F(RelayPeerTest, ARefusedTokenRevokesAndANonAuthRefusalKeepsTrying) {
  Peer peer(LocalhostPeer());
  ASSERT_TRUE(peer.Started());
  auto relay = MakeRelay();
  ASSERT_TRUE(relay->Start(base::Context::Background(), TestEnrollment(peer.Url()), "stale").has_value());
  ASSERT_TRUE(seen_.Wait([&] { return seen_.Saw(kCrmRevoked); }));
  EXPECT_EQ(queue_->revocations, 1);
  EXPECT_FALSE(seen_.Saw(kCrmConnected));

  // "Forbidden" in capitals is not an authorisation failure: an error, and the client retries.
  peer.Command({{"cmd", "refusal"}, {"message", "Forbidden"}});
  ASSERT_TRUE(relay->Start(base::Context::Background(), TestEnrollment(peer.Url()), "stale").has_value());
  // The test waits until at least two error statuses have been recorded while revocations stay at
  // one.
  ASSERT_TRUE(seen_.Wait([&] { return std::count(seen_.statuses.begin(), seen_.statuses.end(), kCrmError) >= 2; }));
  EXPECT_EQ(queue_->revocations, 1);
  // Once the peer accepts "stale", the retrying client connects.
  peer.Command({{"cmd", "token"}, {"token", "stale"}});
  ASSERT_TRUE(seen_.Wait([&] { return seen_.Saw(kCrmConnected); }));
}

// The relay must outlive a server restart on the same port, reconnect by itself and subscribe
// again before requests work.
TEST_F(RelayPeerTest, ASessionSurvivesARestartedServerAndSubscribesAgain) {
  auto first = std::make_unique<Peer>(LocalhostPeer());
  ASSERT_TRUE(first->Started());
  uint16_t port = first->Port();
  auto relay = MakeRelay();
  ASSERT_TRUE(relay->Start(base::Context::Background(), TestEnrollment(first->Url()), "good-token").has_value());
  ASSERT_TRUE(seen_.Wait([&] { return Count(kCrmConnected) == 1; }));
  first->Kill();
  ASSERT_TRUE(seen_.Wait([&] { return seen_.Saw(kCrmDisconnected); }));
  // The killed peer is destroyed before a second peer is started on the same port.
  first.reset();
  Peer second(LocalhostPeer(port));
  ASSERT_TRUE(second.Started());
  // A second connected status with no new Start call shows that the relay reconnected on its own.
  ASSERT_TRUE(seen_.Wait([&] { return Count(kCrmConnected) == 2; }));
  ASSERT_TRUE(Eventually([&] { return second.Received("vyn:subscribe").size() == 1; }));
  EXPECT_TRUE(relay->Confirm(base::Context::Background(), "a", "dc1").has_value());

  // Stop ends it: the server sees the socket go, and nothing reconnects a stopped relay.
  ASSERT_TRUE(relay->Stop().has_value());
  ASSERT_TRUE(Eventually([&] { return second.State()["connected"] == 0; }));
  EXPECT_FALSE(relay->Resume().has_value());
}

}  // namespace
}  // namespace vyn::crm
