// The client boundary against the simulated network, in process on a random loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/crypto.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"
#include "testutil/tempdir.hpp"
#include "wa/client.hpp"
#include "wa/mediacrypto.hpp"
#include "wa/sim/client.hpp"
#include "wa/sim/frame.hpp"
#include "simnet/phone.hpp"
#include "simnet/server.hpp"
#include "wa/sim/transport.hpp"

namespace vyn::simnet {
namespace {

using namespace wa;
using namespace wa::sim;

using namespace std::chrono_literals;
using base::Json;

// Bounds a hang only: every wait is on a condition.
constexpr auto kWait = 60s;

base::Context Deadline(std::chrono::seconds s = kWait) {
  return base::Context::WithTimeout(base::Context::Background(), s).first;
}

JID J(const std::string& s) { return *ParseJIDText(s); }
JID Phone(const std::string& digits) { return JID(digits, std::string(kUserServer)); }

// Collects a client's events; waits are on a predicate, never on time alone.
class EventLog {
 public:
  void Add(const Event& e) {
    {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }

  // The first event of type T at or after position from that satisfies pred.
  template <typename T>
  std::optional<T> Wait(std::function<bool(const T&)> pred = nullptr, size_t from = 0) {
    std::unique_lock lk(mu_);
    std::optional<T> found;
    cv_.wait_for(lk, kWait, [&] {
      for (size_t i = from; i < events_.size(); ++i)
        if (auto* v = std::get_if<T>(&events_[i]); v && (!pred || pred(*v))) {
          found = *v;
          return true;
        }
      return false;
    });
    return found;
  }

  // Every event of type T so far, from position from on.
  template <typename T>
  std::vector<T> All(size_t from = 0) {
    std::lock_guard lk(mu_);
    std::vector<T> out;
    for (size_t i = from; i < events_.size(); ++i)
      if (auto* v = std::get_if<T>(&events_[i])) out.push_back(*v);
    return out;
  }

  std::optional<Event> FirstFrom(size_t from) {
    std::lock_guard lk(mu_);
    if (from >= events_.size()) return std::nullopt;
    return events_[from];
  }

  size_t Size() {
    std::lock_guard lk(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Keeps what a client logs; waits are on a predicate.
class LogRecorder : public Logger {
 public:
  void Log(LogLevel level, std::string_view message) const override {
    {
      std::lock_guard lk(mu_);
      lines_.emplace_back(level, std::string(message));
    }
    cv_.notify_all();
  }
  bool Wait(LogLevel level, const std::string& part) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] {
      for (const auto& [l, m] : lines_)
        if (l == level && m.find(part) != std::string::npos) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::pair<LogLevel, std::string>> lines_;
};

ClientOptions FastOptions(const std::string& url) {
  ClientOptions o;
  o.networkURL = url;
  o.backoff = BackoffPolicy{20ms, 200ms, 0.2};
  o.requestTimeout = kWait;
  return o;
}

struct TestDevice {
  testutil::TempDir dir;
  std::shared_ptr<DeviceStore> store;
  EventLog log;  // outlives the client, whose threads write to it
  std::unique_ptr<Client> client;
  std::string phone;

  TestDevice(const std::string& url, ClientOptions opts = {}, std::shared_ptr<Logger> logger = nullptr) {
    store = *DeviceStore::Open(dir.Join("device.db"));
    if (opts.networkURL.empty()) opts = FastOptions(url);
    client = NewClient(store, opts, std::move(logger));
    client->AddEventHandler([this](const Event& e) {
      log.Add(e);
      return base::Ok();
    });
  }
  JID Me() const { return Phone(phone); }
};

class Conformance : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(0); }

  void StartServer(uint16_t port, bool demo = false, int flushBatch = 500) {
    auto s = Server::Start(ServerOptions{port, data_.Path(), demo, flushBatch});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    url_ = server_->NetworkURL();
  }

  Json PhoneOp(const std::string& op, const Json& args) {
    auto r = PhoneRequest(Deadline(), url_, op, args);
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().Message());
    return r ? *r : Json();
  }

  static CompanionProps Props(bool fullSync = false, uint32_t days = 0) {
    CompanionProps props;
    props.Os = "Chrome (Linux)";
    props.PlatformType = 1;
    props.RequireFullSync = fullSync;
    props.FullSyncDaysLimit = days;
    return props;
  }

  // Links a new device to phone through the pairing queue and a phone scan.
  std::unique_ptr<TestDevice> Pair(const std::string& phone, CompanionProps props = Props(),
                                   std::shared_ptr<Logger> logger = nullptr) {
    auto d = std::make_unique<TestDevice>(url_, ClientOptions{}, std::move(logger));
    d->phone = phone;
    auto qr = d->client->GetQRChannel(base::Context::Background());
    EXPECT_TRUE(qr);
    d->client->SetCompanionProps(props);
    EXPECT_TRUE(d->client->Connect());
    auto st = ScanNextCode(Deadline(), url_, **qr, phone);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(d->log.Wait<Connected>());
    return d;
  }

  testutil::TempDir data_;
  std::unique_ptr<Server> server_;
  std::string url_;
};

MessageContent Text(const std::string& s) {
  MessageContent m;
  m.Conversation = s;
  return m;
}

auto WithID(const std::string& id) {
  return std::function<bool(const MessageEvent&)>([id](const MessageEvent& m) { return m.Info.ID == id; });
}

TEST_F(Conformance, PairingCodesRotateThenTimeOut) {
  ClientOptions o = FastOptions(url_);
  o.firstCodeTTL = 60ms;
  o.nextCodeTTL = 20ms;
  o.codeCount = 3;
  TestDevice d(url_, o);
  auto qr = d.client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(qr);
  ASSERT_TRUE(d.client->Connect());
  std::vector<std::string> codes;
  std::string last;
  while (auto item = (*qr)->Next(Deadline())) {
    if (item->Event == "code") codes.push_back(item->Code);
    last = item->Event;
  }
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(last, "timeout");
  std::set<std::string> refs;
  for (const auto& c : codes) {
    auto parts = base::Split(c, ',');
    ASSERT_EQ(parts.size(), 4u) << c;
    refs.insert(parts[0]);
    EXPECT_EQ(base::Base64Decode(parts[1])->size(), 32u);
  }
  EXPECT_EQ(refs.size(), 3u);
  EXPECT_FALSE(d.client->IsConnected());
  EXPECT_FALSE(d.store->ID());
  // The network withdraws the expired code (the client's stop reaches it on its own connection,
  // in no fixed order with ours); then it cannot be scanned.
  auto offered = [&] {
    const Json pairing = PhoneOp("phone.pairing", Json::object());
    for (const auto& c : pairing["codes"])
      if (c["code"] == codes.back()) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (offered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(offered());
  auto r = PhoneRequest(Deadline(), url_, "phone.scan", Json{{"phone", "5511900000009"}, {"code", codes.back()}});
  EXPECT_FALSE(r);
}

TEST_F(Conformance, PairingLinksDeviceWithHistoryAndSurvivesReconnect) {
  // The phone already has a conversation before the device links.
  PhoneOp("phone.send", Json{{"from", "5511900000002"}, {"to", "5511900000002"}, {"text", "self"}});
  PhoneOp("phone.send", Json{{"from", "5511900000001"}, {"to", "5511900000002"}, {"text", "antes do pareamento"}});
  auto a = Pair("5511900000002");
  auto ps = a->log.Wait<PairSuccess>();
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->ID.User, "5511900000002");
  EXPECT_NE(ps->ID.Device, 0);
  ASSERT_TRUE(a->store->ID());
  EXPECT_EQ(*a->store->ID(), ps->ID);
  EXPECT_FALSE(a->store->PushName().empty());
  EXPECT_TRUE(a->log.Wait<PushNameEvent>());
  auto hs = a->log.Wait<HistorySyncEvent>([](const HistorySyncEvent& h) {
    for (auto& c : h.Conversations)
      if (c.ID == "5511900000001@s.whatsapp.net") return true;
    return false;
  });
  ASSERT_TRUE(hs);
  for (auto& c : hs->Conversations) {
    if (c.ID != "5511900000001@s.whatsapp.net") continue;
    ASSERT_FALSE(c.Messages.empty());
    EXPECT_EQ(c.Messages.back().Message->Conversation, "antes do pareamento");
    EXPECT_EQ(c.UnreadCount, 1u);
    EXPECT_FALSE(c.Messages.back().Key->FromMe);
  }
  EXPECT_TRUE(a->client->IsConnected());
  // A paired device logs in again after Disconnect and gets no second history.
  a->client->Disconnect();
  EXPECT_FALSE(a->client->IsConnected());
  size_t before = a->log.All<Connected>().size();
  ASSERT_TRUE(a->client->Connect());
  ASSERT_TRUE(a->log.Wait<Connected>(nullptr, 0));
  EXPECT_TRUE(a->log.Wait<Connected>([&, n = size_t(0)](const Connected&) mutable { return ++n > before; }));
  // The first history comes again only when its acknowledgement had not left before the
  // disconnect (a redelivery, the same conversations); a new history never comes.
  auto histories = a->log.All<HistorySyncEvent>();
  ASSERT_GE(histories.size(), 1u);
  EXPECT_LE(histories.size(), 2u);
  for (const auto& h : histories) {
    EXPECT_EQ(h.SyncType, histories[0].SyncType);
    EXPECT_EQ(h.Conversations.size(), histories[0].Conversations.size());
  }
}

std::vector<MessageContent> EveryKind() {
  std::vector<MessageContent> out;
  out.push_back(Text("olá"));
  MessageContent m;
  m.ExtendedText = ExtendedTextMessage{"veja\nhttps://x.y", "https://x.y", 0, ContextInfo{"Q1", ""}};
  out.push_back(m);
  for (auto slot : {&MessageContent::Image, &MessageContent::Video, &MessageContent::Audio, &MessageContent::Document,
                    &MessageContent::Sticker}) {
    MessageContent x;
    MediaMessage media;
    media.Mimetype = "image/jpeg";
    media.Caption = "c";
    media.DirectPath = "/mms/image/x";
    media.MediaKey = std::string(32, 'k');
    media.FileSHA256 = std::string(32, 's');
    media.FileEncSHA256 = std::string(32, 'e');
    media.FileLength = 10;
    media.PTT = slot == &MessageContent::Audio;
    x.*slot = media;
    out.push_back(x);
  }
  m = {};
  m.Location = LocationMessage{-23.5, -46.25, "", ""};
  out.push_back(m);
  m = {};
  m.LiveLocation = LiveLocationMessage{1, 2, "c"};
  out.push_back(m);
  m = {};
  m.Contact = ContactMessage{"Ana", "BEGIN:VCARD\nVERSION:3.0\nFN:Ana\nEND:VCARD"};
  out.push_back(m);
  m = {};
  m.PollCreation = PollCreationMessage{"Qual?", {"a", "b", "c"}, 1};
  out.push_back(m);
  out.push_back(BuildRevoke("5511900000011@s.whatsapp.net", "", "R1"));
  out.push_back(BuildEdit("5511900000011@s.whatsapp.net", "R1", Text("editado")));
  m = {};
  m.Reaction = ReactionMessage{MessageKey{"5511900000011@s.whatsapp.net", true, "R1", ""}, "❤️", 1};
  out.push_back(m);
  m = {};
  m.Template = TemplateMessage{HydratedTemplate{"t", ""}};
  out.push_back(m);
  m = {};
  m.HighlyStructured = HighlyStructuredMessage{std::nullopt, "el", {"p"}};
  out.push_back(m);
  m = {};
  m.List = ListMessage{"L", "d"};
  out.push_back(m);
  m = {};
  m.Buttons = ButtonsMessage{"b"};
  out.push_back(m);
  m = {};
  m.ViewOnceV2 = ViewOnceMessage{Box<MessageContent>(Text("uma vez"))};
  out.push_back(m);
  return out;
}

TEST_F(Conformance, TwoAccountsExchangeEveryKindWithReceipts) {
  auto a = Pair("5511900000011");
  auto b = Pair("5511900000012");
  auto kinds = EveryKind();
  std::vector<std::string> ids;
  for (const auto& k : kinds) {
    auto r = a->client->SendMessage(Deadline(), b->Me(), k);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_GT(r->Timestamp, 0);
    ids.push_back(r->ID);
  }
  for (size_t i = 0; i < kinds.size(); ++i) {
    auto got = b->log.Wait<MessageEvent>(WithID(ids[i]));
    ASSERT_TRUE(got) << i;
    ASSERT_TRUE(got->Message) << i;
    EXPECT_TRUE(*got->Message == kinds[i]) << i << ": " << ContentToJson(*got->Message).dump();
    EXPECT_EQ(got->Info.Chat, a->Me());
    EXPECT_EQ(got->Info.Sender.User, a->phone);
    EXPECT_FALSE(got->Info.IsFromMe);
    EXPECT_FALSE(got->Info.PushName.empty());
  }
  // Delivery receipt from b, then read after b marks read.
  auto delivered = a->log.Wait<ReceiptEvent>([&](const ReceiptEvent& r) {
    return r.Type.empty() && r.MessageIDs == std::vector<std::string>{ids[0]};
  });
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->Chat, b->Me());
  EXPECT_EQ(delivered->Sender, b->Me());
  EXPECT_FALSE(delivered->IsGroup);
  ASSERT_TRUE(b->client->MarkRead({ids[0], ids[1]}, 1700000000, a->Me(), JID()));
  auto read = a->log.Wait<ReceiptEvent>([](const ReceiptEvent& r) { return r.Type == "read"; });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->MessageIDs, (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(read->Sender, b->Me());
  // The phone of a sees the message it sent from the linked device.
  auto state = PhoneOp("phone.state", Json{{"phone", a->phone}});
  bool seen = false;
  for (auto& m : state["messages"]) seen |= m["id"] == ids[0] && m["from_me"] == true;
  EXPECT_TRUE(seen);
}

TEST_F(Conformance, EveryDeviceOfAnAccountSeesItsMessages) {
  auto a1 = Pair("5511900000131");
  auto a2 = Pair("5511900000131");
  auto b = Pair("5511900000132");
  ASSERT_NE(a1->store->ID()->Device, a2->store->ID()->Device);
  auto out = a1->client->SendMessage(Deadline(), b->Me(), Text("de um aparelho"));
  ASSERT_TRUE(out);
  auto own = a2->log.Wait<MessageEvent>(WithID(out->ID));
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->Info.IsFromMe);
  EXPECT_EQ(own->Info.Chat, b->Me());
  auto in = b->client->SendMessage(Deadline(), a1->Me(), Text("para os dois"));
  ASSERT_TRUE(in);
  for (auto* d : {a1.get(), a2.get()}) {
    auto got = d->log.Wait<MessageEvent>(WithID(in->ID));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->Info.IsFromMe);
    EXPECT_EQ(got->Info.Chat, b->Me());
  }
  // Reading on one device tells the other.
  ASSERT_TRUE(a1->client->MarkRead({in->ID}, 1, b->Me(), JID()));
  EXPECT_TRUE(a2->log.Wait<ReceiptEvent>([](const ReceiptEvent& r) { return r.Type == "read-self"; }));
  EXPECT_TRUE(b->log.Wait<ReceiptEvent>([&](const ReceiptEvent& r) { return r.Type == "read" && r.Sender == a1->Me(); }));
}

TEST_F(Conformance, ReadReceiptsFollowThePrivacySetting) {
  auto a = Pair("5511900000141");
  auto b = Pair("5511900000142");
  ASSERT_TRUE(b->client->SetPrivacySetting(Deadline(), kPrivacyReadReceipts, "none"));
  auto m = a->client->SendMessage(Deadline(), b->Me(), Text("leu?"));
  ASSERT_TRUE(m);
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(m->ID)));
  ASSERT_TRUE(b->client->MarkRead({m->ID}, 1, a->Me(), JID()));
  // Whatever b's read would have sent reaches a before this later message.
  auto marker = b->client->SendMessage(Deadline(), a->Me(), Text("marcador"));
  ASSERT_TRUE(marker);
  ASSERT_TRUE(a->log.Wait<MessageEvent>(WithID(marker->ID)));
  for (auto& r : a->log.All<ReceiptEvent>()) EXPECT_NE(r.Type, "read");
}

