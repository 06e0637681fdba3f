/*
 * Keeps each author's statuses in a map keyed by JID under a reader-writer lock: AddStatus takes
 * it exclusively to merge one entry, and Snapshot takes it shared to copy every author out.
 */
#include "whatsapp/status_store.hpp"

#include <algorithm>
#include <mutex>

namespace vyn::whatsapp {

void to_json(base::Json& j, const StatusEntry& e) { base::WriteFields(j, e); }
void from_json(const base::Json& j, StatusEntry& e) { base::ReadFields(j, e); }
void to_json(base::Json& j, const StatusContact& c) { base::WriteFields(j, c); }
void from_json(const base::Json& j, StatusContact& c) { base::ReadFields(j, c); }

void StatusStore::AddStatus(const std::string& jid, const std::string& name, const StatusEntry& entry) {
  std::unique_lock lk(mu_);
  auto [it, created] = contacts_.try_emplace(jid);
  StatusContact& c = it->second;
  if (created) c.JID = jid;
  if (!name.empty()) c.Name = name;
  // Duplicates are found by a linear scan of this author's entries comparing ID only, so a repeat
  // with changed content leaves the first version in place.
  bool known = std::any_of(c.Statuses.begin(), c.Statuses.end(), [&](const StatusEntry& e) { return e.ID == entry.ID; });
  if (!known) c.Statuses.push_back(entry);
}

std::vector<StatusContact> StatusStore::Snapshot() const {
  std::shared_lock lk(mu_);
  std::vector<StatusContact> out;
  out.reserve(contacts_.size());
  for (const auto& [_, c] : contacts_) out.push_back(c);
  return out;
}

}  // namespace vyn::whatsapp
