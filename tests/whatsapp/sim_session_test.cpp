// A service on the simulated network: what the client logs, push-name changes and played voice
// notes, end to end.
#include <algorithm>
#include <condition_variable>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "sim_fixture.hpp"
#include "whatsapp/library_log.hpp"

namespace vyn::whatsapp::testing {
namespace {

using namespace std::chrono_literals;

// Bounds a hang only: every wait is on a condition.
constexpr auto kWait = 60s;

base::Context Deadline() { return base::Context::WithTimeout(base::Context::Background(), kWait).first; }

base::Json PhoneOp(const simnet::Server& net, const std::string& op, const base::Json& args) {
  auto r = simnet::PhoneRequest(Deadline(), net.NetworkURL(), op, args);
  EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().Message());
  return r ? *r : base::Json();
}

// Passes every line on and lets the test wait for one.
struct TeeLogger : wa::Logger {
  std::shared_ptr<wa::Logger> next;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable std::vector<std::pair<wa::LogLevel, std::string>> lines;

  void Log(wa::LogLevel level, std::string_view message) const override {
    if (next) next->Log(level, message);
    {
      std::lock_guard lk(mu);
      lines.emplace_back(level, std::string(message));
    }
    cv.notify_all();
  }
  bool Wait(wa::LogLevel level, std::string_view part) const {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const auto& l) { return l.first == level && l.second.find(part) != std::string::npos; });
    });
  }
};

TEST_F(SimEndToEnd, ClientWarningsReachTheLibraryLoggerOnStandardOutput) {
  std::shared_ptr<wa::Logger> handed;
  auto tee = std::make_shared<TeeLogger>();
  wa::sim::ClientOptions copts{.networkURL = server_->NetworkURL()};
  copts.backoff = {20ms, 200ms, 0.2};
  Pair(a_, [&](ServiceOptions& o) {
    o.clientFactory = [&](std::shared_ptr<wa::DeviceStore> store,
                          std::shared_ptr<wa::Logger> log) -> base::Result<std::unique_ptr<wa::Client>> {
      handed = log;
      tee->next = log;
      return wa::sim::NewClient(std::move(store), copts, tee);
    };
  });
  auto* lib = dynamic_cast<const LibraryLogger*>(handed.get());
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->Min(), LogLevel::Warn);

  ::testing::internal::CaptureStdout();
  server_->Stop();
  bool warned = tee->Wait(wa::LogLevel::Warn, "connection attempt 1 failed");
  a_.svc->Session().Disconnect();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(warned);
  // In the warning colour, under the client's module and the level.
  EXPECT_THAT(out, ::testing::HasSubstr("\x1b[33m"));
  EXPECT_THAT(out, ::testing::HasSubstr("[Client WARN] connection attempt 1 failed"));
}

TEST_F(SimEndToEnd, PushNameChangeRenamesTheChat) {
  Pair(a_);
  Pair(b_);
  ASSERT_TRUE(b_.svc->Sending().SendText(a_.phone, "oi", ""));
  ASSERT_TRUE(a_.emits.WaitCount("wa:message", 1));
  ASSERT_TRUE(a_.svc->StoredChats().GetChat(b_.JID()));
  ASSERT_NE(a_.svc->StoredChats().GetChat(b_.JID())->Name, "Bruna Nova");
  PhoneOp(*server_, "phone.push_name", base::Json{{"phone", b_.phone}, {"name", "Bruna Nova"}});
  // A later message from someone else arrives after the new name on a's queue.
  const std::string other = "5511933333333";
  PhoneOp(*server_, "phone.send", base::Json{{"from", other}, {"to", other}, {"text", "criar"}});
  PhoneOp(*server_, "phone.send", base::Json{{"from", other}, {"to", a_.phone}, {"text", "marcador"}});
  ASSERT_TRUE(a_.emits.WaitCount("wa:message", 2));
  EXPECT_EQ(a_.svc->StoredChats().GetChat(b_.JID())->Name, "Bruna Nova");
  // b's own device keeps the new name too.
  ASSERT_TRUE(b_.svc->Sending().SendText(a_.phone, "de novo", ""));
  ASSERT_TRUE(a_.emits.WaitCount("wa:message", 3));
  EXPECT_EQ(b_.svc->Session().GetConnectionStatus().Name, "Bruna Nova");
}