TEST_F(Conformance, CallerChosenIdDeliversOnce) {
  auto a = Pair("5511900000021");
  auto b = Pair("5511900000022");
  auto first = a->client->SendMessage(Deadline(), b->Me(), Text("uma vez"), SendExtra{"CRM-STABLE-1"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, "CRM-STABLE-1");
  auto again = a->client->SendMessage(Deadline(), b->Me(), Text("uma vez"), SendExtra{"CRM-STABLE-1"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, "CRM-STABLE-1");
  EXPECT_EQ(again->Timestamp, first->Timestamp);
  auto marker = a->client->SendMessage(Deadline(), b->Me(), Text("marcador"));
  ASSERT_TRUE(marker);
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(marker->ID)));
  int copies = 0;
  for (auto& m : b->log.All<MessageEvent>()) copies += m.Info.ID == "CRM-STABLE-1";
  EXPECT_EQ(copies, 1);
}

TEST_F(Conformance, GroupsFanOutWithReceiptsAndInfoEvents) {
  auto a = Pair("5511900000031");
  auto b = Pair("5511900000032");
  auto c = Pair("5511900000033");
  auto g = a->client->CreateGroup(Deadline(), "Vendas", {b->Me(), c->Me(), JID("abc", std::string(kUserServer))});
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->JID.Server, kGroupServer);
  EXPECT_EQ(g->Name, "Vendas");
  ASSERT_EQ(g->Participants.size(), 3u);
  EXPECT_TRUE(g->Participants[0].IsSuperAdmin);
  EXPECT_TRUE(b->log.Wait<GroupInfoEvent>([&](const GroupInfoEvent& e) { return e.JID == g->JID; }));

  auto sent = a->client->SendMessage(Deadline(), g->JID, Text("bom dia, equipe"));
  ASSERT_TRUE(sent);
  for (auto* d : {b.get(), c.get()}) {
    auto m = d->log.Wait<MessageEvent>(WithID(sent->ID));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Info.IsGroup);
    EXPECT_EQ(m->Info.Chat, g->JID);
    EXPECT_EQ(m->Info.Sender.User, a->phone);
  }
  for (auto* d : {b.get(), c.get()}) {
    auto r = a->log.Wait<ReceiptEvent>([&](const ReceiptEvent& e) {
      return e.IsGroup && e.Chat == g->JID && e.Sender == d->Me() && e.Type.empty();
    });
    EXPECT_TRUE(r) << d->phone;
  }
  ASSERT_TRUE(b->client->MarkRead({sent->ID}, 1, g->JID, a->Me()));
  EXPECT_TRUE(a->log.Wait<ReceiptEvent>([&](const ReceiptEvent& e) {
    return e.Type == "read" && e.IsGroup && e.Sender == b->Me() && e.MessageIDs.front() == sent->ID;
  }));

  ASSERT_TRUE(a->client->SetGroupName(Deadline(), g->JID, "Vendas SP"));
  ASSERT_TRUE(a->client->SetGroupTopic(Deadline(), g->JID, "", "", "metas"));
  EXPECT_TRUE(c->log.Wait<GroupInfoEvent>([](const GroupInfoEvent& e) { return e.Name && *e.Name == "Vendas SP"; }));
  auto info = b->client->GetGroupInfo(Deadline(), g->JID);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "Vendas SP");
  EXPECT_EQ(info->Topic, "metas");
  // Only admins change members; promote b, then b removes c.
  EXPECT_FALSE(b->client->UpdateGroupParticipants(Deadline(), g->JID, {c->Me()}, kParticipantRemove));
  ASSERT_TRUE(a->client->UpdateGroupParticipants(Deadline(), g->JID, {b->Me()}, kParticipantPromote));
  ASSERT_TRUE(b->client->UpdateGroupParticipants(Deadline(), g->JID, {c->Me()}, kParticipantRemove));
  EXPECT_TRUE(c->log.Wait<GroupInfoEvent>([&](const GroupInfoEvent& e) { return !e.Leave.empty() && e.Leave[0] == c->Me(); }));
  EXPECT_FALSE(c->client->SendMessage(Deadline(), g->JID, Text("ainda estou?")));
  auto joined = b->client->GetJoinedGroups(Deadline());
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->size(), 1u);
  EXPECT_EQ((*joined)[0].Participants.size(), 2u);
  ASSERT_TRUE(b->client->LeaveGroup(Deadline(), g->JID));
  EXPECT_TRUE(b->client->GetJoinedGroups(Deadline())->empty());
}

