#include "whatsapp/status_store.hpp"

#include <algorithm>
#include <mutex>

namespace vyn::whatsapp {

void to_json(base::Json& j, const StatusEntry& e) {
  j = base::Json::object();
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["content"] = e.Content;
  base::PutIfNotEmpty(j, "media_url", e.MediaURL);
  j["timestamp"] = e.Timestamp;
  base::PutIfNotEmpty(j, "background_color", e.BackgroundColor);
}

void to_json(base::Json& j, const StatusContact& c) {
  j = base::Json::object();
  j["jid"] = c.JID;
  j["name"] = c.Name;
  base::PutIfNotEmpty(j, "avatar", c.Avatar);
  j["statuses"] = base::Json::array();
  for (const auto& e : c.Statuses) j["statuses"].push_back(e);
}

void StatusStore::addStatus(const std::string& jid, const std::string& name, const StatusEntry& entry) {
  std::unique_lock lk(mu_);
  auto [it, created] = contacts_.try_emplace(jid);
  StatusContact& c = it->second;
  if (created) c.JID = jid;
  if (!name.empty()) c.Name = name;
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
