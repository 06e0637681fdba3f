// The Socket.IO client against the npm socket.io server (tests/peers/relay_peer.js) over TLS with
// a throwaway CA: joins, refusals, events both ways, acks, restarts, silence, certificates, bursts.
#include "platform/socketio/client.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "peer.hpp"

namespace vyn::socketio {
namespace {

using base::Json;
using testutil::Eventually;
using testutil::Peer;
using testutil::PeerOptions;

// What the client's handlers saw.
struct Recorder {
  // Every field below is guarded by mu, and each handler notifies cv after changing one.
  std::mutex mu;
  std::condition_variable cv;
  int connects = 0;
  std::vector<ConnectError> errors;
  std::vector<std::string> disconnects;
  std::vector<std::pair<std::string, Json>> events;

  // The optional onEvent runs before the lock is taken, so it can reply or emit without holding
  // mu; only then is the event appended to events.
  ClientHandlers Handlers(std::function<void(const std::string&, const Json&, AckReply)> onEvent = {}) {
    ClientHandlers h;
    h.onConnect = [this] {
      std::lock_guard lk(mu);
      ++connects;
      cv.notify_all();
    };
    h.onConnectError = [this](const ConnectError& e) {
      std::lock_guard lk(mu);
      errors.push_back(e);
      cv.notify_all();
    };
    h.onDisconnect = [this](const std::string& reason) {
      std::lock_guard lk(mu);
      disconnects.push_back(reason);
      cv.notify_all();
    };
    // args is taken by value, so onEvent sees it first and it is then moved into events.
    h.onEvent = [this, onEvent](const std::string& name, Json args, AckReply reply) {
      if (onEvent) onEvent(name, args, reply);
      std::lock_guard lk(mu);
      events.emplace_back(name, std::move(args));
      cv.notify_all();
    };
    return h;
  }

  // Waits (bounded only against a hang) until pred holds under the lock.
  template <typename Pred>
  bool Wait(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lk(mu);
    // The predicate is evaluated while holding mu, so it may read any recorded field directly.
    return cv.wait_for(lk, deadline, [&] { return pred(); });
  }
};

// The outcome of an ack callback, with the number of times it ran.
struct AckResult {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  // calls counts how many times the callback ran, so tests can assert each runs exactly once;
  // result holds the latest outcome.
  std::optional<base::Result<Json>> result;

  AckCallback Callback() {
    return [this](base::Result<Json> r) {
      std::lock_guard lk(mu);
      ++calls;
      result.emplace(std::move(r));
      cv.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return calls > 0; });
  }
};

class ClientTest : public testutil::PeerTest {
 protected:
  // Only the throwaway CA is trusted, because the system store is off; backoff starts at 100 ms
  // and is capped at 1 s, so reconnect tests need seconds, not the default's 30 s ceiling.
  ClientOptions Options(const Peer& peer, const std::string& token = "good-token") {
    ClientOptions o;
    o.url = peer.Url();
    o.nsp = "/desktop-relay";
    o.auth = Json{{"token", token}, {"client", "vyn-desktop"}};
    o.useSystemTrustStore = false;
    o.caFile = certs_->caCert;
    o.backoff = BackoffPolicy{std::chrono::milliseconds(100), std::chrono::milliseconds(1000), 0.5};
    return o;
  }