TEST_F(Conformance, PresenceAndTyping) {
  auto a = Pair("5511900000041");
  auto b = Pair("5511900000042");
  auto hello = a->client->SendMessage(Deadline(), b->Me(), Text("oi"));  // makes them contacts
  ASSERT_TRUE(hello);
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(hello->ID)));
  ASSERT_TRUE(b->client->SendPresence(kPresenceAvailable));
  auto p = a->log.Wait<PresenceEvent>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->From, b->Me());
  EXPECT_FALSE(p->Unavailable);
  ASSERT_TRUE(b->client->SendChatPresence(a->Me(), kChatComposing, ""));
  auto cp = a->log.Wait<ChatPresenceEvent>();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->Chat, b->Me());
  EXPECT_EQ(cp->State, "composing");
  EXPECT_FALSE(b->client->SendPresence("away"));
  EXPECT_FALSE(b->client->SendChatPresence(a->Me(), "typing", ""));
}

class MemFile : public DownloadFile {
 public:
  explicit MemFile(size_t limit = SIZE_MAX) : limit_(limit) {}
  std::string data;
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data.size() - std::min(pos_, data.size()));
    std::copy_n(data.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override {
    auto r = WriteAt(d, static_cast<int64_t>(pos_));
    if (r) pos_ += *r;
    return r;
  }
  base::Result<int64_t> Seek(int64_t off, int whence) override {
    pos_ = static_cast<size_t>(off + (whence == 1 ? static_cast<int64_t>(pos_) : whence == 2 ? static_cast<int64_t>(data.size()) : 0));
    return static_cast<int64_t>(pos_);
  }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    size_t o = std::min(static_cast<size_t>(off), data.size());
    size_t n = std::min(buf.size(), data.size() - o);
    std::copy_n(data.data() + o, n, buf.data());
    return n;
  }
  base::Result<size_t> WriteAt(std::string_view d, int64_t off) override {
    size_t o = static_cast<size_t>(off);
    if (o + d.size() > limit_) return base::Error("media exceeds allowed size");
    if (data.size() < o + d.size()) data.resize(o + d.size());
    std::copy(d.begin(), d.end(), data.begin() + static_cast<std::ptrdiff_t>(o));
    return d.size();
  }
  base::Status Truncate(int64_t size) override {
    data.resize(static_cast<size_t>(size));
    return {};
  }
  base::Result<int64_t> Stat() override { return static_cast<int64_t>(data.size()); }

 private:
  size_t limit_;
  size_t pos_ = 0;
};