TEST_F(SimEndToEnd, VoiceNotePlayedOnTheOtherSideShowsAsPlayed) {
  Pair(a_);
  // The listener is a bare client on its own phone.
  const std::string phone = "5511944444444";
  testutil::TempDir dir;
  auto store = *wa::DeviceStore::Open(dir.Join("device.db"));
  auto listener = wa::sim::NewClient(store, {.networkURL = server_->NetworkURL()});
  std::mutex mu;
  std::condition_variable cv;
  std::optional<wa::MessageEvent> heard;
  bool connected = false;
  listener->AddEventHandler([&](const wa::Event& e) {
    std::lock_guard lk(mu);
    if (std::holds_alternative<wa::Connected>(e)) connected = true;
    if (auto* m = std::get_if<wa::MessageEvent>(&e); m && m->Message && m->Message->Audio) heard = *m;
    cv.notify_all();
    return base::Ok();
  });
  auto qr = listener->GetQRChannel(Deadline());
  ASSERT_TRUE(qr);
  ASSERT_TRUE(listener->Connect());
  ASSERT_TRUE(simnet::ScanNextCode(Deadline(), server_->NetworkURL(), **qr, phone));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return connected; }));
  }

  std::string file = a_.dir.Join("nota.ogg");
  ASSERT_TRUE(base::WriteFile(file, std::string(2000, 'o')));
  ASSERT_TRUE(a_.svc->Sending().SendMedia(phone, "audio", file, ""));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return heard.has_value(); }));
  }
  ASSERT_TRUE(listener->MarkPlayed({heard->Info.ID}, heard->Info.Timestamp, heard->Info.Chat, wa::JID()));
  const std::string chat = phone + "@s.whatsapp.net";
  bool played = false;
  for (int n = 1; !played && a_.emits.WaitCount("wa:receipt", n); ++n)
    played = a_.svc->StoredChats().GetMessage(chat, heard->Info.ID)->DeliveryStatus == "played";
  EXPECT_TRUE(played);
  listener.reset();
}

