// Connections to the simulated network: restarts, acknowledgements, bad frames, the HTTP side and
// the offline queue.
#include "conformance_fixture.hpp"

namespace vyn::simnet {
namespace {

// The fixture's namespace brings its own (wa, wa::sim, chrono literals, Json).
using namespace conformance;

TEST_F(Conformance, RestartReconnectsAndDeliversOfflineQueue) {
  auto a = Pair("5511900000091");
  auto b = Pair("5511900000092");
  uint16_t port = server_->Port();
  // Stopping and dropping the server cuts both devices off. Keeping the port lets
  // StartServer(port) below bring the network back at the address both clients already use.
  server_->Stop();
  server_.reset();
  ASSERT_TRUE(a->log.Wait<Disconnected>());
  ASSERT_TRUE(b->log.Wait<Disconnected>());
  EXPECT_FALSE(a->client->IsConnected());
  // A send while disconnected fails at once with kNoConnection instead of waiting for a later
  // connection.
  auto offline = a->client->SendMessage(Deadline(), b->Me(), Text("sem rede"));
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().Is(kNoConnection));

  // With b away, the network has to hold a's next message until b connects again.
  b->client->Disconnect();  // b stays away while a writes
  size_t aConnects = a->log.All<Connected>().size();
  StartServer(port);
  // n counts the Connected events the predicate is shown. With aConnects = 1, the first one seen
  // fails (1 > 1 is false) and the next passes, so only a connect newer than those already logged
  // ends the wait.
  ASSERT_TRUE(a->log.Wait<Connected>([&, n = size_t(0)](const Connected&) mutable { return ++n > aConnects; }));
  auto sent = a->client->SendMessage(Deadline(), b->Me(), Text("enquanto você estava fora"));
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_TRUE(b->client->Connect());
  auto got = b->log.Wait<MessageEvent>(WithID(sent->ID));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message->Conversation, "enquanto você estava fora");
  // The receipt reaching a shows that b acknowledged the message it got on reconnecting.
  EXPECT_TRUE(a->log.Wait<ReceiptEvent>([&](const ReceiptEvent& r) { return r.MessageIDs.front() == sent->ID; }));
}

// A device acknowledges an event (for a message: its delivery receipt to the sender) only after
// every handler returned success; what a handler refused comes back with the next connection.
TEST_F(Conformance, AnEventIsAcknowledgedOnlyOnceItsHandlersSucceed) {
  auto a = Pair("5511900000093");
  auto b = Pair("5511900000094");
  // fetch_sub returns the old value: the first "guardar" sees 1 > 0 and is refused, and later ones
  // see 0 or less and pass. Because && short-circuits, other texts never touch the counter.
  std::atomic<int> refusals{1};
  b->client->AddEventHandler([&](const Event& e) -> base::Status {
    auto* m = std::get_if<MessageEvent>(&e);
    if (m && m->Message && m->Message->Conversation == "guardar" && refusals.fetch_sub(1) > 0)
      return base::Error("database or disk is full");
    return base::Ok();
  });
  auto kept = a->client->SendMessage(Deadline(), b->Me(), Text("guardar"));
  ASSERT_TRUE(kept) << kept.error().Message();
  // b's log still records the event even though the handler above refused it.
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(kept->ID)));
  auto later = a->client->SendMessage(Deadline(), b->Me(), Text("depois"));
  ASSERT_TRUE(later) << later.error().Message();
  auto receiptFor = [&](const std::string& id) {
    // Only receipts with an empty Type count here, which are the delivery receipts the device
    // sends on acknowledging.
    return [id](const ReceiptEvent& r) { return r.Type.empty() && r.MessageIDs.front() == id; };
  };
  // Acknowledgements go out in order: the later message's receipt proves the refused one got none.
  ASSERT_TRUE(a->log.Wait<ReceiptEvent>(receiptFor(later->ID)));
  for (const auto& r : a->log.All<ReceiptEvent>()) EXPECT_NE(r.MessageIDs.front(), kept->ID);

  b->client->Disconnect();
  // Waiting from this index skips the first, refused delivery that is already in the log, so only
  // a fresh copy after reconnecting matches.
  size_t before = b->log.Size();
  ASSERT_TRUE(b->client->Connect());
  auto again = b->log.Wait<MessageEvent>(WithID(kept->ID), before);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Message->Conversation, "guardar");
  EXPECT_TRUE(a->log.Wait<ReceiptEvent>(receiptFor(kept->ID)));
  // The acknowledged one does not come again: the network delivers in order, so a marker sent
  // now arrives after anything it still held.
  auto marker = a->client->SendMessage(Deadline(), b->Me(), Text("marcador"));
  ASSERT_TRUE(marker) << marker.error().Message();
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(marker->ID), before));
  // Every message logged since the reconnect is checked: the acknowledged "depois" must not be
  // among them.
  for (const auto& m : b->log.All<MessageEvent>(before)) EXPECT_NE(m.Info.ID, later->ID);
}