TEST_F(Conformance, MediaRoundTripAndTamperedBlob) {
  auto a = Pair("5511900000051");
  auto b = Pair("5511900000052");
  std::string photo = "\xFF\xD8\xFF\xE0" + base::RandomBytes(5000);
  auto up = a->client->Upload(Deadline(), photo, kMediaImage);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->FileLength, photo.size());
  EXPECT_EQ(up->MediaKey.size(), 32u);
  MediaMessage media;
  media.Mimetype = "image/jpeg";
  media.Caption = "foto";
  media.URL = up->URL;
  media.DirectPath = up->DirectPath;
  media.MediaKey = up->MediaKey;
  media.FileSHA256 = up->FileSHA256;
  media.FileEncSHA256 = up->FileEncSHA256;
  media.FileLength = up->FileLength;
  MessageContent m;
  m.Image = media;
  auto sent = a->client->SendMessage(Deadline(), b->Me(), m);
  ASSERT_TRUE(sent);
  auto got = b->log.Wait<MessageEvent>(WithID(sent->ID));
  ASSERT_TRUE(got && got->Message && got->Message->Image);
  const auto& img = *got->Message->Image;
  DownloadRequest req{img.DirectPath, img.FileEncSHA256, img.FileSHA256, img.MediaKey, 0, std::string(kMediaImage), ""};
  MemFile f;
  auto st = b->client->DownloadToFile(Deadline(), req, f);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(f.data, photo);

  // The caller's bound applies; a failed verification writes nothing.
  MemFile small(1000);
  EXPECT_FALSE(b->client->DownloadToFile(Deadline(), req, small));
  // Wrong declared digest and a path outside the media store.
  auto wrong = req;
  wrong.FileSHA256[0] ^= 1;
  MemFile f2;
  auto bad = b->client->DownloadToFile(Deadline(), wrong, f2);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kMediaVerification));
  EXPECT_TRUE(f2.data.empty());
  auto escape = req;
  escape.DirectPath = "/mms/../phone";
  EXPECT_FALSE(b->client->DownloadToFile(Deadline(), escape, f2));

  // Flip one byte of the stored blob: verification must fail.
  {
    auto db = base::sqlite::Db::Open(data_.Join("network.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("UPDATE blobs SET data = CAST(substr(data, 1, 20) AS BLOB) || x'00' || "
                            "substr(data, 22) WHERE path = ?",
                            {img.DirectPath}));
  }
  MemFile f3;
  auto tampered = b->client->DownloadToFile(Deadline(), req, f3);
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().Is(kMediaVerification)) << tampered.error().Message();
}

TEST_F(Conformance, BlocklistStopsDelivery) {
  auto a = Pair("5511900000061");
  auto b = Pair("5511900000062");
  auto list = b->client->UpdateBlocklist(Deadline(), a->Me(), kBlock);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector<JID>{a->Me()});
  auto blocked = a->client->SendMessage(Deadline(), b->Me(), Text("bloqueado"));
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(b->client->UpdateBlocklist(Deadline(), a->Me(), kUnblock));
  EXPECT_TRUE(b->client->GetBlocklist(Deadline())->empty());
  auto after = a->client->SendMessage(Deadline(), b->Me(), Text("liberado"));
  ASSERT_TRUE(after);
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(after->ID)));
  for (auto& m : b->log.All<MessageEvent>()) EXPECT_NE(m.Info.ID, blocked->ID);
}

