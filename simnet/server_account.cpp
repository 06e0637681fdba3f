/*
 * Keeps the account side of the network: finding and creating accounts by phone number, turning
 * recipient text into a phone number, and reading contacts, linked devices, blocks, privacy
 * settings and profile pictures. Every method works directly on the SQLite database through db_
 * and rejects a request by throwing Refused; a missing row comes back as an empty optional or an
 * empty JSON object. Visibility is decided by PrivacyValue, which falls back to kPrivacyDefaults,
 * together with the contacts table. Presence and push-name changes therefore reach only accounts
 * that list the acting phone as a contact. Presence goes out through Ephemeral and is lost for
 * offline devices, while push names go through DeliverAll and are queued.
 */
#include "simnet/server_impl.hpp"

namespace vyn::simnet::srv {

// A kNoRows result means the account does not exist and yields nullopt; any other database error
// becomes Refused. The hidden column is an integer, and any nonzero value counts as true.
std::optional<Account> ServerImpl::GetAccount(const std::string& phone) {
  std::optional<Account> a;
  auto st = db_->QueryRow(
      "SELECT phone, lid, push_name, business_name, about, hidden FROM accounts WHERE phone = ?", {phone},
      [&](const Row& r) { a = Account{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5) != 0}; });
  if (!st && !st.error().Is(base::sqlite::kNoRows)) throw Refused{st.error().Message()};
  return a;
}

// Accepts only 1 to 20 characters that are all digits, so "+5511..." is refused rather than
// cleaned. An existing account is returned as stored, and pushName and hidden are then ignored.
Account ServerImpl::EnsureAccount(const std::string& phone, const std::string& pushName, bool hidden) {
  if (phone.empty() || phone.size() > 20 || Digits(phone) != phone) throw Refused{"invalid phone number"};
  if (auto a = GetAccount(phone)) return *a;
  // A default name is built from the last four digits: "5511998765432" gives "Usuário 5432", and a
  // number of four digits or fewer is used whole.
  std::string name = pushName.empty() ? "Usuário " + phone.substr(phone.size() > 4 ? phone.size() - 4 : 0) : pushName;
  Must(db_->Exec("INSERT INTO accounts (phone, lid, push_name, hidden, created) VALUES (?, ?, ?, ?, ?)",
                 {phone, RandomDigits(15), name, hidden, NowSec()}));
  // Reads the row back so the returned Account also holds the columns this insert leaves unset,
  // such as business_name and about.
  return *GetAccount(phone);
}

// Maps a hidden identity back to its phone. The no-row and error handling is the same as in
// GetAccount.
std::optional<std::string> ServerImpl::PhoneForLID(const std::string& lid) {
  std::optional<std::string> p;
  auto st = db_->QueryRow("SELECT phone FROM accounts WHERE lid = ?", {lid}, [&](const Row& r) { p = r.Text(0); });
  if (!st && !st.error().Is(base::sqlite::kNoRows)) throw Refused{st.error().Message()};
  return p;
}

// Three forms are accepted. Text that is not a JID, or has no user part, is reduced to its digits,
// for example "+55 11 9999-0000" gives "551199990000". A hidden-user JID is looked up by lid. A
// user-server JID must have an all-digit user. The first and third forms do not check that the
// account exists.
std::string ServerImpl::ResolvePhone(const std::string& text) {
  auto j = ParseJIDText(text);
  if (!j || j->User.empty()) {
    std::string d = Digits(text);
    if (d.empty() || d.size() > 20) throw Refused{fmt::format("invalid recipient {}", base::Quote(text))};
    return d;
  }
  if (j->Server == kHiddenUserServer) {
    auto p = PhoneForLID(j->User);
    if (!p) throw Refused{"unknown hidden identity"};
    return *p;
  }
  if (j->Server != kUserServer || Digits(j->User) != j->User) throw Refused{"invalid recipient"};
  return j->User;
}

// Adds one direction only, and a self-contact is skipped. On a repeat, an empty fullName keeps the
// stored name and a non-empty one replaces it.
void ServerImpl::AddContact(const std::string& owner, const std::string& contact, const std::string& fullName) {
  if (owner == contact) return;
  Must(db_->Exec(
      "INSERT INTO contacts (owner, contact, full_name) VALUES (?, ?, ?) ON CONFLICT(owner, contact) DO UPDATE SET "
      "full_name = CASE WHEN excluded.full_name <> '' THEN excluded.full_name ELSE full_name END",
      {owner, contact, fullName}));
}

