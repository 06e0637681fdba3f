/*
 * Tests the session side of the service on ServiceFixture's fake network, plus the file dialog and
 * the library logger. A fresh pairing draws a fingerprint from BrowserProfiles(), writes it
 * privately and hands it to client creation, and GetDeviceIdentity later reads it back. The tests
 * drive the fake client's QR, pair, connection and logout events, then check the connection
 * status, the emitted event names and payloads, the connection observer and the stored chats.
 * Connect, Disconnect, Logout and OnShutdown are checked for their effect on the fake's counters
 * and on chats.db.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "service_fixture.hpp"
#include "whatsapp/fingerprint.hpp"
#include "whatsapp/library_log.hpp"

namespace vyn::whatsapp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the fingerprint file from the service's directory and parses it; the EXPECT marks the
// calling test as failed when the file cannot be read.
base::Json ReadFingerprintJson(const std::string& dir) {
  auto text = base::ReadFile(dir + "/" + kFingerprintFile);
  EXPECT_TRUE(text);
  return *base::ParseJson(*text);
}

// True when one entry of BrowserProfiles() matches the file on browser, os_name, os, platform and
// version; selected_at is not part of the match.
bool InTable(const base::Json& f) {
  for (const auto& p : BrowserProfiles())
    if (f["browser"] == p.Browser && f["os_name"] == p.OSName && f["os"] == p.Os && f["platform"] == p.Platform &&
        f["version"] == base::Json(p.Version))
      return true;
  return false;
}

class SessionTest : public ServiceFixture {};

TEST_F(SessionTest, FreshPairingShowsCodesThenConnects) {
  Start();
  // Before Connect, no client exists yet, so the status is disconnected.
  EXPECT_EQ(svc_->Session().GetConnectionStatus().Status, "disconnected");
  ASSERT_TRUE(svc_->Session().Connect());

  // The fingerprint is drawn for the new pairing and written privately.
  base::Json f = ReadFingerprintJson(tmp_.Path());
  EXPECT_TRUE(InTable(f)) << f.dump();
  // The keys are collected in the parsed object's iteration order, so ElementsAre checks both
  // which keys are present and their order.
  std::vector<std::string> keys;
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("browser", "os_name", "os", "platform", "version", "selected_at"));
  // Permission bits 0600 mean only the owner may read or write the file.
  struct stat st{};
  ASSERT_EQ(stat(tmp_.Join(kFingerprintFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // net_.mu guards the options the fake factory records; exactly one entry means Connect created
    // one client, with the drawn fingerprint's os and platform.
    std::lock_guard lk(net_.mu);
    ASSERT_EQ(net_.props.size(), 1u);
    const auto& p = net_.props[0];
    EXPECT_EQ(p.Os, f["os"]);
    EXPECT_EQ(p.OsName, f["os"]);
    EXPECT_EQ(p.PlatformType, f["platform"]);
    // The pairing asks for a full history sync with these limits.
    EXPECT_TRUE(p.RequireFullSync);
    EXPECT_EQ(p.FullSyncDaysLimit, 3650u);
    EXPECT_EQ(p.FullSyncSizeMbLimit, 102400u);
    EXPECT_EQ(p.StorageQuotaMb, 102400u);
  }

  // Connect without a stored identity leaves a pairing client waiting, which shows as qr before
  // any code arrives.
  EXPECT_EQ(svc_->Session().GetConnectionStatus().Status, "qr");
  net_.Last().PushQR({"code", "CODE-1"});
  net_.Last().PushQR({"timeout", ""});
  // The first wa:disconnected is emitted by Connect itself, and the second by the QR timeout, so
  // waiting for two means both QR events were handled.
  ASSERT_TRUE(emits_.WaitCount("wa:disconnected", 2));
  EXPECT_THAT(emits_.Names(), ElementsAre("wa:disconnected", "wa:qr-code", "wa:disconnected"));
  EXPECT_EQ(emits_.Payloads("wa:qr-code")[0], (base::Json{{"code", "CODE-1"}}));
  EXPECT_EQ(emits_.Payloads("wa:disconnected")[0], (base::Json{{"status", "disconnected"}}));
  EXPECT_EQ(svc_->Session().GetConnectionStatus().Status, "qr");  // a timeout leaves the pairing client

  // Pairing as device 3 puts ":3" into the JID that the status reports.
  wa::JID dev = kOwnDevice;
  dev.Device = 3;
  net_.Last().Pair(dev, "Loja");
  ASSERT_TRUE(emits_.WaitCount("wa:connected", 1));
  ConnectionStatus want{"connected", "5511900000000:3@s.whatsapp.net", "Loja"};
  EXPECT_EQ(svc_->Session().GetConnectionStatus(), want);
  // The wa:connected payload is the status itself, turned into JSON.
  EXPECT_EQ(emits_.Payloads("wa:connected")[0], base::Json(want));

  auto id = svc_->Session().GetDeviceIdentity();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->Os, f["os"]);
  EXPECT_EQ(id->Browser, f["browser"]);
  EXPECT_EQ(id->OSName, f["os_name"]);
  // The stored moment, to the second, in the zone it was written in.
  auto stored = base::ParseRFC3339Zoned(f["selected_at"].get<std::string>());
  ASSERT_TRUE(stored);
  // Formatting the stored time again in its own offset must give SelectedAt exactly, without
  // fractional seconds.
  EXPECT_EQ(id->SelectedAt, base::FormatRFC3339In(stored->time, stored->offset_seconds));
  EXPECT_EQ(id->SelectedAt.find('.'), std::string::npos) << id->SelectedAt;
}

// StartConnected has already cleared its events, so an empty list shows that the second Connect
// emitted nothing and created no second client.
TEST_F(SessionTest, ConnectWhileConnectedDoesNothing) {
  StartConnected();
  ASSERT_TRUE(svc_->Session().Connect());
  EXPECT_EQ(net_.Created(), 1);
  EXPECT_TRUE(emits_.Names().empty());
}

TEST_F(SessionTest, ReconnectKeepsTheIdentityAndAMissingFileIsRedrawn) {
  StartConnected();
  // The dump of the whole file is kept so the reconnect can be compared with it byte for byte.
  std::string first = ReadFingerprintJson(tmp_.Path()).dump();

  svc_->Session().Disconnect();
  EXPECT_EQ(svc_->Session().GetConnectionStatus().Status, "disconnected");
  ASSERT_TRUE(svc_->Session().Connect());
  ASSERT_TRUE(emits_.WaitCount("wa:connected", 1));
  EXPECT_EQ(net_.Created(), 2);  // the old client was replaced
  // A stored identity reuses the existing fingerprint instead of drawing a new one.
  EXPECT_EQ(ReadFingerprintJson(tmp_.Path()).dump(), first);

  svc_->Session().Disconnect();
  // With the file removed, the next Connect draws again; the count is 2 because emits_ was not
  // cleared after the first reconnect.
  std::filesystem::remove(tmp_.Join(kFingerprintFile));
  ASSERT_TRUE(svc_->Session().Connect());
  ASSERT_TRUE(emits_.WaitCount("wa:connected", 2));
  EXPECT_TRUE(InTable(ReadFingerprintJson(tmp_.Path())));
}

TEST_F(SessionTest, ConnectErrorsCarryTheirStep) {
  Start();
  // A directory where the store file should be makes opening the store fail; it is removed
  // afterwards so the later steps get past this one.
  std::filesystem::create_directory(tmp_.Join(kDeviceStoreFile));
  auto st = svc_->Session().Connect();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("init store: "));
  std::filesystem::remove(tmp_.Join(kDeviceStoreFile));

  // The fake factory fails with this error, and each step's error is prefixed by its step name;
  // the error is reset so the next case reaches connect.
  net_.createError = base::Error("no backend");
  st = svc_->Session().Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "create client: no backend");
  net_.createError.reset();

  net_.connectError = base::Error("network down");
  st = svc_->Session().Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "connect: network down");
}

TEST_F(SessionTest, LogoutWithFailingRemoteLogoutStillEndsTheSession) {
  StartConnected();
  Deliver(TextEvent("5511911111111@s.whatsapp.net", "5511911111111@s.whatsapp.net", "m1", "oi"));
  ASSERT_TRUE(svc_->StoredChats().GetChat("5511911111111@s.whatsapp.net"));
  emits_.Clear();

  net_.logoutError = base::Error("network unreachable");
  // Logout succeeds even though the remote logout failed: the fake counts the call, the client is
  // disconnected and the chats in memory are cleared.
  ASSERT_TRUE(svc_->Session().Logout());
  EXPECT_EQ(net_.logouts, 1);
  EXPECT_GE(net_.disconnects, 1);
  EXPECT_TRUE(svc_->StoredChats().GetChats(10, 0).empty());
  EXPECT_EQ(svc_->Session().GetConnectionStatus(), (ConnectionStatus{"disconnected", "", ""}));
  EXPECT_EQ(emits_.Count("wa:logged-out"), 1);
  // wa:logged-out carries no payload, which shows as a null JSON value.
  EXPECT_TRUE(emits_.Payloads("wa:logged-out")[0].is_null());

  // chats.db keeps the history: a new service on the directory loads it again.
  svc_.reset();
  // A new service on the same directory reads chats.db, so the chat written before the logout
  // comes back.
  Start();
  EXPECT_TRUE(svc_->StoredChats().GetChat("5511911111111@s.whatsapp.net"));
}

TEST_F(SessionTest, LibraryConnectionEventsReachObserverAndPage) {
  StartConnected();
  std::vector<bool> seen;
  // The observer runs on the client's delivery thread, so the list it fills is locked.
  std::mutex mu;
  // The observer is set after StartConnected, so the first connection is not in the list.
  svc_->SetConnectionObserver([&](bool up) {
    std::lock_guard lk(mu);
    seen.push_back(up);
  });
  Deliver(TextEvent("5511911111111@s.whatsapp.net", "5511911111111@s.whatsapp.net", "m1", "oi"));
  Deliver(wa::Disconnected{});
  EXPECT_EQ(svc_->Session().GetConnectionStatus().Status, "disconnected");
  Deliver(wa::Connected{});
  EXPECT_EQ(svc_->Session().GetConnectionStatus().Status, "connected");
  Deliver(wa::LoggedOut{});
  EXPECT_EQ(svc_->Session().GetConnectionStatus().Status, "disconnected");
  // The text message yields two events, the message and a chat-list update, ahead of the three
  // connection events.
  EXPECT_THAT(emits_.Names(), ElementsAre("wa:message", "wa:chat-list-update", "wa:disconnected", "wa:connected",
                                          "wa:logged-out"));
  std::lock_guard lk(mu);
  EXPECT_THAT(seen, ElementsAre(false, true, false));
  // A logged-out event leaves the chats in memory.
  EXPECT_TRUE(svc_->StoredChats().GetChat("5511911111111@s.whatsapp.net"));
}

TEST_F(SessionTest, BeforeStartupOnlyPairingEventsAreDelivered) {
  // The service is built without OnStartup, so only the pairing path is live.
  svc_ = NewService(tmp_.Path(), media::Cache(), Options());
  svc_->SetEmitter(emits_.Fn());
  bool up = false;
  svc_->SetConnectionObserver([&](bool u) { up = u; });
  ASSERT_TRUE(svc_->Session().Connect());
  net_.Last().PushQR({"code", "C"});
  ASSERT_TRUE(emits_.WaitCount("wa:qr-code", 1));
  net_.Last().Pair(kOwnDevice, "Loja");
  // No event is emitted for the pairing here, so the test waits for the client to go idle instead.
  net_.Last().WaitIdle();
  EXPECT_TRUE(up);
  EXPECT_EQ(svc_->Session().GetConnectionStatus().Status, "connected");
  // The pairing still connects and tells the observer, but wa:connected is not emitted before
  // startup.
  EXPECT_THAT(emits_.Names(), ElementsAre("wa:disconnected", "wa:qr-code"));
}

TEST_F(SessionTest, WithoutEmitterEventsGoToTheRuntimeOnceStarted) {
  svc_ = NewService(tmp_.Path(), media::Cache(), Options());
  Emits runtime;
  // The disconnected event from this Connect has no emitter to go to, so it is lost and never
  // reaches the runtime's list.
  ASSERT_TRUE(svc_->Session().Connect());  // no emitter, no context: dropped
  // After startup, events go to the runtime function passed to OnStartup.
  svc_->OnStartup(base::Context::Background(), runtime.Fn());
  net_.Last().PushQR({"code", "C"});
  ASSERT_TRUE(runtime.WaitCount("wa:qr-code", 1));
  EXPECT_THAT(runtime.Names(), ElementsAre("wa:qr-code"));
}

TEST_F(SessionTest, ThreeNamePassesAfterConnectingAndDisconnectJoinsThem) {
  SeedPairedDevice();
  ServiceOptions o = Options();
  // Waits of 1 ms let all three passes run soon after connecting.
  o.namePassWaits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  Start(o);
  // A chat the passes give a phone to.
  svc_->StoredChats().UpsertChat(Chat{.JID = "5511922222222@s.whatsapp.net", .Timestamp = 5});
  ASSERT_TRUE(svc_->Session().Connect());
  // Each pass emits one chat-list update, so three updates mean all passes ran; one of them set
  // the phone as "+" plus the JID's number.
  ASSERT_TRUE(emits_.WaitCount("wa:chat-list-update", 3));
  EXPECT_EQ(svc_->StoredChats().GetChat("5511922222222@s.whatsapp.net")->Phone, "+5511922222222");

  // Long waits: Disconnect must cancel and join the pending passes, not wait them out.
  svc_->Session().Disconnect();
  o.namePassWaits = {std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)};
  svc_.reset();
  // Events from the first service are cleared, so a count of zero at the end covers only the
  // second one.
  emits_.Clear();
  Start(o);
  ASSERT_TRUE(svc_->Session().Connect());
  ASSERT_TRUE(emits_.WaitCount("wa:connected", 1));
  svc_->Session().Disconnect();
  // No update came in, which means the hour-long passes were cancelled rather than run.
  EXPECT_EQ(emits_.Count("wa:chat-list-update"), 0);
}

TEST_F(SessionTest, DeviceIdentityWithoutFileIsTheFileError) {
  Start();
  auto id = svc_->Session().GetDeviceIdentity();
  ASSERT_FALSE(id);
  // With no fingerprint file, the read error passes through unchanged and is of kind not_found.
  EXPECT_TRUE(id.error().Is("not_found")) << id.error().Message();
}

TEST_F(SessionTest, ShutdownClosesEverythingWithoutEmitting) {
  StartConnected();
  // Shutting down closes the client and chats.db, and nothing is emitted during the shutdown.
  svc_->OnShutdown(base::Context::Background());
  EXPECT_TRUE(emits_.Names().empty());
  EXPECT_GE(net_.disconnects, 1);
  // The client is gone before chats.db closed: no event of it can reach the closed database.
  {
    std::lock_guard lk(net_.mu);
    ASSERT_FALSE(net_.clients.empty());
    EXPECT_EQ(net_.clients.back(), nullptr);
  }
  // chats.db is closed: a write now fails and changes nothing in memory.
  auto added = svc_->StoredChats().AddMessage(Message{.ID = "m1", .ChatJID = "5511911111111@s.whatsapp.net",
                                                     .Content = "oi", .Type = "text", .Timestamp = 1});
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().Message().find("database is closed"), std::string::npos) << added.error().Message();
  EXPECT_FALSE(svc_->StoredChats().HasMessage("5511911111111@s.whatsapp.net", "m1"));
}

// While a logout waits for the network, the status and the chats answer at once, and events of
// the connection still reach the service.
TEST_F(SessionTest, SlowLogoutBlocksNoStatusCall) {
  StartConnected();
  std::promise<void> entered, release;
  // A shared future can be copied into the hook, and a plain future cannot.
  auto released = release.get_future().share();
  {
    std::lock_guard lk(net_.mu);
    // The hook runs inside the fake's remote logout: it reports that the logout has started, then
    // blocks until the test releases it.
    net_.duringLogout = [&entered, released] {
      entered.set_value();
      released.wait();
    };
  }
  auto logout = std::async(std::launch::async, [&] { return svc_->Session().Logout(); });
  // From this point the logout is blocked in its network call.
  entered.get_future().wait();
  auto status = std::async(std::launch::async, [&] {
    (void)svc_->GetChats(10, 0);
    return svc_->Session().GetConnectionStatus();
  });
  // A deadlock shows as a hang; the bound is far beyond any answer.
  ASSERT_EQ(status.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Any non-empty status will do, because the logout may or may not have changed it yet.
  EXPECT_NE(status.get().Status, "");
  // Once released, the logout finishes: the status becomes disconnected and wa:logged-out is
  // emitted.
  release.set_value();
  EXPECT_TRUE(logout.get());
  EXPECT_EQ(svc_->Session().GetConnectionStatus().Status, "disconnected");
  EXPECT_TRUE(emits_.WaitCount("wa:logged-out", 1));
}

// Records the title and filters of the last OpenFile call and always answers with a fixed path;
// SaveFile is not used by these tests and always fails.
struct FakeDialog : platform::FileDialog {
  std::string title;
  std::vector<platform::FileFilter> filters;
  base::Result<std::string> OpenFile(const std::string& t, const std::vector<platform::FileFilter>& f) override {
    title = t;
    filters = f;
    return std::string("/home/u/a.png");
  }
  base::Result<std::string> SaveFile(const std::string&, const std::string&,
                                     const std::vector<platform::FileFilter>&) override {
    return base::Error("not asked here");
  }
};

TEST_F(SessionTest, OpenFileDialogNeedsAWindow) {
  Start();
  auto r = svc_->OpenFileDialog("Escolher");
  ASSERT_FALSE(r);
  // Without a dialog set, the call fails with the platform's no-dialog message.
  EXPECT_EQ(r.error().Message(), platform::kNoFileDialog);

  auto dialog = std::make_shared<FakeDialog>();
  svc_->SetFileDialog(dialog);
  r = svc_->OpenFileDialog("Escolher");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "/home/u/a.png");
  EXPECT_EQ(dialog->title, "Escolher");
  std::vector<std::string> names;
  for (const auto& f : dialog->filters) names.push_back(f.name + "=" + f.patterns);
  // The filters are passed in this order, and the last one, All Files, matches everything.
  EXPECT_THAT(names, ElementsAre("Images=*.jpg;*.jpeg;*.png;*.gif;*.webp", "Videos=*.mp4;*.mkv;*.avi;*.webm",
                                 "Audio=*.mp3;*.ogg;*.wav;*.m4a",
                                 "Documents=*.pdf;*.doc;*.docx;*.xls;*.xlsx;*.txt;*.zip", "All Files=*"));
}

TEST(LibraryLoggerTest, WritesWarningsAndAboveWithLevelAndColour) {
  std::vector<std::string> lines;
  // Module Client with Warn as the lowest level written and colour turned on; each line goes to
  // the sink.
  LibraryLogger log("Client", LogLevel::Warn, true, [&](std::string_view l) { lines.emplace_back(l); });
  log.Infof("hidden {}", 1);
  log.Warnf("careful {}", 2);
  // Sub adds its name to the module after a slash.
  log.Sub("Socket").Errorf("broken");
  // The Info line falls below Warn and is dropped, leaving two lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[Client WARN] careful 2"));
  // The warning line starts with an ANSI colour sequence and ends with the reset sequence and a
  // newline.
  EXPECT_THAT(lines[0], ::testing::StartsWith("\x1b[33m"));
  EXPECT_THAT(lines[0], ::testing::EndsWith("\x1b[0m\n"));
  EXPECT_THAT(lines[1], HasSubstr("[Client/Socket ERROR] broken"));
}

}  // namespace
}  // namespace vyn::whatsapp::testing