TEST_F(Conformance, ProfilePrivacyAndLookup) {
  auto a = Pair("5511900000071");
  auto b = Pair("5511900000072");
  ASSERT_TRUE(a->client->SetStatusMessage(Deadline(), "Disponível"));
  EXPECT_FALSE(a->client->GetProfilePictureInfo(Deadline(), a->Me())->has_value());
  std::string pic = "\xFF\xD8\xFF" + std::string(100, 'p');
  ASSERT_TRUE(a->client->SetProfilePicture(Deadline(), a->Me(), pic));
  EXPECT_FALSE(a->client->SetProfilePicture(Deadline(), b->Me(), pic));
  auto info = b->client->GetProfilePictureInfo(Deadline(), a->Me());
  ASSERT_TRUE(info && info->has_value());
  auto http = HttpDo(Deadline(), "GET", (*info)->URL, "", "", 1 << 20);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->body, pic);

  // Hidden from everyone else once the setting says so.
  ASSERT_TRUE(a->client->SetPrivacySetting(Deadline(), kPrivacyProfile, "none"));
  EXPECT_FALSE(b->client->GetProfilePictureInfo(Deadline(), a->Me())->has_value());
  EXPECT_TRUE(a->client->GetProfilePictureInfo(Deadline(), a->Me())->has_value());
  ASSERT_TRUE(a->client->SetPrivacySetting(Deadline(), kPrivacyProfile, "all"));

  auto priv = a->client->GetPrivacySettings(Deadline());
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->LastSeen, "all");
  auto set = a->client->SetPrivacySetting(Deadline(), kPrivacyLastSeen, "contacts");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->LastSeen, "contacts");
  EXPECT_FALSE(a->client->SetPrivacySetting(Deadline(), "colour", "all"));
  EXPECT_FALSE(a->client->SetPrivacySetting(Deadline(), kPrivacyOnline, "everyone"));

  auto on = a->client->IsOnWhatsApp(Deadline(), {"+5511900000072", "+5511900009999"});
  ASSERT_TRUE(on);
  ASSERT_EQ(on->size(), 2u);
  EXPECT_EQ((*on)[0].Query, "+5511900000072");
  EXPECT_TRUE((*on)[0].IsIn);
  EXPECT_EQ((*on)[0].JID, b->Me());
  EXPECT_EQ((*on)[0].PhoneJID, b->Me());
  EXPECT_FALSE((*on)[1].IsIn);
}

// A status, posted from a linked device or from the phone, reaches the devices of the accounts
// that have the poster as a contact, in the status chat with the poster as sender; an account
// without the poster as a contact, or one that blocked it, gets nothing. Each phone lists it; a
// device linked later gets no status chat in its history.
TEST_F(Conformance, AStatusReachesTheDevicesOfThePostersContactsOnly) {
  auto poster = Pair("5511900000101");
  auto viewer = Pair("5511900000102");
  auto stranger = Pair("5511900000103");
  auto blocker = Pair("5511900000104");
  // Writing to the poster makes it a contact of the viewer and of the blocker.
  ASSERT_TRUE(viewer->client->SendMessage(Deadline(), poster->Me(), Text("oi")));
  ASSERT_TRUE(blocker->client->SendMessage(Deadline(), poster->Me(), Text("oi")));
  ASSERT_TRUE(blocker->client->UpdateBlocklist(Deadline(), poster->Me(), kBlock));

  MessageContent text;
  text.ExtendedText.emplace();
  text.ExtendedText->Text = "do computador";
  text.ExtendedText->BackgroundArgb = 0xFF075E54;
  auto fromDevice = poster->client->SendMessage(Deadline(), J("status@s.whatsapp.net"), text);
  ASSERT_TRUE(fromDevice);
  Json fromPhone = PhoneOp("phone.status", Json{{"from", poster->phone}, {"text", "do telefone"}});
  ASSERT_TRUE(fromPhone["id"].is_string());
  const std::map<std::string, std::string> posted = {{fromDevice->ID, "do computador"},
                                                     {fromPhone["id"].get<std::string>(), "do telefone"}};
  for (const auto& [id, want] : posted) {
    SCOPED_TRACE(want);
    auto seen = viewer->log.Wait<MessageEvent>(WithID(id));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Info.Chat.String(), "status@s.whatsapp.net");
    EXPECT_EQ(seen->Info.Sender.ToNonAD(), poster->Me());
    EXPECT_FALSE(seen->Info.IsFromMe);
    ASSERT_TRUE(seen->Message && seen->Message->ExtendedText);
    EXPECT_EQ(seen->Message->ExtendedText->Text, want);
  }

  // Markers sent after the statuses: once each arrived, a status would have arrived before it.
  for (auto* other : {stranger.get(), blocker.get()}) {
    auto marker = viewer->client->SendMessage(Deadline(), other->Me(), Text("marca"));
    ASSERT_TRUE(marker);
    ASSERT_TRUE(other->log.Wait<MessageEvent>(WithID(marker->ID)));
    for (const auto& m : other->log.All<MessageEvent>())
      EXPECT_NE(m.Info.Chat.String(), "status@s.whatsapp.net") << other->phone << " got " << m.Info.ID;
  }

  // The phones' lists: the viewer's has both from the poster, the poster's has them as its own.
  auto statusesOf = [&](const std::string& phone) {
    std::map<std::string, std::pair<bool, std::string>> out;  // id → (from me, author)
    const Json state = PhoneOp("phone.state", Json{{"phone", phone}});
    for (const auto& m : state["messages"])
      if (m["chat"] == "status@s.whatsapp.net") out[m["id"]] = {m["from_me"].get<bool>(), m["author"]};
    return out;
  };
  const std::string posterJID = poster->Me().String();
  auto mine = statusesOf(poster->phone), seenByViewer = statusesOf(viewer->phone);
  for (const auto& [id, want] : posted) {
    EXPECT_EQ(mine[id], std::make_pair(true, posterJID)) << want;
    EXPECT_EQ(seenByViewer[id], std::make_pair(false, posterJID)) << want;
  }
  EXPECT_TRUE(statusesOf(stranger->phone).empty());
  EXPECT_TRUE(statusesOf(blocker->phone).empty());

  auto refused = PhoneRequest(Deadline(), url_, "phone.status", Json{{"from", poster->phone}, {"text", " "}});
  EXPECT_FALSE(refused);
  refused = PhoneRequest(Deadline(), url_, "phone.status", Json{{"from", "5511900000199"}, {"text", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("no account"));

  // A second device of the viewer gets the chat with the poster in its history, no status chat.
  auto later = Pair(viewer->phone);
  auto hs = later->log.Wait<HistorySyncEvent>([&](const HistorySyncEvent& h) {
    return std::any_of(h.Conversations.begin(), h.Conversations.end(),
                       [&](const auto& c) { return c.ID == posterJID; });
  });
  ASSERT_TRUE(hs);
  for (const auto& h : later->log.All<HistorySyncEvent>())
    for (const auto& c : h.Conversations) EXPECT_NE(c.ID, "status@s.whatsapp.net");
}

TEST_F(Conformance, LogoutUnlinksDevice) {
  auto a = Pair("5511900000081");
  ASSERT_TRUE(a->client->Logout(Deadline()));
  EXPECT_FALSE(a->store->ID());
  EXPECT_FALSE(a->client->IsConnected());
  auto state = PhoneOp("phone.state", Json{{"phone", a->phone}});
  EXPECT_TRUE(state["devices"].empty());
  // The next Connect pairs anew.
  auto qr = a->client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(qr);
  ASSERT_TRUE(a->client->Connect());
  auto item = (*qr)->Next(Deadline());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Event, "code");
  a->client->Disconnect();

  // Unlinking from the phone reaches a connected device as a logged-out event.
  auto b = Pair("5511900000082");
  ASSERT_TRUE(b->store->ID());
  PhoneOp("phone.unlink", Json{{"phone", b->phone}, {"device", b->store->ID()->Device}});
  auto lo = b->log.Wait<LoggedOut>();
  ASSERT_TRUE(lo);
  EXPECT_FALSE(b->store->ID());
}

