// What each paired, idle instance costs the vyn-desktop process: resident memory and wake-ups.
// Starts `vyn-desktop --serve` against the simulated network run in this process, pairs one
// instance, then nine more (each to its own phone with a history of a few hundred messages), lets
// everything settle, and reads /proc: VmRSS of the process after one and after ten instances, and
// the context switches of all its threads over an idle window (each switch is a wake-up).
//
// Options: --instances=N (10), --messages=N (300 per phone), --settle=S (20), --window=S (10),
// --hold=S (0: after measuring, keeps the process idle that long for a look with strace or gdb).
// Flags of Google Benchmark (scripts/run-benches passes one) are accepted and ignored.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "bridge_client.hpp"
#include "simnet/phone.hpp"
#include "simnet/server.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vyn::base::Json;

[[noreturn]] void Fail(const std::string& why) { throw std::runtime_error(why); }

struct Options {
  int instances = 10;
  int messages = 300;
  int settleSeconds = 20;
  int windowSeconds = 10;
  int holdSeconds = 0;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<int> {
      std::string p = std::string(name) + "=";
      if (!a.starts_with(p)) return std::nullopt;
      return std::stoi(a.substr(p.size()));
    };
    if (auto v = value("--instances")) o.instances = std::max(2, *v);
    else if (auto v = value("--messages")) o.messages = *v;
    else if (auto v = value("--settle")) o.settleSeconds = *v;
    else if (auto v = value("--window")) o.windowSeconds = std::max(1, *v);
    else if (auto v = value("--hold")) o.holdSeconds = *v;
    else if (!a.starts_with("--benchmark_")) Fail("unknown option " + a);
  }
  return o;
}

// A fresh folder under the temp folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vyn-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) Fail("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// vyn-desktop as a child: standard output read by line, standard error into a file (a pipe
// nobody reads would block a chatty child).
class Desktop {
 public:
  Desktop(const std::string& exe, const std::vector<std::string>& args, const std::string& logPath) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) Fail("pipe failed");
    int err = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) Fail("cannot open " + logPath);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Headless, default profile, no desktop session bus.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool drop = false;
      for (const char* n : {"DISPLAY=", "WAYLAND_DISPLAY=", "VYN_DESKTOP_PROFILE=", "DBUS_SESSION_BUS_ADDRESS="})
        drop = drop || kv.starts_with(n);
      if (!drop) env.push_back(kv);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err);
    out_ = out[0];
    if (rc != 0) Fail("cannot start " + exe);
  }
  ~Desktop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  std::string ReadLine(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return {};
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return {};
      buf_.append(b, size_t(n));
    }
  }

  // Sends sig and waits up to timeout: the exit status, 128 + signal, or -1 (then killed).
  int Stop(int sig, std::chrono::seconds timeout) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    auto deadline = Clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(50ms);  // a bench's exit wait; nothing depends on its pace
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// ---- /proc

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A "Name:   value kB" field of a status file, or -1.
long StatusField(const std::string& status, const std::string& name) {
  auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
}

struct Memory {
  double rssMb = 0, anonMb = 0, fileMb = 0;
  long threads = 0;
};

Memory ReadMemory(pid_t pid) {
  std::string st = ReadFile("/proc/" + std::to_string(pid) + "/status");
  return Memory{StatusField(st, "VmRSS") / 1024.0, StatusField(st, "RssAnon") / 1024.0,
                StatusField(st, "RssFile") / 1024.0, StatusField(st, "Threads")};
}

struct ThreadSample {
  std::string comm;
  std::string wchan;  // where in the kernel it sleeps
  long switches = 0;  // voluntary + nonvoluntary
};