// A Disconnect that lands while the WebSocket handshake waits for its answer ends the connection
// at once; it once waited for the handshake's own 30 s timer. A network that accepts and never
// answers holds the client there; the bound below only catches that hang.
TEST_F(Conformance, DisconnectDuringTheHandshakeEndsTheConnection) {
  // A loopback listener that accepts but never answers keeps the client stuck waiting for the
  // handshake reply.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from the zero-initialised struct, so the kernel picks a free port.
  // getsockname then reads it back.
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string silent = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ws";

  TestDevice d(url_, FastOptions(silent));
  auto qr = d.client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(qr);
  ASSERT_TRUE(d.client->Connect());
  // A 60 s receive timeout on the listener and the accepted socket means a client that never
  // connects fails the test instead of hanging it.
  timeval tv{60, 0};
  setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(cfd, 0);
  setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request;
  char buf[512];
  // The loop reads until the blank line that ends the HTTP headers. It stops early on end of
  // stream, error or timeout, and the assertion below then reports what arrived.
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(cfd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(request.find("Upgrade: websocket"), std::string::npos) << request;  // the handshake waits now

  // Disconnect runs on its own thread so the test can bound it. The 20 s limit is below the
  // handshake's 30 s timer, so only a prompt end passes.
  auto disconnect = std::async(std::launch::async, [&] { d.client->Disconnect(); });
  EXPECT_EQ(disconnect.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // This waits even after a timeout because the task uses d by reference.
  disconnect.wait();
  close(cfd);
  close(lfd);
}

// A numbered event the client cannot read is acknowledged at once (nothing to keep); left
// unacknowledged it would come back on every login and hold up the queue behind it. A network
// scripted by the test logs the device in and sends one malformed and one good message.
TEST(ScriptedNetwork, MalformedNumberedEventsAreAcknowledged) {
  // mu, cv and acked are shared between the server's callback thread and the test thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> acked;
  ServerHandlers h;
  h.message = [&](const std::shared_ptr<WsConn>& c, std::string text) {
    auto f = DecodeFrame(text);
    if (!f) return;
    if (f->kind == FrameKind::Request && f->name == "login") {
      c->Send(EncodeFrame(Response(f->id, Json{{"push_name", "Loja"}})));
      // seq 7 has no info object, so the client cannot read it. It must still be acknowledged.
      Json bad = {{"seq", 7}, {"message", Json::object()}};  // no info
      c->Send(EncodeFrame(EventFrame("message", bad)));
      Json good = {{"seq", 8},
                   {"info", {{"chat", "5511900000001@s.whatsapp.net"}, {"sender", "5511900000001@s.whatsapp.net"},
                             {"id", "ok"}, {"ts", 1}}},
                   {"message", {{"conversation", "oi"}}}};
      c->Send(EncodeFrame(EventFrame("message", good)));
    } else if (f->kind == FrameKind::Event && f->name == "ack") {
      std::lock_guard lk(mu);
      // Each ack event carries a seqs array, and every number is collected.
      for (const auto& s : f->body["seqs"]) acked.push_back(s.get<int64_t>());
      cv.notify_all();
    }
  };
  auto net = HttpWsServer::Listen(0, h);
  ASSERT_TRUE(net) << net.error().Message();
  testutil::TempDir dir;
  auto store = *DeviceStore::Open(dir.Join("device.db"));
  JID device = Phone("5511900000002");
  device.Device = 1;
  // With a saved identity, Connect goes to the login request that the scripted handler answers.
  ASSERT_TRUE(store->SaveIdentity(device, "Loja", "Chrome", "token"));
  auto client = NewClient(store, FastOptions("ws://127.0.0.1:" + std::to_string((*net)->Port()) + "/ws"));
  // Accepting every event lets the good seq 8 be acknowledged too.
  client->AddEventHandler([](const Event&) { return base::Ok(); });
  ASSERT_TRUE(client->Connect());
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, kWait, [&] { return acked.size() >= 2; }));
    // The two acknowledgements may come in either order or in one frame, so only the set is
    // checked.
    EXPECT_THAT(acked, ::testing::UnorderedElementsAre(7, 8));
  }
  client.reset();
  (*net)->Stop();
}