// Returns device numbers in ascending order. An empty result means the phone has no linked
// devices, which Send treats as the phone receiving the message itself.
std::vector<int> ServerImpl::Devices(const std::string& phone) {
  std::vector<int> out;
  Must(db_->Query("SELECT device FROM devices WHERE phone = ? ORDER BY device", {phone},
                  [&](const Row& r) { out.push_back(static_cast<int>(r.Int(0))); }));
  return out;
}

// Direction matters: this is true only when owner has blocked who, not the other way round.
bool ServerImpl::Blocked(const std::string& owner, const std::string& who) {
  bool found = false;
  Must(db_->Query("SELECT 1 FROM blocks WHERE owner = ? AND blocked = ?", {owner, who},
                  [&](const Row&) { found = true; }));
  return found;
}

// Sends the state to every account that has the caller as a contact, skipping those the caller has
// blocked. Because it uses Ephemeral, only devices online right now hear it.
Json ServerImpl::Presence(ConnState& s, const Json& a) {
  std::string state = Str(a, "state");
  if (state != "available" && state != "unavailable") throw Refused{"invalid presence"};
  auto acc = GetAccount(s.phone);
  std::vector<std::string> watchers;
  Must(db_->Query("SELECT owner FROM contacts WHERE contact = ?", {s.phone},
                  [&](const Row& r) { watchers.push_back(r.Text(0)); }));
  // With the online setting at "match_last_seen", the last-seen rule decides both whether a
  // watcher hears anything and whether the time is included. With any other setting, the online
  // rule decides the first and the last-seen rule the second. last_seen is 0 when the time is
  // withheld.
  bool onlineFollowsLast = PrivacyValue(s.phone, "online") == "match_last_seen";
  for (const auto& w : watchers) {
    if (Blocked(s.phone, w)) continue;
    // Whoever may not see the account online hears nothing; whoever may not see its last
    // seen gets the state without the time.
    bool lastSeen = Visible(s.phone, "last", w);
    if (!(onlineFollowsLast ? lastSeen : Visible(s.phone, "online", w))) continue;
    Ephemeral(w, "presence",
              Json{{"from", PublicJID(*acc)}, {"unavailable", state == "unavailable"},
                   {"last_seen", lastSeen ? NowSec() : 0}});
  }
  return Json::object();
}

// Typing indicators are never stored. In a group the caller must be a member, and every other
// member is told with no block check. In a direct chat the peer is skipped if the peer has blocked
// the caller, and chat is the caller's JID because that is the chat as the peer sees it.
Json ServerImpl::ChatPresence(ConnState& s, const Json& a) {
  std::string state = Str(a, "state");
  if (state != "composing" && state != "paused") throw Refused{"invalid chat presence"};
  std::string media = Str(a, "media", false);
  auto chat = ParseJIDText(Str(a, "chat"));
  if (!chat) throw Refused{"invalid chat"};
  auto acc = GetAccount(s.phone);
  std::string me = PublicJID(*acc);
  if (chat->Server == kGroupServer) {
    std::string g = chat->ToNonAD().String();
    auto members = GroupMembers(g);
    if (!members.count(s.phone)) throw Refused{"not a member of the group"};
    for (const auto& [m, _] : members)
      if (m != s.phone) Ephemeral(m, "chat_presence", Json{{"chat", g}, {"sender", me}, {"state", state}, {"media", media}});
  } else {
    std::string peer = ResolvePhone(chat->String());
    if (!Blocked(peer, s.phone))
      Ephemeral(peer, "chat_presence", Json{{"chat", me}, {"sender", me}, {"state", state}, {"media", media}});
  }
  return Json::object();
}

// Each query is echoed back. The part before '@' is reduced to digits, and a query with no digits
// is answered as absent without a lookup. No account is created here. jid and phone_jid both carry
// the phone JID, even for hidden accounts.
Json ServerImpl::IsOnWhatsApp(const Json& a) {
  Json out = Json::array();
  for (const auto& q : StrList(a, "phones")) {
    std::string user = q;
    if (auto at = q.find('@'); at != std::string::npos) user = q.substr(0, at);
    std::string d = Digits(user);
    auto acc = d.empty() ? std::nullopt : GetAccount(d);
    out.push_back(Json{{"query", q},
                       {"jid", acc ? PhoneJID(acc->phone) : ""},
                       {"is_in", acc.has_value()},
                       {"phone_jid", acc ? PhoneJID(acc->phone) : ""}});
  }
  return Json{{"results", out}};
}