// Edits, reactions and revocations travel both ways: from the desktop to another device, and from
// a phone (the tester's command line and page) to the desktop.
TEST_F(SimEndToEnd, EditsReactionsAndRevocationsReachTheOtherSide) {
  Pair(a_);
  Pair(b_);
  ASSERT_TRUE(a_.svc->Sending().SendText(b_.phone, "primeira", ""));
  ASSERT_TRUE(b_.emits.WaitCount("wa:message", 1));
  const std::string id = b_.emits.Payloads("wa:message")[0]["id"];
  ASSERT_TRUE(a_.svc->Sending().EditMessage(id, b_.JID(), "corrigida"));
  ASSERT_TRUE(b_.emits.WaitCount("wa:message-edited", 1));
  EXPECT_EQ(b_.svc->StoredChats().GetMessage(a_.JID(), id)->Content, "corrigida");
  EXPECT_EQ(a_.svc->StoredChats().GetMessage(b_.JID(), id)->Content, "corrigida");
  ASSERT_TRUE(b_.svc->Sending().ReactToMessage(id, a_.JID(), "❤️"));
  ASSERT_TRUE(a_.emits.WaitCount("wa:message-reaction", 1));
  auto reactions = a_.svc->StoredChats().GetMessage(b_.JID(), id)->Reactions;
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0].Emoji, "❤️");
  EXPECT_EQ(reactions[0].Sender, b_.JID());
  ASSERT_TRUE(a_.svc->Sending().RevokeMessage(id, b_.JID()));
  ASSERT_TRUE(b_.emits.WaitCount("wa:message-revoked", 1));
  EXPECT_EQ(b_.svc->StoredChats().GetMessage(a_.JID(), id)->Type, "revoked");

  // A phone without the desktop does the same to a message of its own. The desktop's own changes
  // above were announced too, so each step waits for its state, woken by the step's event.
  const std::string phone = "5511955555555";
  const std::string chat = phone + "@s.whatsapp.net";
  std::string mine;
  auto stored = [&] { return a_.svc->StoredChats().GetMessage(chat, mine); };
  auto until = [&](const char* event, auto cond) {
    for (int n = 1; a_.emits.WaitCount(event, n); ++n)
      if (cond()) return true;
    return false;
  };
  PhoneOp(*server_, "phone.send", base::Json{{"from", phone}, {"to", phone}, {"text", "criar"}});
  mine = PhoneOp(*server_, "phone.send", base::Json{{"from", phone}, {"to", a_.phone}, {"text", "do celular"}})["id"];
  ASSERT_TRUE(until("wa:message", [&] { return stored().has_value(); }));
  PhoneOp(*server_, "phone.edit", base::Json{{"from", phone}, {"to", a_.phone}, {"id", mine}, {"text", "editada no celular"}});
  ASSERT_TRUE(until("wa:message-edited", [&] { return stored()->Content == "editada no celular"; }));
  EXPECT_TRUE(stored()->IsEdited);
  PhoneOp(*server_, "phone.react", base::Json{{"from", phone}, {"to", a_.phone}, {"id", mine}, {"emoji", "👍"}});
  ASSERT_TRUE(until("wa:message-reaction", [&] { return !stored()->Reactions.empty(); }));
  auto m = stored();
  ASSERT_EQ(m->Reactions.size(), 1u);
  EXPECT_EQ(m->Reactions[0].Emoji, "👍");
  PhoneOp(*server_, "phone.revoke", base::Json{{"from", phone}, {"to", a_.phone}, {"id", mine}});
  ASSERT_TRUE(until("wa:message-revoked", [&] { return stored()->Type == "revoked"; }));
  EXPECT_EQ(stored()->Content, "Mensagem apagada");
  EXPECT_EQ(a_.svc->StoredChats().GetMessages(chat, 10, 0).size(), 1u);  // no change became a message
}

// The about text comes back with the profile after a restart: from the device store, and, when
// that lost it, from the network at login.
TEST_F(SimEndToEnd, ProfileKeepsTheAboutTextAcrossRestarts) {
  Pair(a_);
  ASSERT_TRUE(a_.svc->Account().SetStatusMessage("Atendendo das 8 às 18"));
  EXPECT_EQ(a_.svc->Account().GetUserInfo()->Status, "Atendendo das 8 às 18");
  auto restart = [&] {
    a_.svc.reset();
    a_.emits.Clear();
    auto cache = media::NewCache(a_.dir.Path());
    ServiceOptions o;
    o.clientFactory = wa::sim::NewClientFactory({.networkURL = server_->NetworkURL()});
    a_.svc = NewService(a_.dir.Path(), *cache, o);
    a_.svc->SetEmitter(a_.emits.Fn());
    a_.svc->OnStartup(base::Context::Background());
    ASSERT_TRUE(a_.svc->Session().Connect());
  };
  restart();
  // Read from the device store before the connection is up.
  EXPECT_EQ(a_.svc->Account().GetUserInfo()->Status, "Atendendo das 8 às 18");
  ASSERT_TRUE(a_.emits.WaitCount("wa:connected", 1));

  a_.svc.reset();
  {
    auto store = wa::DeviceStore::Open(a_.dir.Join(kDeviceStoreFile));
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE((*store)->SetAbout(""));
    ASSERT_TRUE((*store)->Close());
  }
  restart();
  ASSERT_TRUE(a_.emits.WaitCount("wa:connected", 1));
  EXPECT_EQ(a_.svc->Account().GetUserInfo()->Status, "Atendendo das 8 às 18");
}

}  // namespace
}  // namespace vyn::whatsapp::testing