TEST_F(Conformance, ServerAnswersBadFramesWithErrorFrames) {
  auto ws = WsClient::New();
  std::vector<Frame> got;
  // This frame is 10 bytes over kMaxFrameBytes.
  std::string big(kMaxFrameBytes + 10, 'x');
  auto st = ws->Run(
      Deadline(), url_,
      [&] {
        ws->Send("not json");
        // A well-formed send before any login is refused with "not logged in".
        ws->Send(R"({"kind":"req","id":1,"op":"send","args":{"to":"1@s.whatsapp.net"}})");
        ws->Send(big);
        ws->Send(R"({"kind":"req","id":2,"op":"nope"})");
        // phone is given as a number, which must be rejected as non-text.
        ws->Send(R"({"kind":"req","id":3,"op":"phone.scan","args":{"phone":5,"code":"x"}})");
      },
      [&](std::string text) {
        auto f = DecodeFrame(text);
        ASSERT_TRUE(f) << text;
        got.push_back(*f);
        // Closing after the fifth answer ends Run. Each bad frame gets exactly one answer, in
        // order.
        if (got.size() == 5) ws->Close();
      });
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].kind, FrameKind::Error);
  EXPECT_EQ(got[1].error, "not logged in");
  EXPECT_EQ(got[2].kind, FrameKind::Error);
  EXPECT_NE(got[2].error.find("exceeds the limit"), std::string::npos);
  EXPECT_NE(got[3].error.find("unknown operation"), std::string::npos) << got[3].error;
  EXPECT_EQ(got[4].error, "phone must be text");
  // Still serving.
  EXPECT_TRUE(PhoneRequest(Deadline(), url_, "phone.pairing", Json::object()));
}

TEST_F(Conformance, ServesThePhonePageAndOnlyKnownPaths) {
  std::string base = url_.substr(0, url_.size() - 3);
  base.replace(0, 2, "http");
  auto page = HttpDo(Deadline(), "GET", base + "/phone", "", "", 1 << 20);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->contentType.find("text/html"), std::string::npos);
  EXPECT_NE(page->body.find("phone.scan"), std::string::npos);
  // "/phone/../x" must not be resolved to the phone page.
  for (const char* path : {"/", "/mms/none", "/pic/5511", "/phone/../x"}) {
    auto r = HttpDo(Deadline(), "GET", base + path, "", "", 1 << 20);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
}

// The first line of the server's answer to a hand-written request.
std::string RawStatusLine(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The returned text never equals a status line, so a failed connect shows up as a mismatch.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!write(fd, request.data(), request.size());
  std::string got;
  char buf[256];
  // Reading stops at the first CRLF. If none arrives, find returns npos and the whole reply is
  // returned.
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got.substr(0, got.find("\r\n"));
}

TEST_F(Conformance, RefusesForeignHostsAndOrigins) {
  uint16_t port = server_->Port();
  std::string self = "127.0.0.1:" + std::to_string(port);
  std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: " + self +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string request, want;
  } cases[] = {
      {"GET /phone HTTP/1.1\r\nHost: " + self + "\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /phone HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /phone HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) + "\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"GET /phone HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {upgrade + "\r\n", "HTTP/1.1 101 Switching Protocols"},
      {upgrade + "Origin: http://" + self + "\r\n\r\n", "HTTP/1.1 101 Switching Protocols"},
      {upgrade + "Origin: http://attacker.example\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {upgrade + "Origin: null\r\n\r\n", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(RawStatusLine(port, c.request), c.want) << c.request;
}

TEST_F(Conformance, LongOfflineQueueArrivesInOrderInRounds) {
  server_->Stop();
  server_.reset();
  // The server is restarted with these arguments before pairing, so both devices pair with it.
  StartServer(0, false, 3);
  auto a = Pair("5511900000121");
  auto b = Pair("5511900000122");
  b->client->Disconnect();
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    auto r = a->client->SendMessage(Deadline(), b->Me(), Text("fila " + std::to_string(i)));
    ASSERT_TRUE(r);
    ids.push_back(r->ID);
  }
  size_t from = b->log.Size();
  ASSERT_TRUE(b->client->Connect());
  // Waiting for the last id is enough because the network delivers in order.
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(ids.back()), from));
  std::vector<std::string> got;
  // Only this test's ids are kept; they must appear exactly once each and in send order.
  for (auto& m : b->log.All<MessageEvent>())
    if (std::find(ids.begin(), ids.end(), m.Info.ID) != ids.end()) got.push_back(m.Info.ID);
  EXPECT_EQ(got, ids);
}

TEST_F(Conformance, ConnectedComesBeforeQueuedEvents) {
  auto a = Pair("5511900000111");
  auto b = Pair("5511900000112");
  b->client->Disconnect();
  auto sent = a->client->SendMessage(Deadline(), b->Me(), Text("na fila"));
  ASSERT_TRUE(sent);
  size_t from = b->log.Size();
  ASSERT_TRUE(b->client->Connect());
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(sent->ID), from));
  // The first event logged after reconnecting must be Connected, ahead of the queued message.
  auto first = b->log.FirstFrom(from);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<Connected>(*first)) << EventTypeName(*first);
}

}  // namespace
}  // namespace vyn::simnet
