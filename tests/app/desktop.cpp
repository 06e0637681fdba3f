/*
 * Drives one vyn-desktop child process for tests: the constructor launches it in serve mode, and
 * Open reads the page address the child prints. Open then exchanges the session query for a cookie
 * and opens the page socket. Later requests reuse that port and cookie. Call numbers each request
 * and moves any events that arrived during it into a queue, which NextEvent drains before it reads
 * the socket again. Open must succeed before Call, Get or NextEvent, since they rely on page_ and
 * port_.
 */
#include "desktop.hpp"

#include <filesystem>
#include <regex>

#include "base/context.hpp"
#include "simnet/phone.hpp"

namespace vyn::apptest {

using namespace std::chrono_literals;

namespace {

// Removes the display and profile variables plus every name that extra sets, so each extra entry
// appears once; for example "A=1" drops any inherited A before "A=1" is appended.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> drop = {"DISPLAY", "WAYLAND_DISPLAY", "VYN_DESKTOP_PROFILE"};
  for (const auto& kv : extra) drop.push_back(kv.substr(0, kv.find('=')));
  auto env = testutil::EnvironmentWithout(drop);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

Desktop::Desktop(const std::string& exe, const std::string& network, const std::vector<std::string>& env)
    : child_(exe, {"--serve", "--wa-network", network}, ChildEnvironment(env)) {}

bool Desktop::Open() {
  std::string line = child_.ReadLine(120s);
  std::smatch m;
  // The first stdout line, read within 120 seconds, must be exactly the page address with a
  // 43-character session token; anything else fails.
  if (!std::regex_match(line, m, std::regex(R"(page http://127\.0\.0\.1:(\d+)/\?session=([A-Za-z0-9_-]{43}))"))) {
    ADD_FAILURE() << "no page address; stdout: " << line << "\nstderr: " << child_.Stderr();
    return false;
  }
  uint16_t port = uint16_t(std::stoi(m[1]));
  std::string host = "127.0.0.1:" + std::to_string(port);
  auto first = testclient::SendHttp(port, "GET", "/?session=" + m[2].str(), {{"Host", host}});
  // The session address is accepted only with a 303 redirect, whose Set-Cookie carries the session
  // used by every later request.
  if (!first || first->status != 303) {
    ADD_FAILURE() << "the page address was refused";
    return false;
  }
  // Keeps only name=value, dropping the attributes after the first semicolon.
  std::string cookie = first->headers["set-cookie"].substr(0, first->headers["set-cookie"].find(';'));
  auto page = testclient::WsPage::Connect(port, {{"Host", host}, {"Cookie", cookie}, {"Origin", "http://" + host}});
  if (!page) {
    ADD_FAILURE() << page.error().Message();
    return false;
  }
  page_ = std::move(*page);
  port_ = port;
  cookie_ = cookie;
  return true;
}

base::Result<testclient::HttpReply> Desktop::Get(const std::string& target,
                                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  // Host and the session cookie come first; the caller's headers are appended after them.
  std::vector<std::pair<std::string, std::string>> all = {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Cookie", cookie_}};
  all.insert(all.end(), headers.begin(), headers.end());
  return testclient::SendHttp(port_, "GET", target, all);
}

base::Json Desktop::Call(const std::string& method, const base::Json& args) {
  auto r = page_->Call(++id_, method, args);
  EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().Message());
  if (!r) return nullptr;
  // Events that arrived while waiting for the answer are queued in order, so WaitFor still sees
  // them.
  for (auto& e : page_->events) pending_.push_back(std::move(e));
  page_->events.clear();
  return *r;
}

std::optional<base::Json> Desktop::NextEvent(std::chrono::steady_clock::time_point deadline) {
  if (!pending_.empty()) {
    base::Json ev = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return ev;
  }
  // A deadline that has already passed returns no event without reading the socket.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  auto r = page_->ReadJson(left);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string CopyDesktop(const testutil::TempDir& tmp) {
  std::string exe = tmp.Join("app/vyn-desktop");
  std::filesystem::create_directories(tmp.Join("app"));
  std::filesystem::copy_file(VYN_DESKTOP_PATH, exe);
  // owner_all makes the copy executable; copy_file throws if exe already exists.
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  return exe;
}

base::Result<base::Json> PhoneCall(const std::string& url, const std::string& op, const base::Json& args) {
  // cancel releases the timeout once the request has returned.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto r = simnet::PhoneRequest(ctx, url, op, args);
  cancel();
  return r;
}

std::unique_ptr<Desktop> StartConnecting(const std::string& exe, const std::string& network,
                                         const std::string& phoneNetwork, const std::string& account, bool pair,
                                         const std::vector<std::string>& env) {
  auto d = std::make_unique<Desktop>(exe, network, env);
  if (!d->Open()) return nullptr;
  d->Call("whatsapp.Service.Connect");
  if (pair) {
    if (!d->WaitFor("wa:qr-code", [](const base::Json& p) { return p.contains("code"); })) {
      ADD_FAILURE() << "no QR code";
      return nullptr;
    }
    // The code from the QR event, kept by WaitFor as Last, is sent as the phone's scan.
    auto r = PhoneCall(phoneNetwork, "phone.scan", base::Json{{"phone", account}, {"code", d->Last()["code"]}});
    EXPECT_TRUE(r) << r.error().Message();
  }
  return d;
}

}  // namespace vyn::apptest
