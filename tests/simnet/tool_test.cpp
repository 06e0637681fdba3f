// The vyn-wa-sim program as scripts use it: it prints its two addresses, and its scan command
// links a waiting client.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "testutil/child.hpp"
#include "testutil/tempdir.hpp"
#include "wa/sim/client.hpp"

namespace vyn::simnet {
namespace {

using namespace wa;
using namespace wa::sim;

using namespace std::chrono_literals;

// Bounds a hang only: every wait is on a condition.
constexpr auto kWait = 60s;

// Runs a command to its end: exit status and standard error.
std::pair<int, std::string> RunToEnd(const std::vector<std::string>& args) {
  testutil::Child c(args[0], {args.begin() + 1, args.end()}, testutil::EnvironmentWithout({}));
  int rc = c.Wait(kWait);
  return {rc, c.Stderr()};
}

TEST(Tool, ServesScansAndSends) {
  testutil::TempDir data, device;
  const std::string tool = VYN_WA_SIM_TOOL;
  // The listening port is not fixed here; it is read back from the two lines the server prints,
  // and the server's data goes to a temporary directory of this test.
  testutil::Child server(tool, {"--port", "0", "--data", data.Join("net")}, testutil::EnvironmentWithout({}));
  std::vector<std::string> lines{server.ReadLine(kWait), server.ReadLine(kWait)};
  // rfind with position 0 only matches at the start, so each comparison to 0 asserts that the line
  // begins with that prefix, in that order: network address first, phone address second.
  ASSERT_EQ(lines[0].rfind("network ws://127.0.0.1:", 0), 0u) << lines[0];
  ASSERT_EQ(lines[1].rfind("phone http://127.0.0.1:", 0), 0u) << lines[1];
  ASSERT_EQ(lines[1].substr(lines[1].size() - 6), "/phone");
  std::string url = lines[0].substr(8);

  // The device store lives in its own temporary directory, apart from the server's data, and is
  // what the scan later fills with the linked account's ID.
  auto store = *DeviceStore::Open(device.Join("device.db"));
  ClientOptions opts;
  opts.networkURL = url;
  auto client = NewClient(store, opts);
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  std::string received, renamed, photoMime, photoCaption, status;
  // Each event is recorded under mu and followed by notify_all; every wait below rechecks its own
  // predicate, so a wake-up from an unrelated event just goes back to waiting.
  client->AddEventHandler([&](const Event& e) {
    std::lock_guard lk(mu);
    if (std::holds_alternative<Connected>(e)) connected = true;
    if (auto* m = std::get_if<MessageEvent>(&e); m && m->Message) {
      received = m->Message->Conversation;
      // The comma operator sets both fields, and only when the message carries an image.
      if (m->Message->Image) photoMime = m->Message->Image->Mimetype, photoCaption = m->Message->Image->Caption;
      // Only extended text in the status chat counts as a status, so the plain conversation sent
      // earlier cannot satisfy the status wait.
      if (m->Info.Chat.String() == "status@s.whatsapp.net" && m->Message->ExtendedText)
        status = m->Message->ExtendedText->Text;
    }
    if (auto* p = std::get_if<PushNameEvent>(&e)) renamed = p->NewPushName;
    cv.notify_all();
    return base::Ok();
  });
  // The QR channel is taken before Connect, and its first item must be a "code" event; that code
  // is the argument handed to the tool's scan command.
  auto qr = client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(qr);
  ASSERT_TRUE(client->Connect());
  auto code = (*qr)->Next(base::Context::WithTimeout(base::Context::Background(), kWait).first);
  ASSERT_TRUE(code && code->Event == "code");

  // Scanning from the tool with a phone number links this waiting client to that account; the wait
  // for Connected and the stored ID user both check the result.
  auto [scanRc, scanErr] = RunToEnd({tool, "scan", "--network", url, "--phone", "5511955550001", code->Code});
  EXPECT_EQ(scanRc, 0) << scanErr;
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return connected; }));
  }
  ASSERT_TRUE(store->ID());
  EXPECT_EQ(store->ID()->User, "5511955550001");

  // The client's handler overwrites received with each message's Conversation, so the wait holds
  // once this exact text has arrived.
  auto [sendRc, sendErr] = RunToEnd({tool, "send", "--network", url, "--from", "5511955550002", "--to", "5511955550001",
                                "olá do terminal"});
  EXPECT_EQ(sendRc, 0) << sendErr;
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, kWait, [&] { return received == "olá do terminal"; }));
  }

  // A file goes as the media of its type.
  {
    // The temporary ofstream is flushed and closed at the end of this statement, before the send
    // reads the file; it holds a short header plus 500 filler bytes.
    std::ofstream(data.Join("foto.PNG"), std::ios::binary) << std::string("\x89PNG\r\n\x1a\n") + std::string(500, 'p');
  }
  auto [fileRc, fileErr] = RunToEnd({tool, "send", "--network", url, "--from", "5511955550002", "--to", "5511955550001",
                                     "--file", data.Join("foto.PNG"), "--caption", "nossa vitrine"});
  EXPECT_EQ(fileRc, 0) << fileErr;
  {
    std::unique_lock lk(mu);
    // The caption is read under the same lock right after the wait, so it belongs to the same
    // image event that set the mime type.
    EXPECT_TRUE(cv.wait_for(lk, kWait, [&] { return photoMime == "image/png"; }));
    EXPECT_EQ(photoCaption, "nossa vitrine");
  }

  // The phone renames itself; its linked device hears of it and keeps the new name.
  auto [nameRc, nameErr] = RunToEnd({tool, "name", "--network", url, "--phone", "5511955550001", "Loja Nova"});
  EXPECT_EQ(nameRc, 0) << nameErr;
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, kWait, [&] { return renamed == "Loja Nova"; }));
  }
  // Besides the event, the new push name must also be persisted in the device store.
  EXPECT_EQ(store->PushName(), "Loja Nova");

  // A contact of the account posts a status; the account's device gets it in the status chat.
  auto [statusRc, statusErr] =
      RunToEnd({tool, "status", "--network", url, "--from", "5511955550002", "promoção de hoje"});
  EXPECT_EQ(statusRc, 0) << statusErr;
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, kWait, [&] { return status == "promoção de hoje"; }));
  }

  // Each bad invocation pairs its arguments with a fragment that the tool's standard error must
  // contain.
  struct Bad {
    std::vector<std::string> args;
    std::string why;
  } bad[] = {
      {{tool, "scan", "--network", url, "--phone", "5511955550003", "not-a-code"}, "no device is showing this code"},
      {{tool, "send", "--network", url, "--from", "55119", "--to", "5511000000000", "x"}, "no account"},
      {{tool, "send", "--network", url, "--from", "abc", "--to", "1", "x"}, "--from DIGITS"},
      {{tool, "send", "--network", url, "--from", "5511955550002", "--to", "5511955550001", "--caption", "c", "x"},
       "--caption goes with --file"},
      {{tool, "send", "--network", url, "--from", "5511955550002", "--to", "5511955550001", "--file", "/nonexistent/x.png"},
       "cannot read"},
      {{tool, "name", "--network", url, "--phone", "5511000000000", "Ana"}, "no account"},
      {{tool, "name", "--network", url, "--phone", "5511955550001", "a\tb"}, "invalid push name"},
      {{tool, "name", "--network", url, "--phone", "5511955550001"}, "exactly one NAME"},
      {{tool, "edit", "--network", url, "--from", "5511955550002", "--to", "5511955550001", "ID"}, "the new TEXT"},
      {{tool, "edit", "--network", url, "--from", "5511955550002", "--to", "5511000000000", "ID", "x"}, "no account"},
      {{tool, "react", "--network", url, "--from", "5511955550002", "--to", "5511955550001"}, "needs a MESSAGE-ID"},
      {{tool, "react", "--network", url, "--from", "5511955550002", "--to", "5511955550001", "ID", "a", "b"},
       "at most one EMOJI"},
      {{tool, "revoke", "--network", url, "--from", "5511955550002", "--to", "5511955550001", "ID", "x"},
       "only the MESSAGE-ID"},
      {{tool, "revoke", "--network", url, "--from", "x", "--to", "5511955550001", "ID"}, "--from DIGITS"},
      {{tool, "status", "--network", url, "--from", "5511955550002"}, "exactly one TEXT"},
      {{tool, "status", "--network", url, "--from", "x", "oi"}, "--from DIGITS"},
      {{tool, "status", "--network", url, "--from", "5511000000000", "oi"}, "no account"},
      {{tool, "status", "--network", url, "--from", "5511955550002", "--to", "1", "oi"}, "unknown flag --to"},
      {{tool, "scan", "--network", "ws://10.0.0.1:1/ws", "--phone", "1", "c"}, "loopback"},
      {{tool, "--port", "0"}, "missing --data"},
      {{tool, "--port", "99999", "--data", data.Join("x")}, "invalid --port"},
  };
  // Every bad case must exit nonzero, name its reason, and print exactly one line on standard
  // error.
  for (const auto& b : bad) {
    auto [rc, err] = RunToEnd(b.args);
    EXPECT_NE(rc, 0) << b.why;
    EXPECT_NE(err.find(b.why), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }

  // The linked client is destroyed before the server is stopped with SIGTERM, and the server must
  // then exit with status 0.
  client.reset();
  EXPECT_EQ(server.Stop(SIGTERM, kWait), 0);
}

}  // namespace
}  // namespace vyn::simnet
