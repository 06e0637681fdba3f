#pragma once
// Statuses seen from contacts, in memory only, grouped by author.
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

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

void to_json(base::Json& j, const StatusEntry& e);
void to_json(base::Json& j, const StatusContact& c);

// Thread-safe; entries are never removed.
class StatusStore {
 public:
  // Creates the author when new; a non-empty name replaces the stored one; an entry whose ID the
  // author already has is ignored.
  void addStatus(const std::string& jid, const std::string& name, const StatusEntry& entry);
  // Copies of every author with their entries, in no fixed order.
  std::vector<StatusContact> Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, StatusContact> contacts_;  // guarded by mu_
};

}  // namespace vyn::whatsapp