  // When Start fails, the error message is recorded as a test failure and nullptr is returned.
  static std::unique_ptr<Client> StartClient(ClientOptions o, ClientHandlers h) {
    auto c = Client::Start(std::move(o), std::move(h));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    return c ? std::move(*c) : nullptr;
  }
};

TEST_F(ClientTest, JoinsWithTheTokenAndTradesEventsBothWays) {
  Peer peer(LocalhostPeer());
  ASSERT_TRUE(peer.Started());
  Recorder rec;
  // For "ask" the handler acks with twice q, so the q of 21 sent below comes back as
  // {"answer":42}.
  auto client = StartClient(Options(peer), rec.Handlers([](const std::string& name, const Json& args, AckReply reply) {
    if (name == "ask" && reply) reply(Json::array({Json{{"answer", args[0]["q"].get<int>() * 2}}}));
  }));
  ASSERT_TRUE(rec.Wait([&] { return rec.connects == 1; })) << peer.Stderr();
  EXPECT_TRUE(client->Connected());
  auto st = peer.State();
  // The peer records the auth payload of each handshake; exactly one, equal to the options' auth,
  // shows that a single join carried the token.
  ASSERT_EQ(st["auths"].size(), 1u);
  EXPECT_EQ(st["auths"][0], (Json{{"token", "good-token"}, {"client", "vyn-desktop"}}));

  // Client to server: several arguments, no ack.
  ASSERT_TRUE(client->Emit("hello", Json::array({Json{{"a", 1}}, "two", 3})).has_value());
  ASSERT_TRUE(Eventually([&] { return peer.Received("hello").size() == 1; }));
  EXPECT_EQ(peer.Received("hello")[0], Json::parse(R"([{"a":1},"two",3])"));

  // Server to client: an event without ack, one without arguments, and one asking for an ack.
  peer.Command({{"cmd", "emit"}, {"event", "vyn:state"}, {"args", Json::array({Json{{"state", "revoked"}}})}});
  peer.Command({{"cmd", "emit"}, {"event", "bare"}});
  // With ack true the peer waits for the client's reply and returns it as "replies".
  auto answer = peer.Command({{"cmd", "emit"}, {"event", "ask"}, {"args", Json::array({Json{{"q", 21}}})}, {"ack", true}});
  EXPECT_EQ(answer["replies"], Json::parse(R"([{"answer":42}])"));
  ASSERT_TRUE(rec.Wait([&] { return rec.events.size() == 3; }));
  EXPECT_EQ(rec.events[0].first, "vyn:state");
  EXPECT_EQ(rec.events[0].second, Json::parse(R"([{"state":"revoked"}])"));
  EXPECT_EQ(rec.events[1].first, "bare");
  // An event sent with no arguments reaches the handler as an empty array, not as null.
  EXPECT_EQ(rec.events[1].second, Json::array());
  EXPECT_EQ(rec.events[2].first, "ask");
}

TEST_F(ClientTest, ARefusedTokenIsReportedWithTheServersAnswer) {
  Peer peer(LocalhostPeer());
  ASSERT_TRUE(peer.Started());
  // From now on the peer refuses every join with this message and data, which the client reports
  // merged as one object.
  peer.Command({{"cmd", "refusal"}, {"message", "unauthorized"}, {"data", Json{{"reason", "revoked"}}}});
  Recorder rec;
  auto client = StartClient(Options(peer, "stale-token"), rec.Handlers());
  // Refused again on every attempt; the client keeps trying with its backoff until closed.
  ASSERT_TRUE(rec.Wait([&] { return rec.errors.size() >= 2; })) << peer.Stderr();
  client.reset();
  for (const auto& e : rec.errors) {
    EXPECT_TRUE(e.refused);
    EXPECT_EQ(e.data, Json::parse(R"({"message":"unauthorized","data":{"reason":"revoked"}})"));
  }
  EXPECT_EQ(rec.connects, 0);
  // A refused handshake never counts as a join on the server.
  EXPECT_EQ(peer.State()["joins"], 0);
}

TEST_F(ClientTest, AcksArriveOrTimeOutAndEachCallbackRunsOnce) {
  Peer peer(LocalhostPeer());
  ASSERT_TRUE(peer.Started());
  Recorder rec;
  auto o = Options(peer);
  o.ackTimeout = std::chrono::milliseconds(2000);  // long enough for a busy machine's answers
  auto client = StartClient(o, rec.Handlers());
  ASSERT_TRUE(rec.Wait([&] { return rec.connects == 1; }));

  AckResult ok;
  ASSERT_TRUE(client->Emit("vyn:confirm", Json{{"clientMessageId", "c1"}}, ok.Callback()).has_value());
  ASSERT_TRUE(ok.Wait());
  ASSERT_TRUE(ok.result->has_value());
  EXPECT_EQ(**ok.result, Json::parse(R"([{"ok":true}])"));

  AckResult empty;
  // An emit with null Json as its arguments is acknowledged with an empty array.
  peer.Command({{"cmd", "answer"}, {"event", "nothing"}, {"reply", Json::array()}});
  ASSERT_TRUE(client->Emit("echo", Json(), empty.Callback()).has_value());
  ASSERT_TRUE(empty.Wait());
  ASSERT_TRUE(empty.result->has_value());
  EXPECT_EQ(**empty.result, Json::array());

  // The peer will never answer "never", so this callback can only come from the 2 s ackTimeout,
  // and it fails with kAckTimeout; the packet itself still reached the server.
  peer.Command({{"cmd", "answer"}, {"event", "never"}, {"reply", nullptr}});
  AckResult late;
  ASSERT_TRUE(client->Emit("never", Json{{"x", 1}}, late.Callback()).has_value());
  ASSERT_TRUE(late.Wait());
  ASSERT_FALSE(late.result->has_value());
  EXPECT_TRUE(late.result->error().Is(kAckTimeout));
  EXPECT_TRUE(Eventually([&] { return peer.Received("never").size() == 1; }));

  // A packet above the server's maxPayload fails its caller; the connection stays up.
  AckResult big;
  // 1,100,000 characters put the packet above the server's maxPayload; the callback fails with a
  // message containing "exceeds", and the following echo shows the connection survived.
  ASSERT_TRUE(client->Emit("echo", Json::array({std::string(1100000, 'x')}), big.Callback()).has_value());
  ASSERT_TRUE(big.Wait());
  ASSERT_FALSE(big.result->has_value());
  EXPECT_NE(big.result->error().Message().find("exceeds"), std::string::npos);
  AckResult after;
  ASSERT_TRUE(client->Emit("echo", Json::array({"still"}), after.Callback()).has_value());
  ASSERT_TRUE(after.Wait());
  ASSERT_TRUE(after.result->has_value());
  EXPECT_EQ(**after.result, Json::array({"still"}));

  // An ack pending at Close fails with kClosed, once; Emit after Close is refused.
  AckResult closed;
  ASSERT_TRUE(client->Emit("never", Json(), closed.Callback()).has_value());
  client->Close();
  ASSERT_TRUE(closed.Wait());
  ASSERT_FALSE(closed.result->has_value());
  EXPECT_TRUE(closed.result->error().Is(kClosed));
  EXPECT_FALSE(client->Emit("x", Json()).has_value());
  client.reset();
  // All six callbacks have run exactly once, including the ones failed by timeout, size and Close.
  for (auto* a : {&ok, &empty, &late, &big, &after, &closed}) EXPECT_EQ(a->calls, 1);
  EXPECT_TRUE(rec.disconnects.empty());  // a local close is no disconnect event
}

// An ack's callback may emit the next event itself: round trips chain on the I/O thread, each
// callback once, the events in order.
TEST_F(ClientTest, AckCallbacksChainEmitsOnTheIoThread) {
  Peer peer(LocalhostPeer());
  ASSERT_TRUE(peer.Started());
  Recorder rec;
  auto client = StartClient(Options(peer), rec.Handlers());
  ASSERT_TRUE(rec.Wait([&] { return rec.connects == 1; }));

  constexpr int kChain = 50;
  std::mutex mu;
  std::condition_variable cv;
  int acked = 0, offThread = 0;
  std::optional<base::Error> failed;
  // Each ack callback emits n+1 itself, so the whole chain runs from callbacks; it stops on an
  // error or once 50 acks are in.
  std::function<void(int)> emit = [&](int n) {
    auto st = client->Emit("chain", Json{{"n", n}}, [&, n](base::Result<Json> r) {
      {
        std::lock_guard lk(mu);
        // Counts callbacks that ran off the client's I/O thread; the test requires zero.
        if (!client->OnIoThread()) ++offThread;
        if (!r) failed = r.error();
        ++acked;
        // Notified under the lock: the waiter may end the test (and the condition variable) as
        // soon as it sees the last ack.
        if (!r || n + 1 == kChain) return cv.notify_all();
      }
      emit(n + 1);
    });
    // An Emit refused on the spot never calls back, so its error is recorded here to end the wait.
    if (!st) {
      std::lock_guard lk(mu);
      failed = st.error();
      cv.notify_all();
    }
  };
  emit(0);
  {
    std::unique_lock lk(mu);
    // The wait ends on either all 50 acks or the first failure, so a broken link in the chain
    // cannot hang the test for the full minute.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return acked == kChain || failed; }));
    ASSERT_FALSE(failed) << failed->Message();
    EXPECT_EQ(offThread, 0);
  }
  auto got = peer.Received("chain");
  ASSERT_EQ(got.size(), size_t(kChain));
  // The server must have received n = 0..49 in order, one per ack.
  for (int i = 0; i < kChain; ++i) EXPECT_EQ(got[size_t(i)][0]["n"], i);
}

// What a handler sends goes out in the order it was sent (a reply, then an event), and an emit
// too large for the server fails its callback after Emit has returned, never inside it.
TEST_F(ClientTest, AHandlersRepliesAndEmitsKeepTheirOrder) {
  Peer peer(LocalhostPeer());
  ASSERT_TRUE(peer.Started());
  Recorder rec;
  // The handler only runs for "ask", which is commanded after self is set and the connect is seen,
  // so the pointer it loads is already set.
  std::atomic<Client*> self{nullptr};
  std::atomic<bool> emitted{false}, bigFailedInside{false};
  AckResult big;
  auto client = StartClient(Options(peer), rec.Handlers([&](const std::string& name, const Json&, AckReply reply) {
    if (name != "ask") return;
    reply(Json::array({"first"}));
    Client* c = self.load();
    EXPECT_TRUE(c->Emit("after", Json::array({"second"})).has_value());
    auto cb = big.Callback();
    // emitted turns true only after this Emit returns, so a callback that finds it false ran
    // inside Emit, and bigFailedInside records that.
    auto st = c->Emit("echo", Json::array({std::string(1100000, 'x')}), [&, cb](base::Result<Json> r) {
      if (!emitted.load()) bigFailedInside = true;
      cb(std::move(r));
    });
    EXPECT_TRUE(st.has_value());
    emitted = true;
  }));
  self = client.get();
  ASSERT_TRUE(rec.Wait([&] { return rec.connects == 1; }));

  auto answer = peer.Command({{"cmd", "emit"}, {"event", "ask"}, {"ack", true}});
  EXPECT_EQ(answer["replies"], Json::array({"first"}));
  ASSERT_TRUE(Eventually([&] { return peer.Received("after").size() == 1; }));
  auto wire = peer.Command({{"cmd", "wire"}})["wire"];
  // Returns the index of the first wire packet whose type character is type and whose text
  // contains part, or -1; '3' is a Socket.IO ack and '2' an event.
  auto at = [&](char type, std::string_view part) {
    for (size_t i = 0; i < wire.size(); ++i) {
      auto p = wire[i].get<std::string>();
      if (p[0] == type && p.find(part) != std::string::npos) return int(i);
    }
    return -1;
  };
  int replyAt = at('3', R"(["first"])"), eventAt = at('2', R"(["after","second"])");
  ASSERT_GE(replyAt, 0) << wire.dump();
  ASSERT_GE(eventAt, 0) << wire.dump();
  // The ack sent by reply must reach the wire before the event emitted right after it.
  EXPECT_LT(replyAt, eventAt) << wire.dump();

  ASSERT_TRUE(big.Wait());
  ASSERT_FALSE(big.result->has_value());
  EXPECT_NE(big.result->error().Message().find("exceeds"), std::string::npos);
  EXPECT_FALSE(bigFailedInside.load());
}

TEST_F(ClientTest, ReconnectsAndRejoinsAfterTheServerIsKilledAndRestarted) {
  auto first = std::make_unique<Peer>(LocalhostPeer());
  ASSERT_TRUE(first->Started());
  // The port is kept so the second server listens at the same URL the client keeps retrying.
  uint16_t port = first->Port();
  Recorder rec;
  auto client = StartClient(Options(*first), rec.Handlers());
  ASSERT_TRUE(rec.Wait([&] { return rec.connects == 1; }));
  first->Kill();
  ASSERT_TRUE(rec.Wait([&] { return rec.disconnects.size() == 1; }));
  EXPECT_FALSE(client->Connected());
  // Emitted while the server is gone: sent after the rejoin.
  ASSERT_TRUE(client->Emit("queued", Json::array({1})).has_value());
  ASSERT_TRUE(rec.Wait([&] { return !rec.errors.empty(); }));  // at least one failed attempt
  // The first peer is destroyed before the second one binds the same port.
  first.reset();
  Peer second(LocalhostPeer(port));
  ASSERT_TRUE(second.Started());
  ASSERT_TRUE(rec.Wait([&] { return rec.connects == 2; })) << second.Stderr();
  EXPECT_EQ(second.State()["joins"], 1);
  ASSERT_TRUE(Eventually([&] { return second.Received("queued").size() == 1; }));

  // A server that disconnects the socket: the client joins again.
  second.Command({{"cmd", "disconnect"}});
  ASSERT_TRUE(rec.Wait([&] { return rec.connects == 3; }));
  // The lock is held to the end of the test so disconnects is read without racing a handler.
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.disconnects.back(), "io server disconnect");
}

