#pragma once
// Records of the account-level operations (groups, profile, privacy) as the page receives them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vyn::whatsapp {

struct GroupParticipant {
  std::string JID;
  std::string Name;
  std::string Phone;  // the JID's user part, no "+"
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
  bool operator==(const GroupParticipant&) const = default;
};

struct GroupInfo {
  std::string JID;
  std::string Name;
  std::string Description;
  std::string Avatar;  // never filled here
  int ParticipantCount = 0;
  int64_t CreatedAt = 0;  // Unix seconds
  bool IsAdmin = false;   // the account is an admin or super-admin
  std::vector<GroupParticipant> Participants;
  bool operator==(const GroupInfo&) const = default;
};

struct UserInfo {
  std::string JID;
  std::string Name;
  std::string Phone;
  std::string Avatar;
  std::string Status;
  bool IsBusiness = false;
  bool operator==(const UserInfo&) const = default;
};

// Each value as the network reports it.
struct PrivacySettings {
  std::string LastSeen;
  std::string ProfilePic;
  std::string Status;
  std::string ReadReceipt;
  std::string Online;
  bool operator==(const PrivacySettings&) const = default;
};

void to_json(base::Json& j, const GroupParticipant& p);
void to_json(base::Json& j, const GroupInfo& g);
void to_json(base::Json& j, const UserInfo& u);
void to_json(base::Json& j, const PrivacySettings& p);

// The network's setting for a page-side privacy name ("last_seen" → "last", ...), or
// "unknown privacy setting: <name>".
base::Result<std::string_view> privacySettingName(std::string_view name);

// A status background colour "#RRGGBB" or "RRGGBB" as opaque ARGB; the empty text gives the
// default green. Reading stops at the first pair that is not hexadecimal.
uint32_t parseColorHex(std::string_view text);

// Error of SetDisplayName: the network offers no such operation.
inline constexpr const char* kSetDisplayNameUnsupported = "changing display name is not supported by the protocol library";

// Cap of a profile-picture download; the rest is cut off.
inline constexpr size_t kAvatarMaxBytes = 104857600;

}  // namespace vyn::whatsapp