Json ServerImpl::PictureSet(ConnState& s, const Json& a) {
  auto jid = ParseJIDText(Str(a, "jid"));
  // The JID is compared without its device part, so "PHONE:3@..." still counts as the caller's
  // own.
  if (!jid || jid->ToNonAD().String() != PhoneJID(s.phone)) throw Refused{"only the own picture can be set"};
  auto data = base::Base64Decode(Str(a, "data"));
  if (!data || data->empty()) throw Refused{"invalid picture data"};
  if (data->size() > kMaxPictureBytes) throw Refused{"picture too large"};
  // The id is the current seconds followed by four random digits, for example 123456789 and "0421"
  // give "1234567890421". A new picture therefore gets a new id and a new URL.
  std::string id = std::to_string(NowSec()) + RandomDigits(4);
  Must(db_->Exec("UPDATE accounts SET picture = ?, picture_id = ? WHERE phone = ?",
                 {base::sqlite::Blob{*data}, id, s.phone}));
  return Json{{"id", id}};
}

Json ServerImpl::PictureGet(ConnState& s, const Json& a) {
  std::string phone = ResolvePhone(Str(a, "jid"));
  // The caller's own picture skips the "profile" privacy check. An empty object is returned both
  // when the picture is not visible and when there is none, and the caller cannot tell the two
  // apart.
  if (phone != s.phone && !Visible(phone, "profile", s.phone)) return Json::object();
  std::string id;
  (void)db_->QueryRow("SELECT picture_id FROM accounts WHERE phone = ? AND picture IS NOT NULL", {phone},
                      [&](const Row& r) { id = r.Text(0); });
  if (id.empty()) return Json::object();
  return Json{{"url", fmt::format("http://127.0.0.1:{}/pic/{}?id={}", Port(), phone, id)}, {"id", id}};
}

// A stored row overrides the default. kPrivacyDefaults.at throws std::out_of_range for a name it
// does not hold.
std::string ServerImpl::PrivacyValue(const std::string& phone, const std::string& name) {
  std::string v = kPrivacyDefaults.at(name);
  (void)db_->QueryRow("SELECT value FROM privacy WHERE phone = ? AND name = ?", {phone, name},
                      [&](const Row& r) { v = r.Text(0); });
  return v;
}

// "all" and "none" are absolute. Any other value lets through only viewers whom the owner has as a
// contact.
bool ServerImpl::Visible(const std::string& owner, const std::string& setting, const std::string& viewer) {
  std::string v = PrivacyValue(owner, setting);
  if (v == "all") return true;
  if (v == "none") return false;
  bool contact = false;
  Must(db_->Query("SELECT 1 FROM contacts WHERE owner = ? AND contact = ?", {owner, viewer},
                  [&](const Row&) { contact = true; }));
  return contact;
}

Json ServerImpl::PrivacyGet(const std::string& phone) {
  Json out = Json::object();
  // Lists every known setting with its effective value, so settings never set show their default.
  for (const auto& n : kPrivacyNames) out[n] = PrivacyValue(phone, n);
  return out;
}

Json ServerImpl::PrivacySet(ConnState& s, const Json& a) {
  std::string name = Str(a, "name"), value = Str(a, "value");
  // The name and the value are checked against separate sets, so any valid value is accepted for
  // any setting.
  if (!kPrivacyNames.count(name)) throw Refused{fmt::format("unknown privacy setting {}", base::Quote(name))};
  if (!kPrivacyValues.count(value)) throw Refused{fmt::format("invalid privacy value {}", base::Quote(value))};
  Must(db_->Exec("INSERT INTO privacy (phone, name, value) VALUES (?, ?, ?) ON CONFLICT(phone, name) DO UPDATE SET "
                 "value = excluded.value",
                 {s.phone, name, value}));
  return PrivacyGet(s.phone);
}

Json ServerImpl::Blocklist(const std::string& phone) {
  Json out = Json::array();
  Must(db_->Query("SELECT blocked FROM blocks WHERE owner = ? ORDER BY blocked", {phone},
                  [&](const Row& r) { out.push_back(PhoneJID(r.Text(0))); }));
  return Json{{"jids", out}};
}