TEST_F(ClientTest, AServerThatStopsPingingIsDeclaredDead) {
  auto po = LocalhostPeer();
  // Pings every second; silence is declared after 1 + 4 s (the server's own values).
  po.pingIntervalMs = 1000;
  po.pingTimeoutMs = 4000;
  Peer peer(po);
  ASSERT_TRUE(peer.Started());
  Recorder rec;
  auto client = StartClient(Options(peer), rec.Handlers());
  ASSERT_TRUE(rec.Wait([&] { return rec.connects == 1; }));
  peer.Command({{"cmd", "silence"}, {"on", true}});
  // The reason must be "ping timeout", not some other disconnect.
  ASSERT_TRUE(rec.Wait([&] { return rec.disconnects.size() == 1 && rec.disconnects[0] == "ping timeout"; }));
  // With pings back on, the client must join again on its own.
  peer.Command({{"cmd", "silence"}, {"on", false}});
  ASSERT_TRUE(rec.Wait([&] { return rec.connects >= 2; }));
}

TEST_F(ClientTest, ACertificateTheClientCannotTrustIsRefused) {
  struct Case {
    const char* name;
    bool otherHost;    // the server's certificate names "other.example"
    bool withTestCa;   // the client trusts the throwaway CA
  };
  const Case cases[] = {{"certificate for another host", true, true}, {"issuer not trusted", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(LocalhostPeer(0, c.otherHost));
    ASSERT_TRUE(peer.Started());
    Recorder rec;
    auto o = Options(peer);
    // With the system store off and no CA file, no issuer is trusted at all.
    if (!c.withTestCa) o.caFile.clear();
    auto client = StartClient(o, rec.Handlers());
    ASSERT_TRUE(rec.Wait([&] { return !rec.errors.empty(); }));
    client.reset();
    // refused false sets a TLS failure apart from a server refusal, and no auth ever reached the
    // server.
    EXPECT_FALSE(rec.errors[0].refused);
    EXPECT_NE(rec.errors[0].data["message"].get<std::string>().find("certificate verify failed"), std::string::npos)
        << rec.errors[0].data.dump();
    EXPECT_EQ(rec.connects, 0);
    EXPECT_EQ(peer.State()["auths"].size(), 0u);
  }
}

TEST_F(ClientTest, ABurstOfAThousandEventsArrivesInOrderBothWays) {
  Peer peer(LocalhostPeer());
  ASSERT_TRUE(peer.Started());
  Recorder rec;
  auto client = StartClient(Options(peer), rec.Handlers());
  ASSERT_TRUE(rec.Wait([&] { return rec.connects == 1; }));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(client->Emit("seq", Json{{"n", i}}).has_value());
  ASSERT_TRUE(Eventually([&] { return peer.Received("seq").size() == 1000; }));
  auto got = peer.Received("seq");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[size_t(i)][0]["n"], i);

  // The peer sends 1000 "down" events, each carrying its index as seq, which must arrive in order.
  peer.Command({{"cmd", "burst"}, {"event", "down"}, {"count", 1000}});
  ASSERT_TRUE(rec.Wait([&] { return rec.events.size() == 1000; }));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rec.events[size_t(i)].second[0]["seq"], i);
}