std::map<int, ThreadSample> SampleThreads(pid_t pid) {
  std::map<int, ThreadSample> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string t = dir + "/" + e->d_name;
    std::string st = ReadFile(t + "/status");
    if (st.empty()) continue;  // ended meanwhile
    ThreadSample s;
    s.comm = ReadFile(t + "/comm");
    while (!s.comm.empty() && s.comm.back() == '\n') s.comm.pop_back();
    s.wchan = ReadFile(t + "/wchan");
    if (s.wchan.empty() || s.wchan == "0") s.wchan = "-";
    s.switches = StatusField(st, "voluntary_ctxt_switches") + StatusField(st, "nonvoluntary_ctxt_switches");
    out[std::atoi(e->d_name)] = s;
  }
  ::closedir(d);
  return out;
}

struct Wakeups {
  double perSecond = 0;
  // (thread name, kernel wait point) → threads, switches in the window
  std::map<std::pair<std::string, std::string>, std::pair<int, long>> byKind;
  int started = 0, ended = 0;
};

// Context switches of every thread over an idle window of the given length.
Wakeups MeasureWakeups(pid_t pid, int seconds) {
  auto before = SampleThreads(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the idle window itself
  auto after = SampleThreads(pid);
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  Wakeups w;
  long total = 0;
  for (const auto& [tid, s] : after) {
    auto it = before.find(tid);
    long d = s.switches - (it == before.end() ? 0 : it->second.switches);
    if (it == before.end()) ++w.started;
    total += d;
    auto& k = w.byKind[{s.comm, s.wchan}];
    ++k.first;
    k.second += d;
  }
  for (const auto& [tid, s] : before)
    if (!after.contains(tid)) ++w.ended;
  w.perSecond = double(total) / elapsed;
  return w;
}

void PrintThreads(const char* label, const Wakeups& w, double seconds) {
  std::printf("info %s threads by name and kernel wait point (threads, wake-ups/s):\n", label);
  for (const auto& [k, v] : w.byKind)
    std::printf("info   %-16s %-24s %3d %8.2f\n", k.first.c_str(), k.second.c_str(), v.first, double(v.second) / seconds);
  if (w.started || w.ended) std::printf("info   threads started %d, ended %d during the window\n", w.started, w.ended);
}

// ---- the program and its page

class Page {
 public:
  explicit Page(Desktop& d) {
    std::string line = d.ReadLine(120s);
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(page http://127\.0\.0\.1:(\d+)/\?session=([A-Za-z0-9_-]{43}))")))
      Fail("no page address on standard output: " + line);
    uint16_t port = uint16_t(std::stoi(m[1]));
    std::string host = "127.0.0.1:" + std::to_string(port);
    auto first = vyn::testclient::SendHttp(port, "GET", "/?session=" + m[2].str(), {{"Host", host}});
    if (!first || first->status != 303) Fail("the page address was refused");
    std::string cookie = first->headers["set-cookie"].substr(0, first->headers["set-cookie"].find(';'));
    auto page = vyn::testclient::WsPage::Connect(port, {{"Host", host}, {"Cookie", cookie}, {"Origin", "http://" + host}});
    if (!page) Fail(page.error().Message());
    page_ = std::move(*page);
  }

  Json Call(const std::string& method, Json args = Json::array()) {
    auto r = page_->Call(++id_, method, args);
    if (!r) Fail(method + ": " + r.error().Message());
    for (auto& e : page_->events) pending_.push_back(std::move(e));
    page_->events.clear();
    if (r->contains("error")) Fail(method + ": " + r->dump());
    return r->value("result", Json());
  }

  // The payload of the next event named name from instance that satisfies pred; fails after timeout.
  template <typename Pred>
  Json WaitFor(const std::string& name, const std::string& instance, Pred pred, std::chrono::seconds timeout = 120s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto ev = Next(deadline);
      if (!ev) Fail("no \"" + name + "\" event for " + instance);
      if (ev->value("event", "") != name || !(*ev)["data"].is_object()) continue;
      const Json& data = (*ev)["data"];
      if (data.value("instance", "") != instance) continue;
      Json payload = data.value("payload", Json());
      if (pred(payload)) return payload;
    }
  }

  // Waits d, then takes in (and drops) the events sent meanwhile with a cheap call. A read that
  // times out would close the page's connection, so nothing here waits on a read.
  void Pause(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    Call("manager.Service.ActiveName");
    pending_.clear();
  }

 private:
  std::optional<Json> Next(Clock::time_point deadline) {
    if (!pending_.empty()) {
      Json ev = std::move(pending_.front());
      pending_.erase(pending_.begin());
      return ev;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto r = page_->ReadJson(left);
    if (!r) return std::nullopt;
    if (!r->contains("event")) return Next(deadline);
    return std::move(*r);
  }

  std::unique_ptr<vyn::testclient::WsPage> page_;
  std::vector<Json> pending_;
  int id_ = 0;
};

class Bench {
 public:
  explicit Bench(Options o) : opts_(o) {
    auto server = vyn::simnet::Server::Start({.port = 0, .dataDir = tmp_.Join("network")});
    if (!server) Fail(server.error().Message());
    server_ = std::move(*server);
    exe_ = tmp_.Join("app/vyn-desktop");
    std::filesystem::create_directories(tmp_.Join("app"));
    std::filesystem::copy_file(VYN_DESKTOP_PATH, exe_);
    std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
  }

  int Run() {
    for (int i = 0; i < opts_.instances; ++i) SeedPhone(i);
    std::printf("info %d phones with %d messages each from 3 friends\n", opts_.instances, opts_.messages);

    Desktop d(exe_, {"--serve", "--wa-network", server_->NetworkURL()}, tmp_.Join("desktop.log"));
    Page page(d);
    Settle(page);
    Memory m0 = ReadMemory(d.Pid());
    std::printf("info started, nothing paired: rss %.1f MB (anon %.1f, file %.1f), %ld threads\n", m0.rssMb,
                m0.anonMb, m0.fileMb, m0.threads);

    Pair(page, "default", 0);
    Settle(page);
    Memory m1 = ReadMemory(d.Pid());
    Wakeups w1 = MeasureWakeups(d.Pid(), opts_.windowSeconds);
    std::printf("info 1 instance paired: rss %.1f MB (anon %.1f, file %.1f), %ld threads, %.1f wake-ups/s\n",
                m1.rssMb, m1.anonMb, m1.fileMb, m1.threads, w1.perSecond);
    PrintThreads("1 instance:", w1, opts_.windowSeconds);

    for (int i = 1; i < opts_.instances; ++i) {
      std::string name = fmt::format("chip-{:02}", i + 1);
      page.Call("manager.Service.Create", Json::array({name}));
      page.Call("manager.Service.SetActive", Json::array({name}));
      Pair(page, name, i);
    }
    Settle(page);
    Memory mN = ReadMemory(d.Pid());
    Wakeups wN = MeasureWakeups(d.Pid(), opts_.windowSeconds);
    int n = opts_.instances;
    std::printf("info %d instances paired: rss %.1f MB (anon %.1f, file %.1f), %ld threads, %.1f wake-ups/s\n", n,
                mN.rssMb, mN.anonMb, mN.fileMb, mN.threads, wN.perSecond);
    PrintThreads(fmt::format("{} instances:", n).c_str(), wN, opts_.windowSeconds);
    std::printf("info threads per added instance: %.2f\n", double(mN.threads - m1.threads) / (n - 1));
    std::printf("info anon MB per added instance: %.2f\n", (mN.anonMb - m1.anonMb) / (n - 1));

    if (opts_.holdSeconds > 0) {
      std::printf("info holding vyn-desktop (pid %d) idle for %d s\n", int(d.Pid()), opts_.holdSeconds);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(opts_.holdSeconds));
    }
    int status = d.Stop(SIGTERM, 120s);
    if (status != 0) std::printf("info vyn-desktop stopped with status %d\n", status);

    std::printf("info idle_wakeups_per_s_1 %.2f\n", w1.perSecond);
    // Each wake-up of a thread is one context switch; counted over all threads of the process.
    std::printf("ratio idle_wakeups_per_s %.2f goal <= 5\n", wN.perSecond);
    std::printf("ratio rss_per_instance_mb %.2f goal <= 30\n", (mN.rssMb - m1.rssMb) / (n - 1));
    return 0;
  }

 private:
  static std::string Account(int i) { return fmt::format("55119700{:05}", i); }
  static std::string Friend(int i, int k) { return fmt::format("55119800{:03}{:02}", i, k); }

  vyn::base::Context Deadline() {
    auto [ctx, cancel] = vyn::base::Context::WithTimeout(vyn::base::Context::Background(), 60s);
    cancels_.push_back(cancel);
    return ctx;
  }

  Json Phone(const std::string& op, const Json& args) {
    auto r = vyn::simnet::PhoneRequest(Deadline(), server_->NetworkURL(), op, args);
    if (!r) Fail(op + ": " + r.error().Message());
    return *r;
  }

  // The account exists (a send from it creates it, refused since the friend does not exist yet),
  // then its friends write the history its first device receives at pairing.
  void SeedPhone(int i) {
    (void)vyn::simnet::PhoneRequest(Deadline(), server_->NetworkURL(), "phone.send",
                                     Json{{"from", Account(i)}, {"to", Friend(i, 0)}, {"text", "oi"}});
    for (int m = 0; m < opts_.messages; ++m) {
      Phone("phone.send", Json{{"from", Friend(i, m % 3)},
                               {"to", Account(i)},
                               {"text", fmt::format("Mensagem {} de teste: tem horário amanhã às {}h?", m, 8 + m % 10)}});
    }
  }

  // Connects the active instance and has phone i scan its code; returns once the network holds
  // nothing more for the phone's devices (all history acknowledged, so stored).
  void Pair(Page& page, const std::string& name, int i) {
    page.Call("whatsapp.Service.Connect");
    for (int attempt = 1;; ++attempt) {
      Json code = page.WaitFor("wa:qr-code", name, [](const Json& p) { return p.contains("code"); });
      auto r = vyn::simnet::PhoneRequest(Deadline(), server_->NetworkURL(), "phone.scan",
                                          Json{{"phone", Account(i)}, {"code", code["code"]}});
      if (r) break;
      if (attempt >= 3) Fail("phone.scan: " + r.error().Message());  // a newer code replaced it
    }
    page.WaitFor("wa:connected", name, [](const Json&) { return true; });
    auto deadline = Clock::now() + 300s;
    while (HeldByNetwork(Account(i)) > 0) {
      if (Clock::now() > deadline) Fail("history of " + name + " never acknowledged");
      page.Pause(500ms);
    }
  }

  // Events the network still holds for the phone's devices.
  long HeldByNetwork(const std::string& phone) {
    auto db = vyn::base::sqlite::Db::Open(tmp_.Join("network/network.db"));
    if (!db) Fail(db.error().Message());
    long n = 0;
    auto st = (*db)->Query("SELECT COUNT(*) FROM pending WHERE phone = ?", {phone},
                           [&](const vyn::base::sqlite::Row& r) { n = long(r.Int(0)); });
    (void)(*db)->Close();
    if (!st) Fail(st.error().Message());
    return n;
  }

  // Lets the settle time pass (timers after a connection, such as the name passes, run out),
  // taking in the page's events meanwhile.
  void Settle(Page& page) {
    auto end = Clock::now() + std::chrono::seconds(opts_.settleSeconds);
    while (Clock::now() < end) page.Pause(1s);
  }

  Options opts_;
  TempDir tmp_;
  std::unique_ptr<vyn::simnet::Server> server_;
  std::string exe_;
  std::vector<vyn::base::CancelFn> cancels_;
};

}  // namespace

int main(int argc, char** argv) {
  vyn::base::SetLogSink([](std::string_view) {});
  try {
    return Bench(ParseOptions(argc, argv)).Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "instances_bench: %s\n", e.what());
    return 1;
  }
}