Json ServerImpl::BlocklistUpdate(ConnState& s, const Json& a) {
  std::string who = ResolvePhone(Str(a, "jid"));
  std::string action = Str(a, "action");
  // Blocking twice is harmless because of INSERT OR IGNORE, and unblocking someone not blocked
  // deletes nothing. Only blocking oneself is refused. Either way the updated list is returned.
  if (action == "block") {
    if (who == s.phone) throw Refused{"cannot block yourself"};
    Must(db_->Exec("INSERT OR IGNORE INTO blocks (owner, blocked) VALUES (?, ?)", {s.phone, who}));
  } else if (action == "unblock") {
    Must(db_->Exec("DELETE FROM blocks WHERE owner = ? AND blocked = ?", {s.phone, who}));
  } else {
    throw Refused{"invalid blocklist action"};
  }
  return Blocklist(s.phone);
}

Json ServerImpl::PhonePushName(const Json& a) {
  std::string phone = Digits(Str(a, "phone"));
  std::string name = Str(a, "name");
  // Push names must be 1 to kMaxPushNameBytes bytes long and contain no control byte below 0x20.
  if (name.empty() || name.size() > kMaxPushNameBytes ||
      std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    throw Refused{"invalid push name"};
  auto acc = GetAccount(phone);
  if (!acc) throw Refused{fmt::format("no account {}", phone)};
  // An unchanged name returns before any write or event, so no device is told twice.
  if (acc->pushName == name) return Json{{"push_name", name}};
  Must(db_->Exec("UPDATE accounts SET push_name = ? WHERE phone = ?", {name, phone}));
  std::vector<std::string> watchers;
  Must(db_->Query("SELECT owner FROM contacts WHERE contact = ? ORDER BY owner", {phone},
                  [&](const Row& r) { watchers.push_back(r.Text(0)); }));
  // These events are queued for every device of each watcher (-1 excludes none), except watchers
  // this phone has blocked.
  for (const auto& w : watchers)
    if (!Blocked(phone, w))
      DeliverAll(w, -1, "push_name", Json{{"jid", PublicJID(*acc)}, {"old", acc->pushName}, {"new", name}});
  // The phone's own devices are told with the phone JID, while watchers get PublicJID, which may
  // differ for hidden accounts.
  DeliverAll(phone, -1, "push_name", Json{{"jid", PhoneJID(phone)}, {"old", acc->pushName}, {"new", name}});
  return Json{{"push_name", name}};
}

// Builds the phone page snapshot. The online flag comes from the in-memory online_ map. Contacts
// without an account row drop out of the join. The last 50 history rows are listed newest first,
// with rowid breaking ties within the same second, and unparseable content is shown as an empty
// object.
Json ServerImpl::PhoneState(const Json& a) {
  std::string phone = Digits(Str(a, "phone"));
  auto acc = GetAccount(phone);
  if (!acc) throw Refused{fmt::format("no account {}", phone)};
  Json devices = Json::array();
  Must(db_->Query("SELECT device, os FROM devices WHERE phone = ? ORDER BY device", {phone}, [&](const Row& r) {
    int d = static_cast<int>(r.Int(0));
    devices.push_back(Json{{"device", d}, {"os", r.Text(1)}, {"online", online_.count({phone, d}) > 0}});
  }));
  Json contacts = Json::array();
  Must(db_->Query("SELECT a.phone, a.push_name FROM contacts c JOIN accounts a ON a.phone = c.contact "
                  "WHERE c.owner = ? ORDER BY a.phone",
                  {phone}, [&](const Row& r) { contacts.push_back(Json{{"phone", r.Text(0)}, {"name", r.Text(1)}}); }));
  Json messages = Json::array();
  Must(db_->Query("SELECT chat, id, from_me, ts, content, status, author FROM history WHERE owner = ? "
                  "ORDER BY ts DESC, rowid DESC LIMIT 50",
                  {phone}, [&](const Row& r) {
                    auto content = base::ParseJson(r.TextView(4));
                    messages.push_back(Json{{"chat", r.Text(0)},
                                            {"id", r.Text(1)},
                                            {"from_me", r.Int(2) != 0},
                                            {"author", r.Text(6)},
                                            {"ts", r.Int(3)},
                                            {"message", content ? *content : Json::object()},
                                            {"status", r.Int(5)}});
                  }));
  return Json{{"phone", phone}, {"push_name", acc->pushName}, {"devices", devices}, {"contacts", contacts},
              {"messages", messages}};
}

}  // namespace vyn::simnet::srv