TEST_F(ClientTest, NothingGrowsWithoutBoundWhileTheServerIsGone) {
  Peer peer(LocalhostPeer());
  ASSERT_TRUE(peer.Started());
  uint16_t port = peer.Port();
  // The server is killed before the client starts, so every emit below can only be queued.
  peer.Kill();
  Recorder rec;
  auto o = Options(peer);
  o.maxQueuedPackets = 8;
  o.maxPendingAcks = 3;
  o.ackTimeout = std::chrono::milliseconds(60000);
  auto client = StartClient(o, rec.Handlers());
  std::vector<std::unique_ptr<AckResult>> acks;
  // Three emits with callbacks fill maxPendingAcks; a fourth with a callback is refused and, as
  // the count of 8 received shows, takes no queue slot.
  for (int i = 0; i < 3; ++i) {
    acks.push_back(std::make_unique<AckResult>());
    ASSERT_TRUE(client->Emit("a", Json{{"n", i}}, acks.back()->Callback()).has_value());
  }
  auto extra = std::make_unique<AckResult>();
  auto refusedAck = client->Emit("a", Json(), extra->Callback());
  ASSERT_FALSE(refusedAck.has_value());
  // Five plain emits, n = 3..7, bring the queue to its 8 packets; the ninth is refused with a
  // "full" message.
  for (int i = 3; i < 8; ++i) ASSERT_TRUE(client->Emit("a", Json{{"n", i}}).has_value());
  auto full = client->Emit("a", Json{{"n", 8}});
  ASSERT_FALSE(full.has_value());
  EXPECT_NE(full.error().Message().find("full"), std::string::npos);

  // Once a server is back, the queue drains in order and the acks come.
  Peer back(LocalhostPeer(port));
  ASSERT_TRUE(back.Started());
  ASSERT_TRUE(rec.Wait([&] { return rec.connects == 1; }));
  ASSERT_TRUE(Eventually([&] { return back.Received("a").size() == 8; }));
  auto got = back.Received("a");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[size_t(i)][0]["n"], i);
  for (auto& a : acks) {
    ASSERT_TRUE(a->Wait());
    EXPECT_TRUE(a->result->has_value());
  }
  // The refused emit's callback never runs, and once the queue has drained an emit is accepted
  // again.
  EXPECT_EQ(extra->calls, 0);
  ASSERT_TRUE(client->Emit("a", Json{{"n", 8}}).has_value());
}

