/*
 * Links companion devices to a phone account and logs them in. A connection calls PairStart to get
 * refs, then PairCode to register the code it displays. The phone page lists the codes through
 * PhonePairing and confirms one with PhoneScan, which stores the device with a hashed token, sends
 * pair.success with the token and queues history. The device then logs in with jid and token, and
 * AfterLogin sends contacts and then the waiting events. Logout and PhoneUnlink delete a device
 * and its pending queue, and online_ keeps at most one connection per device.
 */
#include "simnet/server_impl.hpp"

namespace vyn::simnet::srv {

// Refused once the connection is logged in. The os is cut to 64 bytes, full_sync counts only as a
// JSON true, and negative days clamp to 0. Six fresh refs replace any earlier ones.
Json ServerImpl::PairStart(const std::shared_ptr<WsConn>& c, const Json& a) {
  auto& s = State(c);
  if (s.device >= 0) throw Refused{"already logged in"};
  s.pairing = true;
  s.os = Str(a, "os", false).substr(0, 64);
  s.platform = static_cast<int>(Int(a, "platform"));
  auto full = a.find("full_sync");
  s.fullSync = full != a.end() && full->is_boolean() && full->get<bool>();
  s.syncDays = std::max<int64_t>(0, Int(a, "full_sync_days"));
  s.refs.clear();
  for (int i = 0; i < 6; ++i) s.refs.push_back("2@" + base::Base64Encode(base::RandomBytes(24)));
  return Json{{"refs", s.refs}};
}

// The text before the first comma must be one of this connection's refs, and the code must hold
// exactly three commas, as in "ref,a,b,c". Without a comma, the whole code is taken as the ref.
Json ServerImpl::PairCode(const std::shared_ptr<WsConn>& c, const Json& a) {
  auto& s = State(c);
  std::string code = Str(a, "code");
  if (!s.pairing) throw Refused{"not pairing"};
  auto comma = code.find(',');
  std::string ref = code.substr(0, comma);
  if (std::find(s.refs.begin(), s.refs.end(), ref) == s.refs.end()) throw Refused{"unknown pairing ref"};
  if (std::count(code.begin(), code.end(), ',') != 3) throw Refused{"malformed pairing code"};
  s.code = code;
  return Json::object();
}

// Lists only connections still pairing that have registered a code.
Json ServerImpl::PhonePairing() {
  Json codes = Json::array();
  for (auto& [id, s] : conns_)
    if (s.pairing && !s.code.empty()) codes.push_back(Json{{"code", s.code}, {"os", s.os}});
  return Json{{"codes", codes}};
}

// If several connections show the same code, the last one in conns_ order is taken.
Json ServerImpl::PhoneScan(const Json& a) {
  std::string phone = Digits(Str(a, "phone"));
  std::string code = Str(a, "code");
  ConnState* target = nullptr;
  for (auto& [id, s] : conns_)
    if (s.pairing && !s.code.empty() && s.code == code) target = &s;
  if (!target) throw Refused{"no device is showing this code"};
  Account acc = EnsureAccount(phone);
  if (opts_.demo) SeedDemo(acc);
  // The new device number is one above the highest existing and at least 1: devices {1, 3} give 4.
  int device = 1;
  for (int d : Devices(phone)) device = std::max(device, d + 1);
  // The token is sent only in pair.success; the table keeps just its SHA-256 hex.
  std::string token = base::Base64URLEncode(base::RandomBytes(32));
  Must(db_->Exec("INSERT INTO devices (phone, device, token_hash, os, platform, created) VALUES (?, ?, ?, ?, ?, ?)",
                 {phone, device, base::Sha256Hex(token), target->os, target->platform, NowSec()}));
  // Pairing state is cleared so this code can no longer be scanned.
  target->pairing = false;
  target->code.clear();
  std::string jid = fmt::format("{}:{}@s.whatsapp.net", phone, device);
  target->conn->Send(EncodeFrame(EventFrame(
      "pair.success", Json{{"jid", jid}, {"push_name", acc.pushName}, {"token", token}, {"platform", target->os}})));
  base::Logf("[WA-SIM] {} linked device {} ({})", phone, device, target->os);
  // The history of the phone reaches the new device once it logs in, as far back as it asked.
  int64_t days = target->fullSync ? target->syncDays : kRecentSyncDays;
  QueueHistory(phone, device, days > 0 ? NowSec() - std::min<int64_t>(days, 100000) * 86400 : 0,
               target->fullSync);
  return Json{{"jid", jid}};
}

// Only user-server JIDs with a nonzero device pass; device 0 is the phone itself.
Json ServerImpl::Login(const std::shared_ptr<WsConn>& c, const Json& a) {
  auto& s = State(c);
  auto jid = ParseJIDText(Str(a, "jid"));
  std::string token = Str(a, "token");
  if (!jid || jid->Server != kUserServer || jid->Device == 0) throw Refused{"invalid device address"};
  std::string hash;
  auto st = db_->QueryRow("SELECT token_hash FROM devices WHERE phone = ? AND device = ?",
                          {jid->User, static_cast<int>(jid->Device)}, [&](const Row& r) { hash = r.Text(0); });
  // A missing device row and a wrong token both answer "logged out".
  if (!st || hash.empty() || hash != base::Sha256Hex(token)) throw Refused{"logged out"};
  auto key = std::make_pair(jid->User, static_cast<int>(jid->Device));
  // Another connection bound to the same device is unbound (device −1) and closed, so only the
  // newest login stays live.
  if (auto o = online_.find(key); o != online_.end() && o->second != c->Id()) {
    if (auto old = conns_.find(o->second); old != conns_.end()) {
      old->second.device = -1;
      old->second.conn->Close();
    }
  }
  s.pairing = false;
  s.phone = jid->User;
  s.device = jid->Device;
  online_[key] = c->Id();
  auto acc = GetAccount(s.phone);
  return Json{{"push_name", acc ? acc->pushName : ""}, {"about", acc ? acc->about : ""}};
}

// Takes mu_ itself. Contacts are sent before FlushPending, so the device knows names before the
// queued events arrive.
void ServerImpl::AfterLogin(const std::shared_ptr<WsConn>& c) {
  std::lock_guard lk(mu_);
  auto& s = Device(c);
  Json contacts = Json::array();
  Must(db_->Query(
      "SELECT a.phone, a.lid, a.push_name, a.business_name, c.full_name, a.hidden FROM contacts c JOIN accounts a "
      "ON a.phone = c.contact WHERE c.owner = ? ORDER BY a.phone",
      {s.phone}, [&](const Row& r) {
        contacts.push_back(Json{{"jid", PhoneJID(r.Text(0))},
                                {"lid", r.Text(1) + "@lid"},
                                {"push_name", r.Text(2)},
                                {"business_name", r.Text(3)},
                                {"full_name", r.Text(4)},
                                {"hidden", r.Int(5) != 0}});
      }));
  c->Send(EncodeFrame(EventFrame("contacts", Json{{"contacts", contacts}})));
  FlushPending(s);
}

// The queued events and the device row are both deleted, so nothing waits for a removed device.
// The connection stays open but is unbound.
Json ServerImpl::Logout(ConnState& s) {
  Must(db_->Exec("DELETE FROM pending WHERE phone = ? AND device = ?", {s.phone, s.device}));
  Must(db_->Exec("DELETE FROM devices WHERE phone = ? AND device = ?", {s.phone, s.device}));
  base::Logf("[WA-SIM] {} device {} logged out", s.phone, s.device);
  online_.erase({s.phone, s.device});
  s.device = -1;
  s.phone.clear();
  return Json::object();
}

// A missing device field reads as 0. The refusal comes only after the pending rows are deleted.
Json ServerImpl::PhoneUnlink(const Json& a) {
  std::string phone = Digits(Str(a, "phone"));
  int device = static_cast<int>(Int(a, "device"));
  Must(db_->Exec("DELETE FROM pending WHERE phone = ? AND device = ?", {phone, device}));
  auto n = Must(db_->Exec("DELETE FROM devices WHERE phone = ? AND device = ?", {phone, device}));
  if (n == 0) throw Refused{"no such device"};
  // A live connection is told why with logged_out before it is closed, and the online_ entry goes
  // either way.
  if (auto o = online_.find({phone, device}); o != online_.end()) {
    if (auto c = conns_.find(o->second); c != conns_.end()) {
      c->second.conn->Send(EncodeFrame(EventFrame("logged_out", Json{{"reason", "unlinked from the phone"}})));
      c->second.device = -1;
      c->second.conn->Close();
    }
    online_.erase(o);
  }
  return Json::object();
}

}  // namespace vyn::simnet::srv
