#pragma once
// vyn-desktop run as a process by the app tests: its page reached through the bridge, its account
// paired with the simulated network by a phone scanning the QR code.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "bridge_client.hpp"
#include "testutil/child.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::apptest {

// One run of the program: its page connected to the bridge.
class Desktop {
 public:
  // env: "NAME=value" entries set for the child on top of this process's environment (less the
  // display and profile variables).
  Desktop(const std::string& exe, const std::string& network, const std::vector<std::string>& env = {});

  // Opens the page; false (with the reason recorded as a test failure) when it cannot.
  bool Open();

  // The bridge's answer ({"id", "result"} or {"id", "error"}); null (a test failure) when the
  // call got no answer.
  base::Json Call(const std::string& method, const base::Json& args = base::Json::array());

  // A plain request to the program's server with the page's session (for "/media/").
  base::Result<testclient::HttpReply> Get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {});

  // Reads events until one named name arrives whose payload satisfies pred; counts every
  // "wa:message" on the way. False after the deadline.
  template <typename Pred>
  bool WaitFor(const std::string& name, Pred pred, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto ev = NextEvent(deadline);
      if (!ev) return false;
      if (!ev->contains("event")) continue;
      const base::Json payload =
          (*ev)["data"].is_object() ? (*ev)["data"].value("payload", base::Json()) : base::Json();
      if ((*ev)["event"] == "wa:message") ++messages_;
      if ((*ev)["event"] == name && pred(payload)) {
        last_ = payload;
        return true;
      }
    }
  }
  bool WaitFor(const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return WaitFor(name, [](const base::Json&) { return true; }, timeout);
  }

  int Messages() const { return messages_; }
  const base::Json& Last() const { return last_; }
  testutil::Child& Process() { return child_; }

 private:
  std::optional<base::Json> NextEvent(std::chrono::steady_clock::time_point deadline);

  testutil::Child child_;
  std::unique_ptr<testclient::WsPage> page_;
  uint16_t port_ = 0;
  std::string cookie_;
  std::vector<base::Json> pending_;
  base::Json last_;
  int id_ = 0;
  int messages_ = 0;
};

// A copy of the built program at tmp/app/vyn-desktop (its data then lives in tmp/app/data).
std::string CopyDesktop(const testutil::TempDir& tmp);

// One phone-side request to the network at url, bounded by a deadline.
base::Result<base::Json> PhoneCall(const std::string& url, const std::string& op, const base::Json& args);

// Starts the program on network and connects its account; the first time (pair) the phone
// account scans the QR code through phoneNetwork (the same network, perhaps by another way).
// Null (with a test failure) when the page cannot be opened or no code comes.
std::unique_ptr<Desktop> StartConnecting(const std::string& exe, const std::string& network,
                                         const std::string& phoneNetwork, const std::string& account, bool pair,
                                         const std::vector<std::string>& env = {});

}  // namespace vyn::apptest