TEST(ClientOptions, PlaintextOnlyToLoopbackAndOnlyWhenAllowed) {
  struct Case {
    const char* url;
    bool allowPlaintext;
    bool ok;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9", true, true},      {"http://localhost:9", true, true},   {"ws://[::1]:9", true, true},
      {"ws://127.0.0.1:9", false, false},    {"http://example.com", true, false},  {"ws://10.0.0.1:9", true, false},
      {"https://localhost:9", false, true},  {"wss://[::1]:9/x", false, true},     {"ftp://localhost", false, false},
      {"https://user@localhost", false, false}, {"https://localhost:0", false, false}, {"https://localhost:70000", false, false},
      {"localhost:9", false, false},         {"https://:9", false, false},
  };
  // Only whether Start accepts the options is checked: plaintext only to a loopback host and when
  // allowed, and no user info, no port 0 or above 65535, no missing scheme or host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ClientOptions o;
    o.url = c.url;
    o.allowPlaintextLoopback = c.allowPlaintext;
    o.reconnect = false;
    // Reconnect is off and the connect timeout is 200 ms, so each accepted client stays
    // short-lived.
    o.connectTimeout = std::chrono::milliseconds(200);
    auto client = Client::Start(o, {});
    EXPECT_EQ(client.has_value(), c.ok) << (client ? "" : client.error().Message());
  }
}

}  // namespace
}  // namespace vyn::socketio
