#pragma once
// Statuses seen from contacts, in memory only, grouped by author.
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/fields.hpp"
#include "base/json.hpp"

namespace vyn::whatsapp {

struct StatusEntry {
  std::string ID;
  std::string Type;
  std::string Content;
  std::string MediaURL;
  int64_t Timestamp = 0;
  std::string BackgroundColor;

  bool operator==(const StatusEntry&) const = default;
};

struct StatusContact {
  std::string JID;
  std::string Name;
  std::string Avatar;
  std::vector<StatusEntry> Statuses;

  bool operator==(const StatusContact&) const = default;
};

constexpr auto JsonFields(base::RecordOf<StatusEntry>) {
  using R = StatusEntry;
  using base::kOmitEmpty;
  return base::Fields("StatusEntry", base::Field("id", &R::ID), base::Field("type", &R::Type),
                      base::Field("content", &R::Content), base::Field("media_url", &R::MediaURL, kOmitEmpty),
                      base::Field("timestamp", &R::Timestamp),
                      base::Field("background_color", &R::BackgroundColor, kOmitEmpty));
}
constexpr auto JsonFields(base::RecordOf<StatusContact>) {
  using R = StatusContact;
  return base::Fields("StatusContact", base::Field("jid", &R::JID), base::Field("name", &R::Name),
                      base::Field("avatar", &R::Avatar, base::kOmitEmpty), base::Field("statuses", &R::Statuses));
}
void to_json(base::Json& j, const StatusEntry& e);
void from_json(const base::Json& j, StatusEntry& e);
void to_json(base::Json& j, const StatusContact& c);
void from_json(const base::Json& j, StatusContact& c);

// Thread-safe; entries are never removed.
class StatusStore {
 public:
  // Creates the author when new; a non-empty name replaces the stored one; an entry whose ID the
  // author already has is ignored.
  void AddStatus(const std::string& jid, const std::string& name, const StatusEntry& entry);
  // Copies of every author with their entries, in no fixed order.
  std::vector<StatusContact> Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, StatusContact> contacts_;  // guarded by mu_
};

}  // namespace vyn::whatsapp
