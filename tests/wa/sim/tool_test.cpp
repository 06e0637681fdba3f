// The vyn-wa-sim program as scripts use it: it prints its two addresses, and its scan command
// links a waiting client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testutil/tempdir.hpp"
#include "wa/sim/client.hpp"

// posix_spawn is given this environment, so each child runs with the test's own environment
// variables.
extern char** environ;

namespace vyn::wa::sim {
namespace {

using namespace std::chrono_literals;

// Bounds a hang only: every wait is on a condition.
constexpr auto kWait = 60s;

// One spawned child, with the parent's read ends of its output pipes; -1 marks a field that is not
// yet set.
struct Proc {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
  int err = -1;  // the child's standard error
};

// Both pipes are made close-on-exec so no pipe end leaks into the child. dup2 onto 1 and 2 gives
// the child copies without that flag, so only its standard output and standard error stay open
// across exec.
Proc Spawn(const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<char*> argv;
  // The pointers point into args, which outlives the spawn; the list has to end with a null entry.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Proc p;
  // posix_spawn does not search PATH, so args[0] has to be a path to the program.
  EXPECT_EQ(posix_spawn(&p.pid, args[0].c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copies of the write ends are closed so that reads see the end of the stream once
  // the child exits. Otherwise ReadLines would wait out its whole limit.
  close(outPipe[1]);
  close(errPipe[1]);
  p.out = outPipe[0];
  p.err = errPipe[0];
  return p;
}

// Reads from fd until n lines arrived, the stream ends or the time is up.
std::vector<std::string> ReadLines(int fd, size_t n, std::chrono::milliseconds limit) {
  std::string buf;
  std::vector<std::string> lines;
  auto end = std::chrono::steady_clock::now() + limit;
  while (lines.size() < n) {
    // The time left is recomputed on every pass, so limit bounds the total wait and not each poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    // A timeout or a poll error ends the read with the lines gathered so far.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char tmp[512];
    ssize_t r = read(fd, tmp, sizeof tmp);
    if (r <= 0) break;
    buf.append(tmp, static_cast<size_t>(r));
    // Only whole lines are kept: text after the last newline stays in buf and is dropped at
    // return. One read can hold more than n lines, so the result can be longer than n. Reading
    // "a\nb\nc" with n = 2 gives a and b.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      lines.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  return lines;
}

// Runs a command to its end: exit status and standard error.
std::pair<int, std::string> RunToEnd(const std::vector<std::string>& args) {
  Proc p = Spawn(args);
  // Only standard error is read, up to ten lines within 30 seconds, before the wait for the exit.
  auto err = ReadLines(p.err, 10, 30s);
  int status = 0;
  waitpid(p.pid, &status, 0);
  close(p.out);
  close(p.err);
  std::string text;
  for (auto& l : err) text += l + "\n";
  // A child ended by a signal reports -1 instead of an exit code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(Tool, ServesScansAndSends) {
  testutil::TempDir data, device;
  const std::string tool = VYN_WA_SIM_TOOL;
  // Port 0 lets the server pick a free port, which it announces on its first two output lines.
  Proc server = Spawn({tool, "--port", "0", "--data", data.Join("net")});
  auto lines = ReadLines(server.out, 2, 30s);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0].rfind("network ws://127.0.0.1:", 0), 0u) << lines[0];
  ASSERT_EQ(lines[1].rfind("phone http://127.0.0.1:", 0), 0u) << lines[1];
  ASSERT_EQ(lines[1].substr(lines[1].size() - 6), "/phone");
  std::string url = lines[0].substr(8);

  auto store = *DeviceStore::Open(device.Join("device.db"));
  ClientOptions opts;
  opts.networkURL = url;
  auto client = NewClient(store, opts);
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  std::string received, renamed;
  // The handler runs outside the test's thread, so the three fields are only touched under mu.
  // Every event wakes the waiters, and each one rechecks its own condition.
  client->AddEventHandler([&](const Event& e) {
    std::lock_guard lk(mu);
    if (std::holds_alternative<Connected>(e)) connected = true;
    if (auto* m = std::get_if<MessageEvent>(&e); m && m->Message) received = m->Message->Conversation;
    if (auto* p = std::get_if<PushNameEvent>(&e)) renamed = p->NewPushName;
    cv.notify_all();
    return base::Ok();
  });
  auto qr = client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(qr);
  ASSERT_TRUE(client->Connect());
  // WithTimeout bounds the wait for the first QR code by kWait; its first element is the context
  // given to Next.
  auto code = (*qr)->Next(base::Context::WithTimeout(base::Context::Background(), kWait).first);
  ASSERT_TRUE(code && code->Event == "code");

  // The scan command links the given number to the device that shows this code. Linking counts as
  // done once the Connected event arrives, and the store then holds that number as its ID.
  auto [scanRc, scanErr] = RunToEnd({tool, "scan", "--network", url, "--phone", "5511955550001", code->Code});
  EXPECT_EQ(scanRc, 0) << scanErr;
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return connected; }));
  }
  ASSERT_TRUE(store->ID());
  EXPECT_EQ(store->ID()->User, "5511955550001");

  auto [sendRc, sendErr] = RunToEnd({tool, "send", "--network", url, "--from", "5511955550002", "--to", "5511955550001",
                                "olá do terminal"});
  EXPECT_EQ(sendRc, 0) << sendErr;
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, kWait, [&] { return received == "olá do terminal"; }));
  }

  // The phone renames itself; its linked device hears of it and keeps the new name.
  auto [nameRc, nameErr] = RunToEnd({tool, "name", "--network", url, "--phone", "5511955550001", "Loja Nova"});
  EXPECT_EQ(nameRc, 0) << nameErr;
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, kWait, [&] { return renamed == "Loja Nova"; }));
  }
  EXPECT_EQ(store->PushName(), "Loja Nova");

  // Each bad command has to fail with a nonzero status and report its reason as exactly one line
  // on standard error.
  struct Bad {
    std::vector<std::string> args;
    std::string why;
  } bad[] = {
      {{tool, "scan", "--network", url, "--phone", "5511955550003", "not-a-code"}, "no device is showing this code"},
      {{tool, "send", "--network", url, "--from", "55119", "--to", "5511000000000", "x"}, "no account"},
      {{tool, "send", "--network", url, "--from", "abc", "--to", "1", "x"}, "--from DIGITS"},
      {{tool, "name", "--network", url, "--phone", "5511000000000", "Ana"}, "no account"},
      {{tool, "name", "--network", url, "--phone", "5511955550001", "a\tb"}, "invalid push name"},
      {{tool, "name", "--network", url, "--phone", "5511955550001"}, "exactly one NAME"},
      {{tool, "scan", "--network", "ws://10.0.0.1:1/ws", "--phone", "1", "c"}, "loopback"},
      {{tool, "--port", "0"}, "missing --data"},
      {{tool, "--port", "99999", "--data", data.Join("x")}, "invalid --port"},
  };
  for (const auto& b : bad) {
    auto [rc, err] = RunToEnd(b.args);
    EXPECT_NE(rc, 0) << b.why;
    EXPECT_NE(err.find(b.why), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }

  // The client is released before the server is stopped. The server has to exit with status 0 on
  // SIGTERM.
  client.reset();
  kill(server.pid, SIGTERM);
  int status = 0;
  waitpid(server.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(server.out);
  close(server.err);
}

}  // namespace
}  // namespace vyn::wa::sim