TEST_F(Conformance, RestartReconnectsAndDeliversOfflineQueue) {
  auto a = Pair("5511900000091");
  auto b = Pair("5511900000092");
  uint16_t port = server_->Port();
  server_->Stop();
  server_.reset();
  ASSERT_TRUE(a->log.Wait<Disconnected>());
  ASSERT_TRUE(b->log.Wait<Disconnected>());
  EXPECT_FALSE(a->client->IsConnected());
  auto offline = a->client->SendMessage(Deadline(), b->Me(), Text("sem rede"));
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().Is(kNoConnection));

  b->client->Disconnect();  // b stays away while a writes
  size_t aConnects = a->log.All<Connected>().size();
  StartServer(port);
  ASSERT_TRUE(a->log.Wait<Connected>([&, n = size_t(0)](const Connected&) mutable { return ++n > aConnects; }));
  auto sent = a->client->SendMessage(Deadline(), b->Me(), Text("enquanto você estava fora"));
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_TRUE(b->client->Connect());
  auto got = b->log.Wait<MessageEvent>(WithID(sent->ID));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message->Conversation, "enquanto você estava fora");
  EXPECT_TRUE(a->log.Wait<ReceiptEvent>([&](const ReceiptEvent& r) { return r.MessageIDs.front() == sent->ID; }));
}

// A device acknowledges an event (for a message: its delivery receipt to the sender) only after
// every handler returned success; what a handler refused comes back with the next connection.
TEST_F(Conformance, AnEventIsAcknowledgedOnlyOnceItsHandlersSucceed) {
  auto a = Pair("5511900000093");
  auto b = Pair("5511900000094");
  std::atomic<int> refusals{1};
  b->client->AddEventHandler([&](const Event& e) -> base::Status {
    auto* m = std::get_if<MessageEvent>(&e);
    if (m && m->Message && m->Message->Conversation == "guardar" && refusals.fetch_sub(1) > 0)
      return base::Error("database or disk is full");
    return base::Ok();
  });
  auto kept = a->client->SendMessage(Deadline(), b->Me(), Text("guardar"));
  ASSERT_TRUE(kept) << kept.error().Message();
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(kept->ID)));
  auto later = a->client->SendMessage(Deadline(), b->Me(), Text("depois"));
  ASSERT_TRUE(later) << later.error().Message();
  auto receiptFor = [&](const std::string& id) {
    return [id](const ReceiptEvent& r) { return r.Type.empty() && r.MessageIDs.front() == id; };
  };
  // Acknowledgements go out in order: the later message's receipt proves the refused one got none.
  ASSERT_TRUE(a->log.Wait<ReceiptEvent>(receiptFor(later->ID)));
  for (const auto& r : a->log.All<ReceiptEvent>()) EXPECT_NE(r.MessageIDs.front(), kept->ID);

  b->client->Disconnect();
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
  for (const auto& m : b->log.All<MessageEvent>(before)) EXPECT_NE(m.Info.ID, later->ID);
}

// A Disconnect that lands while the WebSocket handshake waits for its answer ends the connection
// at once; it once waited for the handshake's own 30 s timer. A network that accepts and never
// answers holds the client there; the bound below only catches that hang.
TEST_F(Conformance, DisconnectDuringTheHandshakeEndsTheConnection) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string silent = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ws";

  TestDevice d(url_, FastOptions(silent));
  auto qr = d.client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(qr);
  ASSERT_TRUE(d.client->Connect());
  timeval tv{60, 0};
  setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(cfd, 0);
  setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request;
  char buf[512];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(cfd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(request.find("Upgrade: websocket"), std::string::npos) << request;  // the handshake waits now

  auto disconnect = std::async(std::launch::async, [&] { d.client->Disconnect(); });
  EXPECT_EQ(disconnect.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  disconnect.wait();
  close(cfd);
  close(lfd);
}

// A numbered event the client cannot read is acknowledged at once (nothing to keep); left
// unacknowledged it would come back on every login and hold up the queue behind it. A network
// scripted by the test logs the device in and sends one malformed and one good message.
TEST(ScriptedNetwork, MalformedNumberedEventsAreAcknowledged) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> acked;
  ServerHandlers h;
  h.message = [&](const std::shared_ptr<WsConn>& c, std::string text) {
    auto f = DecodeFrame(text);
    if (!f) return;
    if (f->kind == FrameKind::Request && f->name == "login") {
      c->Send(EncodeFrame(Response(f->id, Json{{"push_name", "Loja"}})));
      Json bad = {{"seq", 7}, {"message", Json::object()}};  // no info
      c->Send(EncodeFrame(EventFrame("message", bad)));
      Json good = {{"seq", 8},
                   {"info", {{"chat", "5511900000001@s.whatsapp.net"}, {"sender", "5511900000001@s.whatsapp.net"},
                             {"id", "ok"}, {"ts", 1}}},
                   {"message", {{"conversation", "oi"}}}};
      c->Send(EncodeFrame(EventFrame("message", good)));
    } else if (f->kind == FrameKind::Event && f->name == "ack") {
      std::lock_guard lk(mu);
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
  ASSERT_TRUE(store->SaveIdentity(device, "Loja", "Chrome", "token"));
  auto client = NewClient(store, FastOptions("ws://127.0.0.1:" + std::to_string((*net)->Port()) + "/ws"));
  client->AddEventHandler([](const Event&) { return base::Ok(); });
  ASSERT_TRUE(client->Connect());
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, kWait, [&] { return acked.size() >= 2; }));
    EXPECT_THAT(acked, ::testing::UnorderedElementsAre(7, 8));
  }
  client.reset();
  (*net)->Stop();
}

