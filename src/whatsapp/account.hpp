#pragma once
// The account part of the WhatsApp service (groups, profile, privacy, blocklist, pictures,
// statuses, the names of the network's contacts) and its records as the page receives them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "wa/client.hpp"
#include "whatsapp/status_store.hpp"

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

// The JSON keys, in order, and which are left out when empty; the page's types are printed from these.
constexpr auto JsonFields(base::RecordOf<GroupParticipant>) {
  using R = GroupParticipant;
  return base::Fields("GroupParticipant", base::Field("jid", &R::JID), base::Field("name", &R::Name),
                      base::Field("phone", &R::Phone), base::Field("is_admin", &R::IsAdmin),
                      base::Field("is_super_admin", &R::IsSuperAdmin));
}
constexpr auto JsonFields(base::RecordOf<GroupInfo>) {
  using R = GroupInfo;
  using base::kOmitEmpty;
  return base::Fields("GroupInfo", base::Field("jid", &R::JID), base::Field("name", &R::Name),
                      base::Field("description", &R::Description, kOmitEmpty),
                      base::Field("avatar", &R::Avatar, kOmitEmpty),
                      base::Field("participant_count", &R::ParticipantCount), base::Field("created_at", &R::CreatedAt),
                      base::Field("is_admin", &R::IsAdmin), base::Field("participants", &R::Participants, kOmitEmpty));
}
constexpr auto JsonFields(base::RecordOf<UserInfo>) {
  using R = UserInfo;
  using base::kOmitEmpty;
  return base::Fields("UserInfo", base::Field("jid", &R::JID), base::Field("name", &R::Name),
                      base::Field("phone", &R::Phone), base::Field("avatar", &R::Avatar, kOmitEmpty),
                      base::Field("status", &R::Status, kOmitEmpty), base::Field("is_business", &R::IsBusiness));
}
// Always written whole; the page starts from none of them while it loads.
constexpr auto JsonFields(base::RecordOf<PrivacySettings>) {
  using R = PrivacySettings;
  using base::kPageOptional;
  return base::Fields("PrivacySettings", base::Field("last_seen", &R::LastSeen, kPageOptional),
                      base::Field("profile_pic", &R::ProfilePic, kPageOptional),
                      base::Field("status", &R::Status, kPageOptional),
                      base::Field("read_receipt", &R::ReadReceipt, kPageOptional),
                      base::Field("online", &R::Online, kPageOptional));
}
void to_json(base::Json& j, const GroupParticipant& p);
void from_json(const base::Json& j, GroupParticipant& p);
void to_json(base::Json& j, const GroupInfo& g);
void from_json(const base::Json& j, GroupInfo& g);
void to_json(base::Json& j, const UserInfo& u);
void from_json(const base::Json& j, UserInfo& u);
void to_json(base::Json& j, const PrivacySettings& p);
void from_json(const base::Json& j, PrivacySettings& p);

// The network's setting for a page-side privacy name ("last_seen" → "last", ...), or
// "unknown privacy setting: <name>".
base::Result<std::string_view> PrivacySettingName(std::string_view name);

// A status background colour "#RRGGBB" or "RRGGBB" as opaque ARGB; the empty text gives the
// default green. Reading stops at the first pair that is not hexadecimal.
uint32_t ParseColorHex(std::string_view text);

// Error of SetDisplayName: the network offers no such operation.
inline constexpr const char* kSetDisplayNameUnsupported = "changing display name is not supported by the protocol library";

// Cap of a profile-picture download; the rest is cut off.
inline constexpr size_t kAvatarMaxBytes = 104857600;

struct Shared;

// Thread-safe, with no state or lock of its own: each call holds the client (a client slot Ref)
// for its duration and takes no lock across the network call; the name passes take the chat
// store's lock only to read the chats and to apply the names found, reading the contact store
// between the two. Network calls need a connection ("not connected"); unparsable participants
// are skipped.
class Account {
 public:
  explicit Account(Shared& shared);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // ---- Groups. ----
  base::Result<GroupInfo> CreateGroup(const std::string& name, const std::vector<std::string>& participants);
  base::Result<GroupInfo> GetGroupInfo(const std::string& groupJID);
  base::Result<std::vector<GroupInfo>> GetJoinedGroups();
  base::Status LeaveGroup(const std::string& groupJID);
  base::Status UpdateGroupSubject(const std::string& groupJID, const std::string& subject);
  base::Status UpdateGroupDescription(const std::string& groupJID, const std::string& description);
  base::Status AddGroupParticipants(const std::string& groupJID, const std::vector<std::string>& participants);
  base::Status RemoveGroupParticipants(const std::string& groupJID, const std::vector<std::string>& participants);
  base::Status PromoteGroupParticipants(const std::string& groupJID, const std::vector<std::string>& participants);
  base::Status DemoteGroupParticipants(const std::string& groupJID, const std::vector<std::string>& participants);
  // The page's form of a group; the account's admin flag from its own JID.
  GroupInfo ConvertGroupInfo(const wa::GroupMetadata& info);

  // ---- Profile, privacy, blocklist. ----
  // From the device store; needs a client that holds the identity (not a connection).
  base::Result<UserInfo> GetUserInfo() const;
  base::Status SetStatusMessage(const std::string& text);
  base::Status SetDisplayName(const std::string& name);
  // Errors: "not connected", "no JID", "read file: …", the network's.
  base::Status SetProfilePhoto(const std::string& path);
  // A "data:image/jpeg;base64," URL: from the media cache (even offline), else fetched and
  // cached; an empty text when the account has none or it cannot be fetched or stored.
  base::Result<std::string> GetAvatar(const std::string& jid);
  base::Result<PrivacySettings> GetPrivacySettings();
  base::Status SetPrivacySetting(const std::string& name, const std::string& value);
  base::Result<std::vector<std::string>> GetBlocklist();
  base::Status BlockContact(const std::string& jid);
  base::Status UnblockContact(const std::string& jid);

  // ---- Statuses. ----
  // Copies of every author seen, in no fixed order; needs a connection.
  base::Result<std::vector<StatusContact>> GetStatuses();
  base::Status PostTextStatus(const std::string& text, const std::string& colorHex);
  base::Status PostImageStatus(const std::string& path, const std::string& caption);
  base::Status PostVideoStatus(const std::string& path, const std::string& caption);

  // ---- Names of the network's contacts. ----
  // Full name, push name or business name from the contact store; else "+user" for phone JIDs.
  std::string GetContactName(const wa::JID& jid);
  // Names and phones of the chats from the contact store (hidden identities through their phone).
  void ResolveContactNames();

 private:
  base::Status UpdateParticipants(const std::string& groupJID, const std::vector<std::string>& participants,
                                  std::string_view action);
  base::Status PostMediaStatus(const std::string& path, const std::string& caption, std::string_view uploadType,
                               std::string_view mime, std::string_view uploadError);

  Shared& s_;
};

}  // namespace vyn::whatsapp
