/*
 * Keeps groups in the groups and group_members tables and serves the group requests of a logged-in
 * device. GroupMembers and MemberGroup check membership and roles before any change. Each changing
 * request then writes the tables and calls GroupChanged, which stamps the change with the group,
 * sender and time and queues it as a "group_info" event to every current member and any extra
 * accounts named. GroupToJson rebuilds a group's full description, with participants in stored pos
 * order, and creation and listing return it. Any failing step surfaces as Refused.
 */
#include "simnet/server_impl.hpp"

namespace vyn::simnet::srv {

// Maps each member's phone to its (admin, super_admin) flags. An unknown group gives an empty map,
// so every membership or admin check on it then fails.
std::map<std::string, std::pair<bool, bool>> ServerImpl::GroupMembers(const std::string& g) {
  std::map<std::string, std::pair<bool, bool>> out;
  Must(db_->Query("SELECT phone, admin, super_admin FROM group_members WHERE grp = ?", {g},
                  [&](const Row& r) { out[r.Text(0)] = {r.Int(1) != 0, r.Int(2) != 0}; }));
  return out;
}

// Two queries: the groups row, then the members ordered by pos, so the creator (pos 0) comes first
// in participants.
Json ServerImpl::GroupToJson(const std::string& g) {
  Json j;
  auto st = db_->QueryRow("SELECT jid, subject, topic, created, creator FROM groups WHERE jid = ?", {g},
                          [&](const Row& r) {
                            j = Json{{"jid", r.Text(0)},   {"name", r.Text(1)},
                                     {"topic", r.Text(2)}, {"created", r.Int(3)},
                                     {"owner", PhoneJID(r.Text(4))}};
                          });
  // QueryRow's status, not the contents of j, tells whether the group exists.
  if (!st) throw Refused{"group not found"};
  Json parts = Json::array();
  Must(db_->Query("SELECT phone, admin, super_admin FROM group_members WHERE grp = ? ORDER BY pos", {g},
                  [&](const Row& r) {
                    // A super admin is reported as an admin too, whatever its own admin column
                    // holds.
                    parts.push_back(Json{{"jid", PhoneJID(r.Text(0))},
                                         {"is_admin", r.Int(1) != 0 || r.Int(2) != 0},
                                         {"is_super_admin", r.Int(2) != 0}});
                  }));
  j["participants"] = parts;
  return j;
}

// Only group-server addresses pass. ToNonAD drops any device part, so the jid returned matches the
// stored form used by every later query.
std::string ServerImpl::MemberGroup(const std::string& phone, const std::string& text) {
  auto j = ParseJIDText(text);
  if (!j || j->Server != kGroupServer) throw Refused{"invalid group address"};
  std::string g = j->ToNonAD().String();
  if (!GroupMembers(g).count(phone)) throw Refused{"not a member of the group"};
  return g;
}

// Members are read after the caller has changed the tables. An account that just left or was
// removed is therefore absent and hears of it only through alsoNotify. The set sends one event per
// account even when it is both a member and listed.
void ServerImpl::GroupChanged(const std::string& g, const std::string& by, Json change,
                              const std::vector<std::string>& alsoNotify) {
  change["jid"] = g;
  change["sender"] = PhoneJID(by);
  change["ts"] = NowSec();
  std::set<std::string> to;
  for (const auto& [m, _] : GroupMembers(g)) to.insert(m);
  to.insert(alsoNotify.begin(), alsoNotify.end());
  for (const auto& m : to) DeliverAll(m, -1, "group_info", change);
}

Json ServerImpl::GroupCreate(ConnState& s, const Json& a) {
  std::string name = Str(a, "name");
  // The subject is counted in bytes and must be 1 to 100.
  if (name.empty() || name.size() > 100) throw Refused{"invalid group subject"};
  // The jid is "120363", then 12 random digits whose first is never 0, then "@g.us".
  std::string g = "120363" + RandomDigits(12) + "@g.us";
  int64_t now = NowSec();
  // The creator is inserted first as admin and super admin at pos 0.
  Must(db_->Exec("INSERT INTO groups (jid, subject, created, creator) VALUES (?, ?, ?, ?)", {g, name, now, s.phone}));
  Must(db_->Exec("INSERT INTO group_members (grp, phone, admin, super_admin, pos) VALUES (?, ?, 1, 1, 0)",
                 {g, s.phone}));
  int pos = 1;
  Json joined = Json::array();
  for (const auto& p : StrList(a, "participants")) {
    std::string phone;
    try {
      phone = ResolvePhone(p);
    } catch (const Refused&) {
      continue;  // members that do not parse are left out
    }
    // The creator is already a member; skipping it keeps its super-admin row untouched.
    if (phone == s.phone) continue;
    EnsureAccount(phone);
    // Only rows actually inserted (n nonzero) go into the join list. pos advances even when a row
    // is ignored, so positions may have gaps; they only order the list.
    auto n = Must(db_->Exec("INSERT OR IGNORE INTO group_members (grp, phone, pos) VALUES (?, ?, ?)", {g, phone, pos++}));
    if (n) joined.push_back(PhoneJID(phone));
  }
  // The creation event carries the subject and the joined JIDs; the creator is not among them.
  GroupChanged(g, s.phone, Json{{"name", name}, {"join", joined}});
  return GroupToJson(g);
}

Json ServerImpl::GroupsJoined(ConnState& s) {
  std::vector<std::string> gs;
  // Ordered by group creation time, then jid, so the listing is stable between calls.
  Must(db_->Query("SELECT grp FROM group_members m JOIN groups g ON g.jid = m.grp WHERE m.phone = ? ORDER BY g.created, g.jid",
                  {s.phone}, [&](const Row& r) { gs.push_back(r.Text(0)); }));
  Json out = Json::array();
  // Each group costs two further queries in GroupToJson.
  for (const auto& g : gs) out.push_back(GroupToJson(g));
  return Json{{"groups", out}};
}

Json ServerImpl::GroupLeave(ConnState& s, const Json& a) {
  // MemberGroup refuses non-members, so leaving a group twice fails the second time.
  std::string g = MemberGroup(s.phone, Str(a, "jid"));
  Must(db_->Exec("DELETE FROM group_members WHERE grp = ? AND phone = ?", {g, s.phone}));
  // The leaver's row is already gone, so it is passed in alsoNotify to still get its own leave
  // event.
  GroupChanged(g, s.phone, Json{{"leave", Json::array({PhoneJID(s.phone)})}}, {s.phone});
  return Json::object();
}

// Either the admin or the super_admin flag is enough.
void ServerImpl::RequireAdmin(const std::string& g, const std::string& phone) {
  auto m = GroupMembers(g);
  auto it = m.find(phone);
  if (it == m.end() || !(it->second.first || it->second.second)) throw Refused{"not a group admin"};
}

// what chooses the column: "subject" updates the subject, and any other value updates the topic.
// Any member may do this, since no RequireAdmin check is made. A missing value reads as empty,
// which the subject refuses but the topic accepts, clearing it.
Json ServerImpl::GroupSet(ConnState& s, const Json& a, const char* what) {
  std::string g = MemberGroup(s.phone, Str(a, "jid"));
  std::string value = Str(a, "value", false);
  if (std::string_view(what) == "subject") {
    if (value.empty() || value.size() > 100) throw Refused{"invalid group subject"};
    Must(db_->Exec("UPDATE groups SET subject = ? WHERE jid = ?", {value, g}));
    GroupChanged(g, s.phone, Json{{"name", value}});
  } else {
    if (value.size() > 2048) throw Refused{"group topic too long"};
    Must(db_->Exec("UPDATE groups SET topic = ? WHERE jid = ?", {value, g}));
    GroupChanged(g, s.phone, Json{{"topic", value}});
  }
  return Json::object();
}

Json ServerImpl::GroupParticipants(ConnState& s, const Json& a) {
  std::string g = MemberGroup(s.phone, Str(a, "jid"));
  RequireAdmin(g, s.phone);
  std::string action = Str(a, "action");
  if (action != "add" && action != "remove" && action != "promote" && action != "demote")
    throw Refused{"invalid participant action"};
  Json results = Json::array();
  Json changed = Json::array();
  std::vector<std::string> removed;
  // New members get positions after the current count. With 3 members, the first one added gets
  // pos 4.
  int pos = static_cast<int>(GroupMembers(g).size()) + 1;
  for (const auto& p : StrList(a, "participants")) {
    std::string phone;
    try {
      phone = ResolvePhone(p);
    } catch (const Refused&) {
      // Entries that do not resolve are reported with their raw text and error "invalid", and the
      // rest still run.
      results.push_back(Json{{"jid", p}, {"error", "invalid"}});
      continue;
    }
    int64_t n = 0;
    if (action == "add") {
      EnsureAccount(phone);
      n = Must(db_->Exec("INSERT OR IGNORE INTO group_members (grp, phone, pos) VALUES (?, ?, ?)", {g, phone, pos++}));
    } else if (action == "remove") {
      // The super_admin = 0 guard means a super admin can never be removed. n is then 0 and the
      // entry reads "not changed".
      n = Must(db_->Exec("DELETE FROM group_members WHERE grp = ? AND phone = ? AND super_admin = 0", {g, phone}));
      if (n) removed.push_back(phone);
    } else {
      // The bool binds as the new admin value: 1 for promote, 0 for demote. Super admins are again
      // left alone.
      n = Must(db_->Exec("UPDATE group_members SET admin = ? WHERE grp = ? AND phone = ? AND super_admin = 0",
                         {action == "promote", g, phone}));
    }
    // An empty error string marks a changed entry.
    results.push_back(Json{{"jid", PhoneJID(phone)}, {"error", n ? "" : "not changed"}});
    if (n) changed.push_back(PhoneJID(phone));
  }
  // Maps the action to the event field; remove is announced as "leave".
  static const std::map<std::string, std::string> field = {
      {"add", "join"}, {"remove", "leave"}, {"promote", "promote"}, {"demote", "demote"}};
  // No event goes out when nothing changed. Removed members come through alsoNotify because
  // GroupMembers no longer lists them.
  if (!changed.empty()) GroupChanged(g, s.phone, Json{{field.at(action), changed}}, removed);
  return Json{{"participants", results}};
}

}  // namespace vyn::simnet::srv