TEST_F(Conformance, ServerAnswersBadFramesWithErrorFrames) {
  auto ws = WsClient::New();
  std::vector<Frame> got;
  std::string big(kMaxFrameBytes + 10, 'x');
  auto st = ws->Run(
      Deadline(), url_,
      [&] {
        ws->Send("not json");
        ws->Send(R"({"kind":"req","id":1,"op":"send","args":{"to":"1@s.whatsapp.net"}})");
        ws->Send(big);
        ws->Send(R"({"kind":"req","id":2,"op":"nope"})");
        ws->Send(R"({"kind":"req","id":3,"op":"phone.scan","args":{"phone":5,"code":"x"}})");
      },
      [&](std::string text) {
        auto f = DecodeFrame(text);
        ASSERT_TRUE(f) << text;
        got.push_back(*f);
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
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!write(fd, request.data(), request.size());
  std::string got;
  char buf[256];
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
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(ids.back()), from));
  std::vector<std::string> got;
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
  auto first = b->log.FirstFrom(from);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<Connected>(*first)) << EventTypeName(*first);
}

TEST_F(Conformance, DemoPhoneGetsContactsAndHistory) {
  server_->Stop();
  server_.reset();
  StartServer(0, true);
  auto a = Pair("5511900000101");
  auto hs = a->log.Wait<HistorySyncEvent>();
  ASSERT_TRUE(hs);
  EXPECT_GE(hs->Conversations.size(), 4u);
  bool lid = false, media = false, group = false;
  for (auto& c : hs->Conversations) {
    group |= c.ID.find("@g.us") != std::string::npos && !c.Name.empty();
    for (auto& m : c.Messages) media |= m.Message && m.Message->Image.has_value();
  }
  auto contact = a->store->GetContact(Phone("5511987650001"));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->PushName, "Mariana Souza");
  auto lidOf = a->store->GetLIDForPN(Phone("5541987650004"));
  ASSERT_TRUE(lidOf);
  lid = lidOf->has_value();
  EXPECT_TRUE(lid);
  EXPECT_TRUE(media);
  EXPECT_TRUE(group);
}

