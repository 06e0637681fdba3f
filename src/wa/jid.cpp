#include "wa/jid.hpp"

#include <charconv>

namespace vyn::wa {
namespace {

template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  // The digit-only loop rejects signs and spaces before from_chars runs. from_chars then reports
  // overflow for the target type, so "300" into a uint8_t agent fails.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string JID::String() const {
  if (User.empty()) return Server;
  std::string out = User;
  if (Agent != 0) out += "." + std::to_string(Agent);
  if (Device != 0) out += ":" + std::to_string(Device);
  out += "@";
  out += Server;
  return out;
}

base::Result<JID> ParseJIDText(std::string_view text) {
  auto at = text.find('@');
  // Text with no "@" becomes a server-only JID. Empty text gives a JID whose IsEmpty() is true.
  if (at == std::string_view::npos) return JID("", std::string(text));
  if (text.find('@', at + 1) != std::string_view::npos) return base::Errorf("unexpected number of @ in JID {}", text);
  std::string_view user = text.substr(0, at);
  std::string_view server = text.substr(at + 1);
  if (server.empty()) return base::Errorf("missing server in JID {}", text);
  JID j;
  j.Server = std::string(server);
  // The device is split off first, so the agent search below sees only the part before ":".
  if (auto colon = user.find(':'); colon != std::string_view::npos) {
    if (!ParseNumber(user.substr(colon + 1), j.Device))
      return base::Errorf("failed to parse device number in JID {}", text);
    user = user.substr(0, colon);
  }
  // On other servers, such as groups, dots stay part of the user.
  if (server == kUserServer || server == kHiddenUserServer) {
    if (auto dot = user.find('.'); dot != std::string_view::npos) {
      if (!ParseNumber(user.substr(dot + 1), j.Agent)) return base::Errorf("failed to parse agent in JID {}", text);
      user = user.substr(0, dot);
    }
  }
  if (user.empty()) return base::Errorf("missing user in JID {}", text);
  j.User = std::string(user);
  return j;
}

}  // namespace vyn::wa
