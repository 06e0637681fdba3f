#pragma once
// A WhatsApp address: user, optional agent and device, server. Text form user[.agent][:device]@server.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vyn::wa {

inline constexpr std::string_view kUserServer = "s.whatsapp.net";
inline constexpr std::string_view kGroupServer = "g.us";
inline constexpr std::string_view kHiddenUserServer = "lid";
inline constexpr std::string_view kBroadcastServer = "broadcast";

struct JID {
  std::string User;
  uint8_t Agent = 0;
  uint16_t Device = 0;
  std::string Server;

  JID() = default;
  JID(std::string user, std::string server) : User(std::move(user)), Server(std::move(server)) {}

  bool IsEmpty() const { return Server.empty(); }
  // The same address without agent and device.
  JID ToNonAD() const { return JID(User, Server); }
  std::string String() const;

  auto operator<=>(const JID&) const = default;
};

// Parses the text form. Text without "@" is a server-only address, as the library treats it.
base::Result<JID> ParseJIDText(std::string_view text);

}  // namespace vyn::wa