TEST_F(Conformance, HistorySyncHonoursTheCompanionsSettings) {
  const std::string phone = "5511900000151";
  auto sent = [&](const std::string& text) {
    return PhoneOp("phone.send", Json{{"from", "5511900000152"}, {"to", phone}, {"text", text}})["id"].get<std::string>();
  };
  PhoneOp("phone.send", Json{{"from", "5511900000152"}, {"to", "5511900000152"}, {"text", "nota"}});
  PhoneOp("phone.send", Json{{"from", phone}, {"to", "5511900000152"}, {"text", "oi"}});
  std::map<std::string, int64_t> ageDays = {{sent("hoje"), 0}, {sent("semana passada"), 10}, {sent("ano passado"), 400}};
  {
    auto db = base::sqlite::Db::Open(data_.Join("network.db"));
    ASSERT_TRUE(db);
    for (const auto& [id, days] : ageDays)
      ASSERT_TRUE((*db)->Exec("UPDATE history SET ts = ts - ? WHERE id = ?", {days * 86400, id}));
  }
  struct Case {
    const char* name;
    CompanionProps props;
    std::set<std::string> want;
  } cases[] = {
      {"recent only", Props(false, 3650), {"oi", "hoje", "semana passada"}},
      {"full, 5 days", Props(true, 5), {"oi", "hoje"}},
      {"full, 30 days", Props(true, 30), {"oi", "hoje", "semana passada"}},
      {"full, no limit", Props(true, 0), {"oi", "hoje", "semana passada", "ano passado"}},
  };
  for (const auto& c : cases) {
    auto d = Pair(phone, c.props);
    auto hs = d->log.Wait<HistorySyncEvent>();
    ASSERT_TRUE(hs) << c.name;
    std::set<std::string> got;
    for (const auto& conv : hs->Conversations)
      for (const auto& m : conv.Messages)
        if (m.Message) got.insert(m.Message->Conversation);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A phone attaches a file: the kind follows its type, and the message describes exactly those bytes.
TEST_F(Conformance, APhoneSendsAFileAsTheMediaOfItsType) {
  auto d = Pair("5511900000171");
  const std::string bytes = std::string("%PDF-1.4 ") + std::string(3000, 'x');
  struct Case {
    const char* mime;
    std::optional<MediaMessage> MessageContent::*slot;
    bool caption;
  } cases[] = {
      {"image/jpeg", &MessageContent::Image, true},
      {"video/mp4", &MessageContent::Video, true},
      {"audio/ogg", &MessageContent::Audio, false},
      {"application/pdf", &MessageContent::Document, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    auto r = PhoneOp("phone.send", Json{{"from", "5511900000172"}, {"to", "5511900000171"}, {"file", base::Base64Encode(bytes)},
                                        {"mime", c.mime}, {"caption", "veja"}, {"file_name", "tabela.pdf"}});
    auto got = d->log.Wait<MessageEvent>(WithID(r["id"].get<std::string>()));
    ASSERT_TRUE(got && got->Message);
    const auto& media = (*got->Message).*c.slot;
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->Mimetype, c.mime);
    EXPECT_EQ(media->FileLength, bytes.size());
    const auto sum = base::Sha256(bytes);
    EXPECT_EQ(media->FileSHA256, std::string(sum.begin(), sum.end()));
    EXPECT_EQ(media->Caption, c.caption ? "veja" : "");
    EXPECT_EQ(media->FileName, c.slot == &MessageContent::Document ? "tabela.pdf" : "");
  }
  EXPECT_FALSE(PhoneRequest(Deadline(), url_, "phone.send", Json{{"from", "5511900000172"}, {"to", "5511900000171"}, {"file", ""}}));
}

TEST_F(Conformance, PlayedReceiptsReachTheSenderEvenWithoutReadReceipts) {
  auto a = Pair("5511900000161");
  auto b1 = Pair("5511900000162");
  auto b2 = Pair("5511900000162");
  ASSERT_TRUE(b1->client->SetPrivacySetting(Deadline(), kPrivacyReadReceipts, "none"));
  MessageContent voice;
  voice.Audio = MediaMessage{};
  voice.Audio->Mimetype = "audio/ogg; codecs=opus";
  voice.Audio->PTT = true;
  voice.Audio->DirectPath = "/mms/audio/x";
  auto note = a->client->SendMessage(Deadline(), b1->Me(), voice);
  auto text = a->client->SendMessage(Deadline(), b1->Me(), Text("e este?"));
  ASSERT_TRUE(note && text);
  ASSERT_TRUE(b1->log.Wait<MessageEvent>(WithID(text->ID)));
  ASSERT_TRUE(b1->client->MarkRead({text->ID}, 1, a->Me(), JID()));
  ASSERT_TRUE(b1->client->MarkPlayed({note->ID}, 1, a->Me(), JID()));
  auto played = a->log.Wait<ReceiptEvent>([](const ReceiptEvent& r) { return r.Type == "played"; });
  ASSERT_TRUE(played);
  EXPECT_EQ(played->MessageIDs, std::vector<std::string>{note->ID});
  EXPECT_EQ(played->Sender, b1->Me());
  EXPECT_EQ(played->Chat, b1->Me());
  EXPECT_TRUE(b2->log.Wait<ReceiptEvent>([&](const ReceiptEvent& r) {
    return r.Type == "played-self" && r.MessageIDs == std::vector<std::string>{note->ID};
  }));
  for (auto& r : a->log.All<ReceiptEvent>()) EXPECT_NE(r.Type, "read");
  // The sender's phone shows the note as played.
  auto state = PhoneOp("phone.state", Json{{"phone", a->phone}});
  int status = 0;
  for (auto& m : state["messages"])
    if (m["id"] == note->ID) status = m["status"].get<int>();
  EXPECT_EQ(status, 5);
}

TEST_F(Conformance, PushNameChangesReachContactsAndTheOwnDevices) {
  auto a = Pair("5511900000171");
  auto b = Pair("5511900000172");
  auto stranger = Pair("5511900000173");
  auto hello = a->client->SendMessage(Deadline(), b->Me(), Text("oi"));  // makes them contacts
  ASSERT_TRUE(hello);
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(hello->ID)));
  std::string old = b->store->PushName();
  PhoneOp("phone.push_name", Json{{"phone", b->phone}, {"name", "Bruna Vendas"}});
  auto seen = a->log.Wait<PushNameEvent>([](const PushNameEvent& e) { return e.NewPushName == "Bruna Vendas"; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->JID, b->Me());
  EXPECT_EQ(seen->OldPushName, old);
  EXPECT_EQ(a->store->GetContact(b->Me())->PushName, "Bruna Vendas");
  ASSERT_TRUE(b->log.Wait<PushNameEvent>([](const PushNameEvent& e) { return e.NewPushName == "Bruna Vendas"; }));
  EXPECT_EQ(b->store->PushName(), "Bruna Vendas");
  // Messages carry the new name; an account that does not know b heard nothing.
  auto after = b->client->SendMessage(Deadline(), a->Me(), Text("novo nome"));
  ASSERT_TRUE(after);
  auto m = a->log.Wait<MessageEvent>(WithID(after->ID));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Info.PushName, "Bruna Vendas");
  for (auto& e : stranger->log.All<PushNameEvent>()) EXPECT_NE(e.NewPushName, "Bruna Vendas");

  for (const auto& bad : {Json{{"phone", b->phone}, {"name", ""}}, Json{{"phone", b->phone}, {"name", "a\nb"}},
                          Json{{"phone", b->phone}, {"name", std::string(101, 'x')}},
                          Json{{"phone", "5511900000999"}, {"name", "Ninguém"}}})
    EXPECT_FALSE(PhoneRequest(Deadline(), url_, "phone.push_name", bad)) << bad.dump();
}

TEST_F(Conformance, PresenceFollowsLastSeenAndOnlinePrivacy) {
  auto a = Pair("5511900000181");
  auto b = Pair("5511900000182");
  auto hello = b->client->SendMessage(Deadline(), a->Me(), Text("oi"));  // a has b as a contact
  ASSERT_TRUE(hello);
  ASSERT_TRUE(a->log.Wait<MessageEvent>(WithID(hello->ID)));
  struct Case {
    const char* last;
    const char* online;
    bool heard;
    bool lastSeen;
  } cases[] = {
      {"all", "all", true, true},
      {"none", "all", true, false},
      {"all", "none", false, false},
      {"none", "match_last_seen", false, false},
      {"contacts", "match_last_seen", true, true},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.last) + "/" + c.online;
    ASSERT_TRUE(b->client->SetPrivacySetting(Deadline(), kPrivacyLastSeen, c.last)) << name;
    ASSERT_TRUE(b->client->SetPrivacySetting(Deadline(), kPrivacyOnline, c.online)) << name;
    size_t from = a->log.Size();
    ASSERT_TRUE(b->client->SendPresence(kPresenceUnavailable));
    // Typing goes out after the presence on the same path: once it arrives, so would have the
    // presence.
    ASSERT_TRUE(b->client->SendChatPresence(a->Me(), kChatComposing, ""));
    ASSERT_TRUE(a->log.Wait<ChatPresenceEvent>(nullptr, from)) << name;
    auto heard = a->log.All<PresenceEvent>(from);
    ASSERT_EQ(heard.size(), c.heard ? 1u : 0u) << name;
    if (c.heard) {
      EXPECT_EQ(heard[0].From, b->Me()) << name;
      EXPECT_TRUE(heard[0].Unavailable) << name;
      EXPECT_EQ(heard[0].LastSeen > 0, c.lastSeen) << name;
    }
  }
}

TEST_F(Conformance, ClientWarningsGoToItsLogger) {
  auto log = std::make_shared<LogRecorder>();
  auto a = Pair("5511900000191", Props(), log);
  server_->Stop();
  server_.reset();
  ASSERT_TRUE(a->log.Wait<Disconnected>());
  EXPECT_TRUE(log->Wait(LogLevel::Warn, "connection to the network lost"));
  EXPECT_TRUE(log->Wait(LogLevel::Warn, "connection attempt 1 failed"));
}

}  // namespace
}  // namespace vyn::simnet
