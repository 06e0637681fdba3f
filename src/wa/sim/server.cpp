/*
 * Runs the simulated network. One listener serves WebSocket frames and a few HTTP routes, and all
 * handlers work on one SQLite database plus two in-memory maps, the open connections and the
 * devices online now, under one mutex. A request frame goes from OnMessage through DecodeFrame to
 * Dispatch and then to one handler per op; a handler signals a refusal by throwing Refused, which
 * becomes the error response. Events meant for a device are first written to the pending table,
 * numbered by its seq, and then sent in batches; a device's ack deletes the row and may send a
 * delivery receipt back to the message's author. A device is linked through pair.start, pair.code
 * and a phone.scan, then logs in with its token, after which AfterLogin sends its contacts and its
 * queued events.
 */
#include "wa/sim/server.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/sqlite.hpp"
#include "base/timefmt.hpp"
#include "wa/jid.hpp"
#include "wa/mediacrypto.hpp"
#include "wa/message.hpp"
#include "wa/sim/frame.hpp"
#include "wa/sim/phone_page.hpp"
#include "wa/sim/transport.hpp"

namespace vyn::wa::sim {
namespace {

using base::Json;
using base::sqlite::Row;

// Every statement is IF NOT EXISTS, so reopening a data directory keeps its accounts and queues.
// The pending table's AUTOINCREMENT never reuses a seq after its row is deleted, and the flushedTo
// comparison in FlushPending relies on that.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  phone TEXT PRIMARY KEY,
  lid TEXT NOT NULL UNIQUE,
  push_name TEXT NOT NULL DEFAULT '',
  business_name TEXT NOT NULL DEFAULT '',
  hidden INTEGER NOT NULL DEFAULT 0,
  about TEXT NOT NULL DEFAULT '',
  picture BLOB,
  picture_id TEXT NOT NULL DEFAULT '',
  seeded INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  phone TEXT NOT NULL REFERENCES accounts(phone) ON DELETE CASCADE,
  device INTEGER NOT NULL,
  token_hash TEXT NOT NULL,
  os TEXT NOT NULL DEFAULT '',
  platform INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL,
  PRIMARY KEY (phone, device)
);
CREATE TABLE IF NOT EXISTS contacts (
  owner TEXT NOT NULL,
  contact TEXT NOT NULL,
  full_name TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (owner, contact)
);
CREATE TABLE IF NOT EXISTS privacy (
  phone TEXT NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (phone, name)
);
CREATE TABLE IF NOT EXISTS blocks (
  owner TEXT NOT NULL,
  blocked TEXT NOT NULL,
  PRIMARY KEY (owner, blocked)
);
CREATE TABLE IF NOT EXISTS groups (
  jid TEXT PRIMARY KEY,
  subject TEXT NOT NULL,
  topic TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  creator TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS group_members (
  grp TEXT NOT NULL REFERENCES groups(jid) ON DELETE CASCADE,
  phone TEXT NOT NULL,
  admin INTEGER NOT NULL DEFAULT 0,
  super_admin INTEGER NOT NULL DEFAULT 0,
  pos INTEGER NOT NULL,
  PRIMARY KEY (grp, phone)
);
CREATE TABLE IF NOT EXISTS history (
  owner TEXT NOT NULL,
  chat TEXT NOT NULL,
  id TEXT NOT NULL,
  author TEXT NOT NULL,
  from_me INTEGER NOT NULL,
  push_name TEXT NOT NULL DEFAULT '',
  ts INTEGER NOT NULL,
  status INTEGER NOT NULL DEFAULT 0,
  unread INTEGER NOT NULL DEFAULT 0,
  content TEXT NOT NULL,
  PRIMARY KEY (owner, chat, id)
);
CREATE INDEX IF NOT EXISTS history_owner_ts ON history(owner, ts);
CREATE TABLE IF NOT EXISTS sent_ids (
  sender TEXT NOT NULL,
  id TEXT NOT NULL,
  ts INTEGER NOT NULL,
  PRIMARY KEY (sender, id)
);
CREATE TABLE IF NOT EXISTS pending (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  phone TEXT NOT NULL,
  device INTEGER NOT NULL,
  name TEXT NOT NULL,
  data TEXT NOT NULL,
  receipt_to TEXT NOT NULL DEFAULT '',
  receipt_chat TEXT NOT NULL DEFAULT '',
  receipt_id TEXT NOT NULL DEFAULT '',
  receipt_group INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS pending_device ON pending(phone, device, seq);
CREATE TABLE IF NOT EXISTS blobs (
  path TEXT PRIMARY KEY,
  data BLOB NOT NULL
);
)sql";

// These are the values of history.status for the sender's own copy; SendReceipt only ever raises
// them, so they must keep this order.
constexpr int kStatusSent = 2, kStatusDelivered = 3, kStatusRead = 4, kStatusPlayed = 5;
// A companion that does not ask for a full history gets this many days of it.
constexpr int64_t kRecentSyncDays = 90;
// Push names longer than this many bytes are refused by phone.push_name.
constexpr size_t kMaxPushNameBytes = 100;
// This is 256 KiB, a quarter of the 1 MiB frame limit, which leaves room for the JSON that
// surrounds the messages.
constexpr size_t kHistoryChunkBytes = 256 * 1024;
// 2u << 20 is 2 MiB of decoded picture data.
constexpr size_t kMaxPictureBytes = 2u << 20;

// The transparent comparator lets count and find take a string_view without building a string.
const std::set<std::string, std::less<>> kPrivacyNames = {"last", "profile", "status", "readreceipts", "online"};
const std::set<std::string, std::less<>> kPrivacyValues = {"all", "contacts", "contact_blacklist", "none",
                                                           "match_last_seen"};
// These are the values PrivacyValue returns for a setting the account never chose; they cover
// exactly the names in kPrivacyNames.
const std::map<std::string, std::string, std::less<>> kPrivacyDefaults = {
    {"last", "all"}, {"profile", "all"}, {"status", "contacts"}, {"readreceipts", "all"}, {"online", "all"}};

// A request that cannot be served; its text goes back as the error response.
struct Refused {
  // Thrown from any depth inside a handler; OnMessage turns it into an error response or an error
  // frame, and OnHttp turns it into a 500.
  std::string why;
};

// A missing key and a JSON null count as the same thing; a value of another type is refused even
// when the field is optional.
std::string Str(const Json& j, const char* key, bool required = true) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) throw Refused{fmt::format("missing {}", key)};
    return {};
  }
  if (!it->is_string()) throw Refused{fmt::format("{} must be text", key)};
  return it->get<std::string>();
}

// A missing or null list is empty, while a single element that is not text refuses the whole
// request.
std::vector<std::string> StrList(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) throw Refused{fmt::format("{} must be a list", key)};
  for (const auto& e : *it) {
    if (!e.is_string()) throw Refused{fmt::format("{} must hold text", key)};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Missing or null gives 0; floats and text are refused, as are unsigned values above INT64_MAX,
// which would turn negative.
int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw Refused{fmt::format("{} must be a number", key)};
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    throw Refused{fmt::format("{} out of range", key)};
  return it->get<int64_t>();
}

// Turns a failed database result into a Refused, so handlers can use results directly without
// checking each one.
template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw Refused{r.error().Message()};
  return std::move(*r);
}
inline void Must(base::Status s) {
  if (!s) throw Refused{s.error().Message()};
}

// Keeps only ASCII digits, so "+55 (11) 9876" becomes "55119876" and text with no digits becomes
// empty.
std::string Digits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::string PhoneJID(const std::string& phone) { return phone + "@s.whatsapp.net"; }

int64_t NowSec() { return base::UnixSeconds(base::Now()); }

// Eight random bytes give sixteen uppercase hex digits after the fixed prefix, twenty characters
// in all, well under the 128 that Send accepts.
std::string NewMessageID() {
  std::string hex = base::HexEncode(base::RandomBytes(8));
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "3EB0" + hex;
}

// A leading zero is replaced with 1, so "0427" becomes "1427" and the result keeps n significant
// digits; n must be at least 1.
std::string RandomDigits(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + base::RandIntn(10)));
  if (s[0] == '0') s[0] = '1';
  return s;
}

// State of one connection, kept in conns_ under the connection id from the moment it opens; device
// stays -1 until a login succeeds.
struct ConnState {
  std::shared_ptr<WsConn> conn;
  std::string phone;  // set once logged in
  int device = -1;
  bool pairing = false;
  // These are the six refs of the latest pair.start, and a pairing code is accepted only when it
  // starts with one of them.
  std::vector<std::string> refs;
  std::string code;  // the code the device shows now
  std::string os;
  int platform = 0;
  bool fullSync = false;  // the companion asks for its whole history
  int64_t syncDays = 0;   // with fullSync: how many days back, 0 for all
  // Queued events go out in batches, in order: the next batch once the last one is acked.
  int64_t flushedTo = 0;  // highest seq sent on this connection
  // Raised for every event sent and lowered once per acked row, never below zero; FlushPending
  // sends the next batch only when it is back at zero while backlog is set.
  int64_t inflight = 0;   // sent, not yet acked
  // Set when the last flush filled a whole batch. While it is set, Deliver only queues new events,
  // so they cannot overtake older rows still waiting in the table.
  bool backlog = false;   // more queued events wait in the table
};

// Where the delivery receipt of a message goes: the author's account, the chat as the author
// sees it, the message id.
struct ReceiptRoute {
  // An empty to, the default, means that acking the event sends no receipt; group decides whether
  // chat or the reader's own address names the chat in that receipt.
  std::string to, chat, id;
  bool group = false;
};

// One row of accounts without the picture columns; a hidden account shows its lid to others.
struct Account {
  std::string phone, lid, pushName, businessName, about;
  bool hidden = false;
};

class ServerImpl : public Server {
 public:
  ServerImpl(ServerOptions opts, std::unique_ptr<base::sqlite::Db> db) : opts_(std::move(opts)), db_(std::move(db)) {}
  // Stop runs its body only once, so the destructor after an explicit Stop does nothing twice.
  ~ServerImpl() override { Stop(); }

  // Must succeed before Port or the URLs are used, since they read net_; Start only returns a
  // server once this has worked.
  base::Status Listen() {
    ServerHandlers h;
    h.http = [this](const HttpRequest& r) { return OnHttp(r); };
    // Registers the connection so that its later frames find their state; at this point it holds
    // no login.
    h.open = [this](const std::shared_ptr<WsConn>& c) {
      std::lock_guard lk(mu_);
      ConnState s;
      s.conn = c;
      conns_[c->Id()] = std::move(s);
    };
    h.message = [this](const std::shared_ptr<WsConn>& c, std::string text) { OnMessage(c, std::move(text)); };
    // A frame above kMaxFrameBytes is answered with an error frame and never parsed.
    h.oversized = [](const std::shared_ptr<WsConn>& c, size_t n) {
      base::Logf("[WA-SIM] connection {}: refused a frame of {} bytes (limit {})", c->Id(), n, kMaxFrameBytes);
      c->Send(EncodeFrame(ErrorFrame(fmt::format("frame of {} bytes exceeds the limit of {}", n, kMaxFrameBytes))));
    };
    h.close = [this](const std::shared_ptr<WsConn>& c) { OnClose(c); };
    auto net = HttpWsServer::Listen(opts_.port, std::move(h));
    if (!net) return std::move(net).error();
    net_ = std::move(*net);
    return {};
  }

  uint16_t Port() const override { return net_->Port(); }
  std::string NetworkURL() const override { return fmt::format("ws://127.0.0.1:{}/ws", Port()); }
  std::string PhoneURL() const override { return fmt::format("http://127.0.0.1:{}/phone", Port()); }

  // The listener stops before the maps are cleared and the database is closed; the result of the
  // close is ignored.
  void Stop() override {
    std::call_once(stopOnce_, [this] {
      if (net_) net_->Stop();
      {
        std::lock_guard lk(mu_);
        conns_.clear();
        online_.clear();
      }
      (void)db_->Close();
    });
  }

 private:
  // ------------------------------------------------------------------ frames

  void OnMessage(const std::shared_ptr<WsConn>& c, std::string text) {
    // Unreadable text gets an error frame rather than an error response, because there is no
    // request id it could answer.
    auto f = DecodeFrame(text);
    if (!f) {
      base::Logf("[WA-SIM] connection {}: {}", c->Id(), f.error().Message());
      c->Send(EncodeFrame(ErrorFrame(f.error().Message())));
      return;
    }
    // Of the events a client sends, only "ack" has an effect and other names are ignored; a
    // refused ack is answered with an error frame, since events carry no id to answer.
    if (f->kind == FrameKind::Event) {
      try {
        if (f->name == "ack") OnAck(c, f->body);
      } catch (const Refused& r) {
        c->Send(EncodeFrame(ErrorFrame(r.why)));
      } catch (const std::exception& e) {
        c->Send(EncodeFrame(ErrorFrame(std::string("bad event: ") + e.what())));
      }
      return;
    }
    if (f->kind != FrameKind::Request) return;  // responses and errors from a client need no answer
    Frame reply;
    try {
      reply = Response(f->id, Dispatch(c, f->name, f->body));
    } catch (const Refused& r) {
      reply = ErrorResponse(f->id, r.why);
    } catch (const std::exception& e) {
      // Any other exception is logged and sent back with an "internal error:" prefix instead of
      // ending the connection.
      base::Logf("[WA-SIM] connection {}: {} failed: {}", c->Id(), f->name, e.what());
      reply = ErrorResponse(f->id, std::string("internal error: ") + e.what());
    }
    // The reply goes out before AfterLogin, so the device sees its login answer before the
    // contacts and the queued events.
    c->Send(EncodeFrame(reply));
    if (f->name == "login" && reply.error.empty()) {
      try {
        // A failure here does not undo the login, and the queued events stay in the pending table
        // for the next flush.
        AfterLogin(c);
      } catch (const std::exception& e) {
        base::Logf("[WA-SIM] connection {}: queued events not sent: {}", c->Id(), e.what());
      }
    }
  }

  // Called outside Dispatch, so it takes mu_ itself.
  void OnClose(const std::shared_ptr<WsConn>& c) {
    std::lock_guard lk(mu_);
    auto it = conns_.find(c->Id());
    if (it == conns_.end()) return;
    if (it->second.device >= 0) {
      auto key = std::make_pair(it->second.phone, it->second.device);
      // The online entry is removed only while it still points at this connection; if a newer
      // login of the same device has replaced it, the newer connection stays online.
      if (auto o = online_.find(key); o != online_.end() && o->second == c->Id()) online_.erase(o);
    }
    conns_.erase(it);
  }

  // Refused once the connection is no longer in conns_, for example after Stop.
  ConnState& State(const std::shared_ptr<WsConn>& c) {
    auto it = conns_.find(c->Id());
    if (it == conns_.end()) throw Refused{"connection closed"};
    return it->second;
  }

  // Every op after the phone group needs this, so a connection that is not logged in gets "not
  // logged in".
  ConnState& Device(const std::shared_ptr<WsConn>& c) {
    auto& s = State(c);
    if (s.device < 0) throw Refused{"not logged in"};
    return s;
  }

  Json Dispatch(const std::shared_ptr<WsConn>& c, const std::string& op, const Json& a) {
    // Unknown ops are refused before the lock is taken; a new op handled below must also be listed
    // here, or it is refused before it reaches its branch.
    static const std::set<std::string, std::less<>> kOps = {
        "pair.start", "pair.code", "pair.stop", "login", "phone.scan", "phone.send", "phone.pairing",
        "phone.state", "phone.unlink", "phone.push_name", "logout", "send", "presence", "chat_presence", "mark_read",
        "is_on_whatsapp", "group.create", "group.info", "group.joined", "group.leave", "group.subject",
        "group.topic", "group.participants", "about.set", "picture.set", "picture.get", "privacy.get",
        "privacy.set", "blocklist.get", "blocklist.update"};
    if (!kOps.count(op)) throw Refused{fmt::format("unknown operation {}", base::Quote(op))};
    // Held for the whole handler, so one request's database steps and map updates never interleave
    // with another's.
    std::lock_guard lk(mu_);
    if (op == "pair.start") return PairStart(c, a);
    if (op == "pair.code") return PairCode(c, a);
    // Ends pairing on this connection; its code no longer appears in phone.pairing and can no
    // longer be scanned.
    if (op == "pair.stop") {
      auto& s = State(c);
      s.pairing = false;
      s.code.clear();
      return Json::object();
    }
    if (op == "login") return Login(c, a);
    // The phone-side ops act for the account named in their arguments and need no login on this
    // connection.
    if (op == "phone.scan") return PhoneScan(a);
    if (op == "phone.send") return PhoneSend(a);
    if (op == "phone.pairing") return PhonePairing();
    if (op == "phone.state") return PhoneState(a);
    if (op == "phone.unlink") return PhoneUnlink(a);
    if (op == "phone.push_name") return PhonePushName(a);

    // From here on the connection must be a logged-in device, whose phone and device number
    // identify who acts.
    auto& s = Device(c);
    if (op == "logout") return Logout(s);
    if (op == "send") return Send(s.phone, s.device, a);
    if (op == "presence") return Presence(s, a);
    if (op == "chat_presence") return ChatPresence(s, a);
    if (op == "mark_read") return MarkRead(s, a);
    if (op == "is_on_whatsapp") return IsOnWhatsApp(a);
    if (op == "group.create") return GroupCreate(s, a);
    if (op == "group.info") return GroupToJson(MemberGroup(s.phone, Str(a, "jid")));
    if (op == "group.joined") return GroupsJoined(s);
    if (op == "group.leave") return GroupLeave(s, a);
    if (op == "group.subject") return GroupSet(s, a, "subject");
    if (op == "group.topic") return GroupSet(s, a, "topic");
    if (op == "group.participants") return GroupParticipants(s, a);
    if (op == "about.set") {
      // text is optional, so a missing one clears the about text to empty.
      Must(db_->Exec("UPDATE accounts SET about = ? WHERE phone = ?", {Str(a, "text", false), s.phone}));
      return Json::object();
    }
    if (op == "picture.set") return PictureSet(s, a);
    if (op == "picture.get") return PictureGet(s, a);
    if (op == "privacy.get") return PrivacyGet(s.phone);
    if (op == "privacy.set") return PrivacySet(s, a);
    if (op == "blocklist.get") return Blocklist(s.phone);
    if (op == "blocklist.update") return BlocklistUpdate(s, a);
    // Reached only if kOps lists an op that no branch above handles.
    throw Refused{fmt::format("unknown operation {}", base::Quote(op))};
  }

  // ------------------------------------------------------------------ accounts

  std::optional<Account> GetAccount(const std::string& phone) {
    std::optional<Account> a;
    auto st = db_->QueryRow(
        "SELECT phone, lid, push_name, business_name, about, hidden FROM accounts WHERE phone = ?", {phone},
        [&](const Row& r) { a = Account{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5) != 0}; });
    // No row gives an empty optional, while any other database error refuses the request.
    if (!st && !st.error().Is(base::sqlite::kNoRows)) throw Refused{st.error().Message()};
    return a;
  }

  Account EnsureAccount(const std::string& phone, const std::string& pushName = {}, bool hidden = false) {
    // A phone must be 1 to 20 ASCII digits, so "+55 11" and an empty string are refused.
    if (phone.empty() || phone.size() > 20 || Digits(phone) != phone) throw Refused{"invalid phone number"};
    if (auto a = GetAccount(phone)) return *a;
    // Without a push name the default ends with the last four digits, so 123456789 gets "Usuário
    // 6789"; a number of four digits or fewer is used whole.
    std::string name = pushName.empty() ? "Usuário " + phone.substr(phone.size() > 4 ? phone.size() - 4 : 0) : pushName;
    // The lid is 15 random digits; because the column is UNIQUE, a clash fails the insert, and
    // Must turns that into a refusal.
    Must(db_->Exec("INSERT INTO accounts (phone, lid, push_name, hidden, created) VALUES (?, ?, ?, ?, ?)",
                   {phone, RandomDigits(15), name, hidden, NowSec()}));
    // The row is read back so the caller sees the defaults as stored.
    return *GetAccount(phone);
  }

  std::optional<std::string> PhoneForLID(const std::string& lid) {
    std::optional<std::string> p;
    auto st = db_->QueryRow("SELECT phone FROM accounts WHERE lid = ?", {lid}, [&](const Row& r) { p = r.Text(0); });
    if (!st && !st.error().Is(base::sqlite::kNoRows)) throw Refused{st.error().Message()};
    return p;
  }

  // How other accounts see this one: its hidden identity when it has one to show.
  std::string PublicJID(const Account& a) { return a.hidden ? a.lid + "@lid" : PhoneJID(a.phone); }

  // A one-to-one target: a phone JID, a hidden-identity JID or bare digits.
  std::string ResolvePhone(const std::string& text) {
    // Text that is not a JID, or a JID with no user part, is read as bare digits, so "+55 11 9876"
    // resolves to "55119876"; no digits, or more than 20, is refused.
    auto j = ParseJIDText(text);
    if (!j || j->User.empty()) {
      std::string d = Digits(text);
      if (d.empty() || d.size() > 20) throw Refused{fmt::format("invalid recipient {}", base::Quote(text))};
      return d;
    }
    // A hidden-identity address must map to a known account.
    if (j->Server == kHiddenUserServer) {
      auto p = PhoneForLID(j->User);
      if (!p) throw Refused{"unknown hidden identity"};
      return *p;
    }
    // Any other server, or a user part with non-digits, is refused; only User is returned, so any
    // device part is dropped.
    if (j->Server != kUserServer || Digits(j->User) != j->User) throw Refused{"invalid recipient"};
    return j->User;
  }

  void AddContact(const std::string& owner, const std::string& contact, const std::string& fullName = {}) {
    // An account never becomes its own contact.
    if (owner == contact) return;
    // The upsert keeps an existing full name when the new one is empty, so a contact seeded with a
    // full name keeps it when a later send adds the pair again with none.
    Must(db_->Exec(
        "INSERT INTO contacts (owner, contact, full_name) VALUES (?, ?, ?) ON CONFLICT(owner, contact) DO UPDATE SET "
        "full_name = CASE WHEN excluded.full_name <> '' THEN excluded.full_name ELSE full_name END",
        {owner, contact, fullName}));
  }

  // Returns only linked devices, numbered from 1 and in ascending order; the phone itself, device
  // 0, has no row, so an empty result means the account is just a phone.
  std::vector<int> Devices(const std::string& phone) {
    std::vector<int> out;
    Must(db_->Query("SELECT device FROM devices WHERE phone = ? ORDER BY device", {phone},
                    [&](const Row& r) { out.push_back(static_cast<int>(r.Int(0))); }));
    return out;
  }

  // True when owner has blocked who; the direction matters, and callers check the recipient's list
  // for the sender.
  bool Blocked(const std::string& owner, const std::string& who) {
    bool found = false;
    Must(db_->Query("SELECT 1 FROM blocks WHERE owner = ? AND blocked = ?", {owner, who},
                    [&](const Row&) { found = true; }));
    return found;
  }

  // ------------------------------------------------------------------ delivery

  // Queues a persistent event for one device and sends it at once when the device is online.
  void Deliver(const std::string& phone, int device, const std::string& name, Json data,
               const ReceiptRoute& route = {}) {
    // The row is written first, so the event survives a disconnect that comes before the ack. The
    // seq goes only into the frame sent now; the stored data stays without it, and FlushPending
    // adds it again.
    int64_t seq = Must(db_->Insert(
        "INSERT INTO pending (phone, device, name, data, receipt_to, receipt_chat, receipt_id, receipt_group) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {phone, device, name, data.dump(-1, ' ', false, Json::error_handler_t::replace), route.to, route.chat,
         route.id, route.group}));
    if (auto it = online_.find({phone, device}); it != online_.end()) {
      auto c = conns_.find(it->second);
      // While a backlog is being flushed, a new event only waits in the table, since sending it
      // now would overtake older rows; its seq is above flushedTo, so a later FlushPending sends
      // it.
      if (c == conns_.end() || c->second.backlog) return;
      data["seq"] = seq;
      c->second.conn->Send(EncodeFrame(EventFrame(name, data)));
      // Moving flushedTo here keeps FlushPending from sending the same row again on this
      // connection.
      c->second.flushedTo = seq;
      c->second.inflight++;
    }
  }

  // An exceptDevice of -1 reaches every linked device; passing the sending device keeps its own
  // message from coming back to it.
  void DeliverAll(const std::string& phone, int exceptDevice, const std::string& name, const Json& data,
                  const ReceiptRoute& route = {}) {
    for (int d : Devices(phone))
      if (d != exceptDevice) Deliver(phone, d, name, data, route);
  }

  // Ephemeral events (presence, typing) reach only devices online now.
  void Ephemeral(const std::string& phone, const std::string& name, const Json& data) {
    // Sent without a pending row or a seq, so offline devices never see these events and no ack is
    // expected.
    for (auto& [key, id] : online_) {
      if (key.first != phone) continue;
      if (auto c = conns_.find(id); c != conns_.end()) c->second.conn->Send(EncodeFrame(EventFrame(name, data)));
    }
  }

  void FlushPending(ConnState& s) {
    std::vector<std::string> frames;
    int64_t rows = 0;
    // Reads at most flushBatch rows above flushedTo in seq order. A fresh connection starts at 0,
    // so every row still unacked is sent again after a reconnect.
    Must(db_->Query("SELECT seq, name, data FROM pending WHERE phone = ? AND device = ? AND seq > ? ORDER BY seq "
                    "LIMIT ?",
                    {s.phone, s.device, s.flushedTo, static_cast<int64_t>(opts_.flushBatch)}, [&](const Row& r) {
                      rows++;
                      // flushedTo also advances past a row whose data does not parse; that row is
                      // neither sent nor counted as inflight.
                      s.flushedTo = r.Int(0);
                      auto data = base::ParseJson(r.TextView(2));
                      if (!data || !data->is_object()) return;
                      (*data)["seq"] = r.Int(0);
                      frames.push_back(EncodeFrame(EventFrame(r.Text(1), std::move(*data))));
                    }));
    // A full batch may mean more rows are waiting. With flushBatch 100 and exactly 100 rows,
    // backlog is set; the next flush then finds no rows and clears it.
    s.backlog = rows == static_cast<int64_t>(opts_.flushBatch);
    s.inflight += static_cast<int64_t>(frames.size());
    for (auto& f : frames) s.conn->Send(std::move(f));
  }

  // Called outside Dispatch, so it takes mu_ itself, and only a logged-in device can ack.
  void OnAck(const std::shared_ptr<WsConn>& c, const Json& a) {
    std::lock_guard lk(mu_);
    auto& s = Device(c);
    auto it = a.find("seqs");
    if (it == a.end() || !it->is_array()) throw Refused{"ack needs seqs"};
    for (const auto& v : *it) {
      // Entries that are not integers are skipped instead of refusing the whole ack.
      if (!v.is_number_integer()) continue;
      int64_t seq = v.get<int64_t>();
      std::optional<ReceiptRoute> route;
      auto st = db_->QueryRow(
          "SELECT receipt_to, receipt_chat, receipt_id, receipt_group FROM pending WHERE seq = ? AND phone = ? AND "
          "device = ?",
          {seq, s.phone, s.device}, [&](const Row& r) {
            route = ReceiptRoute{r.Text(0), r.Text(1), r.Text(2), r.Int(3) != 0};
          });
      // A seq that belongs to another device or was already deleted finds no row and is skipped,
      // so a repeated ack neither lowers inflight twice nor sends a second receipt.
      if (!st) continue;
      Must(db_->Exec("DELETE FROM pending WHERE seq = ?", {seq}));
      s.inflight = std::max<int64_t>(0, s.inflight - 1);
      // The receipt names this device's account as the reader, and its empty type makes it a
      // delivery receipt.
      if (route && !route->to.empty()) SendReceipt(*route, s.phone, "", {route->id});
    }
    // The next batch follows only once every frame of the current one has been acked.
    if (s.backlog && s.inflight == 0) FlushPending(s);
  }

  // Tells every device of route.to that reader's account got (or read) ids.
  void SendReceipt(const ReceiptRoute& route, const std::string& actor, const std::string& type,
                   const std::vector<std::string>& ids) {
    // An unknown actor sends nothing, and no account is created here.
    auto actorAcc = GetAccount(actor);
    if (!actorAcc) return;
    std::string actorJid = PublicJID(*actorAcc);
    // In a one-to-one chat the author's history names the chat by the actor's public address, so
    // chat and sender both carry that address.
    Json data = {{"chat", route.group ? route.chat : actorJid},
                 {"sender", actorJid},
                 {"is_group", route.group},
                 {"ids", ids},
                 {"type", type},
                 {"ts", NowSec()}};
    // An empty type means delivered (3), "played" gives 5, and any other type, in practice "read",
    // gives 4.
    int status = type.empty() ? kStatusDelivered : type == "played" ? kStatusPlayed : kStatusRead;
    std::string chat = route.group ? route.chat : actorJid;
    // status < ? only ever raises the value, so a late delivery (3) after a read (4) leaves 4;
    // only the author's own copies (from_me = 1) change.
    for (const auto& id : ids)
      Must(db_->Exec("UPDATE history SET status = ? WHERE owner = ? AND chat = ? AND id = ? AND from_me = 1 AND "
                     "status < ?",
                     {status, route.to, chat, id, status}));
    // Goes to every device of the author, with no route, so acking it triggers nothing further.
    DeliverAll(route.to, -1, "receipt", data);
  }

  void StoreHistory(const std::string& owner, const std::string& chat, const std::string& id, const std::string& author,
                    bool fromMe, const std::string& pushName, int64_t ts, int status, const Json& content) {
    // INSERT OR IGNORE keeps the first copy of (owner, chat, id), and unread is set only for
    // incoming messages.
    Must(db_->Exec(
        "INSERT OR IGNORE INTO history (owner, chat, id, author, from_me, push_name, ts, status, unread, content) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {owner, chat, id, author, fromMe, pushName, ts, status, !fromMe,
         content.dump(-1, ' ', false, Json::error_handler_t::replace)}));
  }

  // One message from a device (or the phone, device 0) of sender to a chat.
  Json Send(const std::string& sender, int device, const Json& a) {
    std::string to = Str(a, "to");
    auto msgIt = a.find("message");
    // The message must be an object that ContentFromJson accepts; it is then re-encoded, so both
    // history and delivery carry the form that ContentToJson produces.
    if (msgIt == a.end() || !msgIt->is_object()) throw Refused{"missing message"};
    auto content = ContentFromJson(*msgIt);
    if (!content) throw Refused{content.error().Message()};
    Json message = ContentToJson(*content);
    std::string id = Str(a, "id", false);
    if (id.empty()) id = NewMessageID();
    // Ids longer than 128 bytes are refused, whether a client supplied them or not.
    if (id.size() > 128) throw Refused{"message id too long"};

    // The same id from the same account is the same message: answer as before, deliver nothing.
    std::optional<int64_t> earlier;
    // The pair (sender, id) is looked up before anything is delivered, so a retry gets the first
    // timestamp back.
    Must(db_->Query("SELECT ts FROM sent_ids WHERE sender = ? AND id = ?", {sender, id},
                    [&](const Row& r) { earlier = r.Int(0); }));
    if (earlier) return Json{{"id", id}, {"ts", *earlier}};

    // Bare digits do not parse as a JID, and such targets fall through to the one-to-one path.
    auto target = ParseJIDText(to);
    int64_t ts = NowSec();
    // The sending account is created on demand, so phone-side and seeded sends can come from
    // numbers never seen before.
    Account from = EnsureAccount(sender);
    std::string fromJid = PublicJID(from);
    std::string senderDeviceJid = device > 0 ? fmt::format("{}:{}@s.whatsapp.net", sender, device) : PhoneJID(sender);
    // A hidden sender shows its lid and puts its phone address in sender_alt, which the client's
    // decoder stores as a mapping; otherwise sender_alt is empty.
    Json info = {{"sender", from.hidden ? fromJid : senderDeviceJid},
                 {"sender_alt", from.hidden ? PhoneJID(sender) : ""},
                 {"push_name", from.pushName},
                 {"id", id},
                 {"ts", ts}};

    if (target && target->Server == kGroupServer) {
      std::string gjid = target->ToNonAD().String();
      auto members = GroupMembers(gjid);
      // Membership is checked before the id is recorded, so a refused send leaves no trace and the
      // same id can be used again.
      if (!members.count(sender)) throw Refused{"not a member of the group"};
      Must(db_->Exec("INSERT INTO sent_ids (sender, id, ts) VALUES (?, ?, ?)", {sender, id, ts}));
      info["chat"] = gjid;
      info["is_group"] = true;
      for (const auto& [m, admin] : members) {
        // Members who blocked the sender get neither a history row nor the message.
        if (m == sender || Blocked(m, sender)) continue;
        Json in = info;
        in["from_me"] = false;
        StoreHistory(m, gjid, id, PhoneJID(sender), false, from.pushName, ts, 0, message);
        ReceiptRoute route{sender, gjid, id, true};
        // A member without linked devices counts as delivered at once, since nothing would ever be
        // acked for it.
        if (Devices(m).empty()) SendReceipt(route, m, "", {id});
        else DeliverAll(m, -1, "message", Json{{"info", in}, {"message", message}}, route);
      }
      // The sender's own copy starts at "sent", so receipts can raise it later.
      StoreHistory(sender, gjid, id, PhoneJID(sender), true, from.pushName, ts, kStatusSent, message);
      Json own = info;
      own["from_me"] = true;
      // Reaches the sender's other devices and skips the one that sent the message.
      DeliverAll(sender, device, "message", Json{{"info", own}, {"message", message}});
      return Json{{"id", id}, {"ts", ts}};
    }

    // A status post goes to every account that has the sender as a contact and has not blocked it;
    // it is not written to history and has no receipt route.
    if (target && target->User == "status" && target->Server == kUserServer) {
      Must(db_->Exec("INSERT INTO sent_ids (sender, id, ts) VALUES (?, ?, ?)", {sender, id, ts}));
      info["chat"] = "status@s.whatsapp.net";
      info["is_group"] = false;
      info["from_me"] = false;
      std::vector<std::string> viewers;
      Must(db_->Query("SELECT owner FROM contacts WHERE contact = ?", {sender},
                      [&](const Row& r) { viewers.push_back(r.Text(0)); }));
      for (const auto& v : viewers)
        if (!Blocked(v, sender)) DeliverAll(v, -1, "message", Json{{"info", info}, {"message", message}});
      return Json{{"id", id}, {"ts", ts}};
    }

    // ResolvePhone accepts a phone JID, a lid JID or bare digits, and EnsureAccount then creates
    // the recipient if it is unknown.
    std::string rcpt = ResolvePhone(to);
    Account toAcc = EnsureAccount(rcpt);
    Must(db_->Exec("INSERT INTO sent_ids (sender, id, ts) VALUES (?, ?, ?)", {sender, id, ts}));
    // Both sides become each other's contacts, which later decides who hears presence, status
    // posts and push-name changes.
    AddContact(sender, rcpt);
    AddContact(rcpt, sender);
    // The sender's history names the chat by the recipient's public address, the same key that
    // SendReceipt and MarkRead use.
    StoreHistory(sender, PublicJID(toAcc), id, PhoneJID(sender), true, from.pushName, ts, kStatusSent, message);
    // When the recipient has blocked the sender, the sender still gets its own copy and the echo,
    // but its copy stays at "sent" because no receipt is ever sent.
    if (!Blocked(rcpt, sender)) {
      StoreHistory(rcpt, fromJid, id, PhoneJID(sender), false, from.pushName, ts, 0, message);
      Json in = info;
      in["chat"] = fromJid;
      in["is_group"] = false;
      in["from_me"] = false;
      ReceiptRoute route{sender, PhoneJID(rcpt), id, false};
      // A phone without linked devices receives at once.
      if (Devices(rcpt).empty()) SendReceipt(route, rcpt, "", {id});
      else DeliverAll(rcpt, -1, "message", Json{{"info", in}, {"message", message}}, route);
    }
    Json own = info;
    own["chat"] = PublicJID(toAcc);
    own["is_group"] = false;
    own["from_me"] = true;
    DeliverAll(sender, device, "message", Json{{"info", own}, {"message", message}});
    return Json{{"id", id}, {"ts", ts}};
  }

  // ------------------------------------------------------------------ pairing and login

  Json PairStart(const std::shared_ptr<WsConn>& c, const Json& a) {
    // Starts pairing on a connection that is not logged in and records what phone.scan later
    // copies into the devices row and uses for the history request.
    auto& s = State(c);
    if (s.device >= 0) throw Refused{"already logged in"};
    s.pairing = true;
    // os is optional and cut to 64 bytes.
    s.os = Str(a, "os", false).substr(0, 64);
    s.platform = static_cast<int>(Int(a, "platform"));
    auto full = a.find("full_sync");
    s.fullSync = full != a.end() && full->is_boolean() && full->get<bool>();
    // A negative day count becomes 0, which together with full_sync means the whole history.
    s.syncDays = std::max<int64_t>(0, Int(a, "full_sync_days"));
    s.refs.clear();
    // Every call issues six fresh refs and drops the earlier ones, so codes built on older refs
    // stop matching.
    for (int i = 0; i < 6; ++i) s.refs.push_back("2@" + base::Base64Encode(base::RandomBytes(24)));
    return Json{{"refs", s.refs}};
  }

  Json PairCode(const std::shared_ptr<WsConn>& c, const Json& a) {
    auto& s = State(c);
    std::string code = Str(a, "code");
    if (!s.pairing) throw Refused{"not pairing"};
    auto comma = code.find(',');
    // Takes the text before the first comma, or the whole code when there is no comma.
    std::string ref = code.substr(0, comma);
    if (std::find(s.refs.begin(), s.refs.end(), ref) == s.refs.end()) throw Refused{"unknown pairing ref"};
    // Exactly four comma-separated parts, as in "R,a,b,c", are required, so "R,a,b" is refused.
    if (std::count(code.begin(), code.end(), ',') != 3) throw Refused{"malformed pairing code"};
    s.code = code;
    return Json::object();
  }

  // Lists every code a pairing connection shows right now, together with its os, for the phone
  // side to choose from.
  Json PhonePairing() {
    Json codes = Json::array();
    for (auto& [id, s] : conns_)
      if (s.pairing && !s.code.empty()) codes.push_back(Json{{"code", s.code}, {"os", s.os}});
    return Json{{"codes", codes}};
  }

  Json PhoneScan(const Json& a) {
    std::string phone = Digits(Str(a, "phone"));
    std::string code = Str(a, "code");
    ConnState* target = nullptr;
    // If two connections show the same code, the last one found wins.
    for (auto& [id, s] : conns_)
      if (s.pairing && !s.code.empty() && s.code == code) target = &s;
    if (!target) throw Refused{"no device is showing this code"};
    Account acc = EnsureAccount(phone);
    // In demo mode the account is seeded at most once, before the new device exists, so the seeded
    // chats reach that device only through QueueHistory below.
    if (opts_.demo) SeedDemo(acc);
    // The new number is one above the highest existing device and at least 1, so devices 1 and 3
    // give 4 and no devices give 1.
    int device = 1;
    for (int d : Devices(phone)) device = std::max(device, d + 1);
    // Only the SHA-256 hex of the token is stored, and the token itself leaves only once, in the
    // pair.success event below.
    std::string token = base::Base64URLEncode(base::RandomBytes(32));
    Must(db_->Exec("INSERT INTO devices (phone, device, token_hash, os, platform, created) VALUES (?, ?, ?, ?, ?, ?)",
                   {phone, device, base::Sha256Hex(token), target->os, target->platform, NowSec()}));
    // Pairing ends here, so the same code cannot be scanned twice.
    target->pairing = false;
    target->code.clear();
    std::string jid = fmt::format("{}:{}@s.whatsapp.net", phone, device);
    // Sent directly, not queued, so it has no seq; the connection is still not logged in and must
    // then log in with this jid and token.
    target->conn->Send(EncodeFrame(EventFrame(
        "pair.success", Json{{"jid", jid}, {"push_name", acc.pushName}, {"token", token}, {"platform", target->os}})));
    base::Logf("[WA-SIM] {} linked device {} ({})", phone, device, target->os);
    // The history of the phone reaches the new device once it logs in, as far back as it asked.
    int64_t days = target->fullSync ? target->syncDays : kRecentSyncDays;
    // With the default 90 days, since is now minus 7776000 seconds; a full sync with 0 days passes
    // 0, which takes the whole history; capping at 100000 days keeps the product far inside
    // int64_t.
    QueueHistory(phone, device, days > 0 ? NowSec() - std::min<int64_t>(days, 100000) * 86400 : 0,
                 target->fullSync);
    return Json{{"jid", jid}};
  }

  Json Login(const std::shared_ptr<WsConn>& c, const Json& a) {
    auto& s = State(c);
    auto jid = ParseJIDText(Str(a, "jid"));
    std::string token = Str(a, "token");
    // Only linked devices log in, so device 0, the phone, and any server other than the phone
    // server are refused.
    if (!jid || jid->Server != kUserServer || jid->Device == 0) throw Refused{"invalid device address"};
    std::string hash;
    auto st = db_->QueryRow("SELECT token_hash FROM devices WHERE phone = ? AND device = ?",
                            {jid->User, static_cast<int>(jid->Device)}, [&](const Row& r) { hash = r.Text(0); });
    // A missing device row and a wrong token both give the same "logged out" answer.
    if (!st || hash.empty() || hash != base::Sha256Hex(token)) throw Refused{"logged out"};
    auto key = std::make_pair(jid->User, static_cast<int>(jid->Device));
    // A second login of the same device takes over: the older connection loses its device and is
    // closed, and its OnClose then leaves the new online entry alone.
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
    return Json{{"push_name", acc ? acc->pushName : ""}};
  }

  // After the login answer: the contacts, then whatever waited for this device.
  void AfterLogin(const std::shared_ptr<WsConn>& c) {
    // Runs outside Dispatch, so it takes the lock again; if the connection has closed in the
    // meantime, Device throws and OnMessage logs it.
    std::lock_guard lk(mu_);
    auto& s = Device(c);
    Json contacts = Json::array();
    // One entry per contact, carrying the phone JID, the lid and the hidden flag, so the client
    // can map one to the other.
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
    // Sent directly without a seq, so it is never acked and is sent again on every login.
    c->Send(EncodeFrame(EventFrame("contacts", Json{{"contacts", contacts}})));
    // Queued events follow the contacts, starting from a flushedTo of 0 on this connection.
    FlushPending(s);
  }

  // Unlinks the device on this connection. Its queue and its row are deleted, so its token no
  // longer logs in, while the connection itself stays open with no device.
  Json Logout(ConnState& s) {
    Must(db_->Exec("DELETE FROM pending WHERE phone = ? AND device = ?", {s.phone, s.device}));
    Must(db_->Exec("DELETE FROM devices WHERE phone = ? AND device = ?", {s.phone, s.device}));
    base::Logf("[WA-SIM] {} device {} logged out", s.phone, s.device);
    online_.erase({s.phone, s.device});
    s.device = -1;
    s.phone.clear();
    return Json::object();
  }

  // The phone unlinks one of its devices; if that device is online, it is told through a direct
  // logged_out event and its connection is closed.
  Json PhoneUnlink(const Json& a) {
    std::string phone = Digits(Str(a, "phone"));
    int device = static_cast<int>(Int(a, "device"));
    Must(db_->Exec("DELETE FROM pending WHERE phone = ? AND device = ?", {phone, device}));
    auto n = Must(db_->Exec("DELETE FROM devices WHERE phone = ? AND device = ?", {phone, device}));
    if (n == 0) throw Refused{"no such device"};
    if (auto o = online_.find({phone, device}); o != online_.end()) {
      if (auto c = conns_.find(o->second); c != conns_.end()) {
        // Sent directly, because the queue was just deleted; the client's decoder then clears its
        // identity.
        c->second.conn->Send(EncodeFrame(EventFrame("logged_out", Json{{"reason", "unlinked from the phone"}})));
        c->second.device = -1;
        c->second.conn->Close();
      }
      online_.erase(o);
    }
    return Json::object();
  }

  // Messages older than since (Unix seconds; 0: none) stay behind.
  void QueueHistory(const std::string& phone, int device, int64_t since, bool full) {
    // Groups the owner's history since the cutoff by chat and queues it for one device as one or
    // more history events.
    struct Conv {
      std::string id, name;
      uint32_t unread = 0;
      Json messages = Json::array();
    };
    std::map<std::string, Conv> convs;
    std::vector<std::string> order;
    // The condition is ts >= since, so a since of 0 takes everything; ordering by ts and then
    // rowid puts conversations in the order of their first message.
    Must(db_->Query("SELECT chat, id, author, from_me, push_name, ts, status, unread, content FROM history "
                    "WHERE owner = ? AND ts >= ? ORDER BY ts, rowid",
                    {phone, since}, [&](const Row& r) {
                      std::string chat = r.Text(0);
                      auto [it, fresh] = convs.try_emplace(chat);
                      if (fresh) {
                        it->second.id = chat;
                        order.push_back(chat);
                      }
                      auto content = base::ParseJson(r.TextView(8));
                      bool fromMe = r.Int(3) != 0;
                      Json key = {{"remoteJid", chat}, {"fromMe", fromMe}, {"id", r.Text(1)}};
                      // Only incoming group messages name their author as participant; a chat
                      // counts as a group when its text contains "@g.us".
                      if (chat.find("@g.us") != std::string::npos && !fromMe) key["participant"] = r.Text(2);
                      it->second.messages.push_back(Json{{"key", key},
                                                         {"message", content ? *content : Json::object()},
                                                         {"ts", r.Int(5)},
                                                         {"push_name", r.Text(4)},
                                                         {"status", r.Int(6)}});
                      // unread counts incoming messages that are still flagged; MarkRead clears
                      // the flag.
                      if (!fromMe && r.Int(7) != 0) it->second.unread++;
                    }));
    // Names are taken from the owner's side: its full name for a contact, or a group's subject.
    for (auto& [chat, conv] : convs) conv.name = ChatName(phone, chat);
    // Chunks stay well below the frame limit.
    Json chunk = Json::array();
    size_t size = 0;
    bool first = true;
    // The first non-empty chunk is INITIAL_BOOTSTRAP, and later ones are FULL or RECENT depending
    // on full.
    auto flush = [&] {
      if (chunk.empty()) return;
      Deliver(phone, device, "history",
              Json{{"sync_type", first ? "INITIAL_BOOTSTRAP" : full ? "FULL" : "RECENT"}, {"conversations", chunk}});
      first = false;
      chunk = Json::array();
      size = 0;
    };
    for (const auto& chat : order) {
      auto& c = convs[chat];
      Json conv = {{"id", c.id}, {"name", c.name}, {"unread", c.unread}, {"messages", Json::array()}};
      for (auto& m : c.messages) {
        size_t msize = m.dump(-1, ' ', false, Json::error_handler_t::replace).size();
        // A chunk closes when the next message would pass kHistoryChunkBytes and the current
        // conversation already holds messages; the conversation then goes on in the next chunk
        // under the same id. With messages of 200 KiB and 100 KiB, each chunk gets one of them. A
        // single message above the limit still goes alone, and only message bytes are counted.
        if (size + msize > kHistoryChunkBytes && !conv["messages"].empty()) {
          chunk.push_back(conv);
          flush();
          conv["messages"] = Json::array();
        }
        conv["messages"].push_back(std::move(m));
        size += msize;
      }
      chunk.push_back(std::move(conv));
    }
    flush();
    // With no history at all, one empty INITIAL_BOOTSTRAP still goes out, so every new device gets
    // an initial sync.
    if (first) Deliver(phone, device, "history", Json{{"sync_type", "INITIAL_BOOTSTRAP"}, {"conversations", Json::array()}});
  }

  // A group is named by its subject, and a person by the owner's full name for them, else by their
  // push name; an unparseable or unknown address gives "".
  std::string ChatName(const std::string& owner, const std::string& chat) {
    auto j = ParseJIDText(chat);
    if (!j) return {};
    std::string name;
    if (j->Server == kGroupServer) {
      (void)db_->QueryRow("SELECT subject FROM groups WHERE jid = ?", {chat}, [&](const Row& r) { name = r.Text(0); });
    } else if (auto a = GetAccount(j->Server == kHiddenUserServer ? PhoneForLID(j->User).value_or("") : j->User)) {
      (void)db_->QueryRow("SELECT full_name FROM contacts WHERE owner = ? AND contact = ?", {owner, a->phone},
                          [&](const Row& r) { name = r.Text(0); });
      if (name.empty()) name = a->pushName;
    }
    return name;
  }

  // ------------------------------------------------------------------ presence and receipts

  Json Presence(ConnState& s, const Json& a) {
    // Only "available" and "unavailable" are accepted.
    std::string state = Str(a, "state");
    if (state != "available" && state != "unavailable") throw Refused{"invalid presence"};
    auto acc = GetAccount(s.phone);
    std::vector<std::string> watchers;
    Must(db_->Query("SELECT owner FROM contacts WHERE contact = ?", {s.phone},
                    [&](const Row& r) { watchers.push_back(r.Text(0)); }));
    // With online set to match_last_seen, the last-seen setting decides both whether a watcher
    // hears anything and whether it gets the time.
    bool onlineFollowsLast = PrivacyValue(s.phone, "online") == "match_last_seen";
    for (const auto& w : watchers) {
      // Watchers are the accounts that have this one as a contact, and those that this account has
      // blocked hear nothing.
      if (Blocked(s.phone, w)) continue;
      // Whoever may not see the account online hears nothing; whoever may not see its last
      // seen gets the state without the time.
      bool lastSeen = Visible(s.phone, "last", w);
      if (!(onlineFollowsLast ? lastSeen : Visible(s.phone, "online", w))) continue;
      // A last_seen of 0 hides the time; as an ephemeral event, this reaches only watchers online
      // now.
      Ephemeral(w, "presence",
                Json{{"from", PublicJID(*acc)}, {"unavailable", state == "unavailable"},
                     {"last_seen", lastSeen ? NowSec() : 0}});
    }
    return Json::object();
  }

  // Typing state goes only to devices online now: in a group to every other member, and in a
  // one-to-one chat to the peer, unless the peer has blocked the sender.
  Json ChatPresence(ConnState& s, const Json& a) {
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
      // The peer receives the sender's public address as chat, which is how the peer's history
      // names this chat.
      std::string peer = ResolvePhone(chat->String());
      if (!Blocked(peer, s.phone))
        Ephemeral(peer, "chat_presence", Json{{"chat", me}, {"sender", me}, {"state", state}, {"media", media}});
    }
    return Json::object();
  }

  // Read receipts, or played receipts of voice notes and audio (which also read them).
  Json MarkRead(ConnState& s, const Json& a) {
    // Clears the reader's unread flags, tells the author's devices, and copies the receipt to the
    // reader's other devices.
    auto ids = StrList(a, "ids");
    std::string type = Str(a, "type", false);
    if (type.empty()) type = "read";
    if (type != "read" && type != "played") throw Refused{fmt::format("invalid receipt type {}", base::Quote(type))};
    // An empty id list does nothing, even before the chat is checked.
    if (ids.empty()) return Json::object();
    auto chat = ParseJIDText(Str(a, "chat"));
    if (!chat) throw Refused{"invalid chat"};
    std::string senderText = Str(a, "sender", false);
    bool group = chat->Server == kGroupServer;
    std::string chatKey, author;
    if (group) {
      if (senderText.empty()) throw Refused{"group receipts need the sender"};
      chatKey = chat->ToNonAD().String();
      auto sj = ParseJIDText(senderText);
      author = ResolvePhone(sj ? sj->ToNonAD().String() : senderText);
    } else {
      // In a one-to-one chat the author is the chat peer, and chatKey is the peer's public
      // address, the chat under which its messages were stored for the reader.
      author = ResolvePhone(chat->ToNonAD().String());
      auto acc = GetAccount(author);
      if (!acc) throw Refused{"unknown chat"};
      chatKey = PublicJID(*acc);
    }
    // Only the reader's own copies change here; SendReceipt updates the author's copies.
    for (const auto& id : ids)
      Must(db_->Exec("UPDATE history SET unread = 0 WHERE owner = ? AND chat = ? AND id = ?", {s.phone, chatKey, id}));
    // The author learns of a read only when the reader shares read receipts; played receipts
    // are always sent, as on the phones.
    if (type == "played" || PrivacyValue(s.phone, "readreceipts") != "none")
      SendReceipt(ReceiptRoute{author, chatKey, "", group}, s.phone, type, ids);
    auto acc = GetAccount(s.phone);
    // The "-self" suffix marks the copy meant for the reader's other devices, and the device that
    // marked the messages is left out.
    Json self = {{"chat", chatKey}, {"sender", PublicJID(*acc)}, {"is_group", group}, {"ids", ids},
                 {"type", type + "-self"}, {"ts", NowSec()}};
    DeliverAll(s.phone, s.device, "receipt", self);
    return Json::object();
  }

  // Looks numbers up without creating accounts. The part before '@' is reduced to digits, so
  // "123@x" looks up 123, and text without digits is not found.
  Json IsOnWhatsApp(const Json& a) {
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

  // ------------------------------------------------------------------ groups

  std::map<std::string, std::pair<bool, bool>> GroupMembers(const std::string& g) {
    // Maps each member's phone to its (admin, super_admin) flags, and an unknown group gives an
    // empty map.
    std::map<std::string, std::pair<bool, bool>> out;
    Must(db_->Query("SELECT phone, admin, super_admin FROM group_members WHERE grp = ?", {g},
                    [&](const Row& r) { out[r.Text(0)] = {r.Int(1) != 0, r.Int(2) != 0}; }));
    return out;
  }

  // Refused when the group does not exist; participants keep their join order through pos, and a
  // super admin is also reported as admin.
  Json GroupToJson(const std::string& g) {
    Json j;
    auto st = db_->QueryRow("SELECT jid, subject, topic, created, creator FROM groups WHERE jid = ?", {g},
                            [&](const Row& r) {
                              j = Json{{"jid", r.Text(0)},   {"name", r.Text(1)},
                                       {"topic", r.Text(2)}, {"created", r.Int(3)},
                                       {"owner", PhoneJID(r.Text(4))}};
                            });
    if (!st) throw Refused{"group not found"};
    Json parts = Json::array();
    Must(db_->Query("SELECT phone, admin, super_admin FROM group_members WHERE grp = ? ORDER BY pos", {g},
                    [&](const Row& r) {
                      parts.push_back(Json{{"jid", PhoneJID(r.Text(0))},
                                           {"is_admin", r.Int(1) != 0 || r.Int(2) != 0},
                                           {"is_super_admin", r.Int(2) != 0}});
                    }));
    j["participants"] = parts;
    return j;
  }

  // Normalizes the address and refuses non-members; a group that does not exist also reads as "not
  // a member".
  std::string MemberGroup(const std::string& phone, const std::string& text) {
    auto j = ParseJIDText(text);
    if (!j || j->Server != kGroupServer) throw Refused{"invalid group address"};
    std::string g = j->ToNonAD().String();
    if (!GroupMembers(g).count(phone)) throw Refused{"not a member of the group"};
    return g;
  }

  // Adds the group, the actor and the time, then queues the change for every current member plus
  // alsoNotify, which lets members who were just removed hear of it; the set gives each account
  // one copy.
  void GroupChanged(const std::string& g, const std::string& by, Json change,
                    const std::vector<std::string>& alsoNotify = {}) {
    change["jid"] = g;
    change["sender"] = PhoneJID(by);
    change["ts"] = NowSec();
    std::set<std::string> to;
    for (const auto& [m, _] : GroupMembers(g)) to.insert(m);
    to.insert(alsoNotify.begin(), alsoNotify.end());
    for (const auto& m : to) DeliverAll(m, -1, "group_info", change);
  }

  Json GroupCreate(ConnState& s, const Json& a) {
    std::string name = Str(a, "name");
    // A subject must be 1 to 100 bytes.
    if (name.empty() || name.size() > 100) throw Refused{"invalid group subject"};
    // The address is a fixed prefix followed by twelve random digits; a clash fails the insert on
    // the primary key.
    std::string g = "120363" + RandomDigits(12) + "@g.us";
    int64_t now = NowSec();
    Must(db_->Exec("INSERT INTO groups (jid, subject, created, creator) VALUES (?, ?, ?, ?)", {g, name, now, s.phone}));
    // The creator is admin and super admin, at position 0.
    Must(db_->Exec("INSERT INTO group_members (grp, phone, admin, super_admin, pos) VALUES (?, ?, 1, 1, 0)",
                   {g, s.phone}));
    int pos = 1;
    Json joined = Json::array();
    for (const auto& p : StrList(a, "participants")) {
      std::string phone;
      try {
        // Participants that do not resolve are skipped, and so is the creator when listed.
        phone = ResolvePhone(p);
      } catch (const Refused&) {
        continue;  // members that do not parse are left out
      }
      if (phone == s.phone) continue;
      EnsureAccount(phone);
      // INSERT OR IGNORE lets a number listed twice join only once; pos still advances, so
      // positions may have gaps but keep their order.
      auto n = Must(db_->Exec("INSERT OR IGNORE INTO group_members (grp, phone, pos) VALUES (?, ?, ?)", {g, phone, pos++}));
      if (n) joined.push_back(PhoneJID(phone));
    }
    // The join list holds only those actually added, without the creator.
    GroupChanged(g, s.phone, Json{{"name", name}, {"join", joined}});
    return GroupToJson(g);
  }

  Json GroupsJoined(ConnState& s) {
    std::vector<std::string> gs;
    // Ordered by creation time and then by address, so the list stays stable.
    Must(db_->Query("SELECT grp FROM group_members m JOIN groups g ON g.jid = m.grp WHERE m.phone = ? ORDER BY g.created, g.jid",
                    {s.phone}, [&](const Row& r) { gs.push_back(r.Text(0)); }));
    Json out = Json::array();
    for (const auto& g : gs) out.push_back(GroupToJson(g));
    return Json{{"groups", out}};
  }

  Json GroupLeave(ConnState& s, const Json& a) {
    std::string g = MemberGroup(s.phone, Str(a, "jid"));
    // Any member, the super admin included, can leave; the leaver is in alsoNotify because it is
    // no longer a member.
    Must(db_->Exec("DELETE FROM group_members WHERE grp = ? AND phone = ?", {g, s.phone}));
    GroupChanged(g, s.phone, Json{{"leave", Json::array({PhoneJID(s.phone)})}}, {s.phone});
    return Json::object();
  }

  void RequireAdmin(const std::string& g, const std::string& phone) {
    auto m = GroupMembers(g);
    auto it = m.find(phone);
    // Needs admin or super admin, and non-members are refused as well.
    if (it == m.end() || !(it->second.first || it->second.second)) throw Refused{"not a group admin"};
  }

  // Any member may change the subject or the topic, since no admin check is made here.
  Json GroupSet(ConnState& s, const Json& a, const char* what) {
    std::string g = MemberGroup(s.phone, Str(a, "jid"));
    std::string value = Str(a, "value", false);
    if (std::string_view(what) == "subject") {
      if (value.empty() || value.size() > 100) throw Refused{"invalid group subject"};
      Must(db_->Exec("UPDATE groups SET subject = ? WHERE jid = ?", {value, g}));
      GroupChanged(g, s.phone, Json{{"name", value}});
    } else {
      // The topic may be empty and may be up to 2048 bytes.
      if (value.size() > 2048) throw Refused{"group topic too long"};
      Must(db_->Exec("UPDATE groups SET topic = ? WHERE jid = ?", {value, g}));
      GroupChanged(g, s.phone, Json{{"topic", value}});
    }
    return Json::object();
  }

  Json GroupParticipants(ConnState& s, const Json& a) {
    std::string g = MemberGroup(s.phone, Str(a, "jid"));
    // Only admins may add, remove, promote or demote.
    RequireAdmin(g, s.phone);
    std::string action = Str(a, "action");
    if (action != "add" && action != "remove" && action != "promote" && action != "demote")
      throw Refused{"invalid participant action"};
    Json results = Json::array();
    Json changed = Json::array();
    std::vector<std::string> removed;
    // New members are placed after the current count, so with 3 members the first one added gets
    // pos 4.
    int pos = static_cast<int>(GroupMembers(g).size()) + 1;
    for (const auto& p : StrList(a, "participants")) {
      std::string phone;
      try {
        phone = ResolvePhone(p);
      } catch (const Refused&) {
        // An entry that does not resolve is reported as "invalid", and the remaining entries still
        // run.
        results.push_back(Json{{"jid", p}, {"error", "invalid"}});
        continue;
      }
      int64_t n = 0;
      if (action == "add") {
        EnsureAccount(phone);
        n = Must(db_->Exec("INSERT OR IGNORE INTO group_members (grp, phone, pos) VALUES (?, ?, ?)", {g, phone, pos++}));
      } else if (action == "remove") {
        // super_admin = 0 shields the super admin from removal, promotion and demotion, and such
        // an entry reports "not changed".
        n = Must(db_->Exec("DELETE FROM group_members WHERE grp = ? AND phone = ? AND super_admin = 0", {g, phone}));
        if (n) removed.push_back(phone);
      } else {
        n = Must(db_->Exec("UPDATE group_members SET admin = ? WHERE grp = ? AND phone = ? AND super_admin = 0",
                           {action == "promote", g, phone}));
      }
      // A row count of zero, as when adding a current member or removing a non-member, is reported
      // as "not changed".
      results.push_back(Json{{"jid", PhoneJID(phone)}, {"error", n ? "" : "not changed"}});
      if (n) changed.push_back(PhoneJID(phone));
    }
    static const std::map<std::string, std::string> field = {
        {"add", "join"}, {"remove", "leave"}, {"promote", "promote"}, {"demote", "demote"}};
    // One group_info event lists everyone who changed, and removed members receive it too.
    if (!changed.empty()) GroupChanged(g, s.phone, Json{{field.at(action), changed}}, removed);
    return Json{{"participants", results}};
  }

  // ------------------------------------------------------------------ profile, privacy, blocklist

  Json PictureSet(ConnState& s, const Json& a) {
    auto jid = ParseJIDText(Str(a, "jid"));
    // Only the account's own picture can be set; the device part of the JID is ignored, so any of
    // its devices may set it.
    if (!jid || jid->ToNonAD().String() != PhoneJID(s.phone)) throw Refused{"only the own picture can be set"};
    auto data = base::Base64Decode(Str(a, "data"));
    if (!data || data->empty()) throw Refused{"invalid picture data"};
    if (data->size() > kMaxPictureBytes) throw Refused{"picture too large"};
    // The id is the current Unix second followed by four random digits, so each new picture gets a
    // new id.
    std::string id = std::to_string(NowSec()) + RandomDigits(4);
    Must(db_->Exec("UPDATE accounts SET picture = ?, picture_id = ? WHERE phone = ?",
                   {base::sqlite::Blob{*data}, id, s.phone}));
    return Json{{"id", id}};
  }

  Json PictureGet(ConnState& s, const Json& a) {
    std::string phone = ResolvePhone(Str(a, "jid"));
    // Other accounts see the picture only if the owner's profile setting allows it; a hidden
    // picture and a missing one both answer with an empty object.
    if (phone != s.phone && !Visible(phone, "profile", s.phone)) return Json::object();
    std::string id;
    (void)db_->QueryRow("SELECT picture_id FROM accounts WHERE phone = ? AND picture IS NOT NULL", {phone},
                        [&](const Row& r) { id = r.Text(0); });
    if (id.empty()) return Json::object();
    // The id in the query changes with every picture, while the HTTP route itself ignores the
    // query.
    return Json{{"url", fmt::format("http://127.0.0.1:{}/pic/{}?id={}", Port(), phone, id)}, {"id", id}};
  }

  std::string PrivacyValue(const std::string& phone, const std::string& name) {
    // Callers pass only names from kPrivacyNames, and each of them has a default here.
    std::string v = kPrivacyDefaults.at(name);
    (void)db_->QueryRow("SELECT value FROM privacy WHERE phone = ? AND name = ?", {phone, name},
                        [&](const Row& r) { v = r.Text(0); });
    return v;
  }

  // Whether owner's setting lets viewer see it.
  bool Visible(const std::string& owner, const std::string& setting, const std::string& viewer) {
    // "all" and "none" decide on their own; any other value, contact_blacklist and match_last_seen
    // included, lets only the owner's contacts see the setting.
    std::string v = PrivacyValue(owner, setting);
    if (v == "all") return true;
    if (v == "none") return false;
    bool contact = false;
    Must(db_->Query("SELECT 1 FROM contacts WHERE owner = ? AND contact = ?", {owner, viewer},
                    [&](const Row&) { contact = true; }));
    return contact;
  }

  Json PrivacyGet(const std::string& phone) {
    Json out = Json::object();
    for (const auto& n : kPrivacyNames) out[n] = PrivacyValue(phone, n);
    return out;
  }

  // Both name and value must come from the fixed lists, and the answer is the full set after the
  // change.
  Json PrivacySet(ConnState& s, const Json& a) {
    std::string name = Str(a, "name"), value = Str(a, "value");
    if (!kPrivacyNames.count(name)) throw Refused{fmt::format("unknown privacy setting {}", base::Quote(name))};
    if (!kPrivacyValues.count(value)) throw Refused{fmt::format("invalid privacy value {}", base::Quote(value))};
    Must(db_->Exec("INSERT INTO privacy (phone, name, value) VALUES (?, ?, ?) ON CONFLICT(phone, name) DO UPDATE SET "
                   "value = excluded.value",
                   {s.phone, name, value}));
    return PrivacyGet(s.phone);
  }

  Json Blocklist(const std::string& phone) {
    Json out = Json::array();
    Must(db_->Query("SELECT blocked FROM blocks WHERE owner = ? ORDER BY blocked", {phone},
                    [&](const Row& r) { out.push_back(PhoneJID(r.Text(0))); }));
    return Json{{"jids", out}};
  }

  Json BlocklistUpdate(ConnState& s, const Json& a) {
    std::string who = ResolvePhone(Str(a, "jid"));
    std::string action = Str(a, "action");
    if (action == "block") {
      if (who == s.phone) throw Refused{"cannot block yourself"};
      // Blocking twice is accepted, and unblocking someone who is not blocked also succeeds.
      Must(db_->Exec("INSERT OR IGNORE INTO blocks (owner, blocked) VALUES (?, ?)", {s.phone, who}));
    } else if (action == "unblock") {
      Must(db_->Exec("DELETE FROM blocks WHERE owner = ? AND blocked = ?", {s.phone, who}));
    } else {
      throw Refused{"invalid blocklist action"};
    }
    return Blocklist(s.phone);
  }

  // ------------------------------------------------------------------ phone side

  Json PhoneSend(const Json& a) {
    // Sends a text as the phone itself, device 0, through the same Send path that devices use.
    std::string from = Digits(Str(a, "from"));
    std::string to = Digits(Str(a, "to"));
    std::string text = Str(a, "text");
    if (text.empty()) throw Refused{"empty text"};
    EnsureAccount(from);
    // Unlike a device's send, this requires that the recipient already has an account.
    if (!GetAccount(to)) throw Refused{fmt::format("no account {}", to)};
    MessageContent m;
    m.Conversation = text;
    return Send(from, 0, Json{{"to", PhoneJID(to)}, {"message", ContentToJson(m)}});
  }

  // The phone changes its push name: its own devices and every account that has it as a contact
  // hear of it.
  Json PhonePushName(const Json& a) {
    std::string phone = Digits(Str(a, "phone"));
    std::string name = Str(a, "name");
    // A name must be 1 to 100 bytes with no control byte below 0x20; UTF-8 text is measured in
    // bytes, not characters.
    if (name.empty() || name.size() > kMaxPushNameBytes ||
        std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      throw Refused{"invalid push name"};
    auto acc = GetAccount(phone);
    if (!acc) throw Refused{fmt::format("no account {}", phone)};
    // An unchanged name sends no events.
    if (acc->pushName == name) return Json{{"push_name", name}};
    Must(db_->Exec("UPDATE accounts SET push_name = ? WHERE phone = ?", {name, phone}));
    std::vector<std::string> watchers;
    Must(db_->Query("SELECT owner FROM contacts WHERE contact = ? ORDER BY owner", {phone},
                    [&](const Row& r) { watchers.push_back(r.Text(0)); }));
    // Contacts that this account has blocked are not told, and the others see the change under its
    // public address.
    for (const auto& w : watchers)
      if (!Blocked(phone, w))
        DeliverAll(w, -1, "push_name", Json{{"jid", PublicJID(*acc)}, {"old", acc->pushName}, {"new", name}});
    // The account's own devices get its phone JID, which the client matches against its stored
    // identity.
    DeliverAll(phone, -1, "push_name", Json{{"jid", PhoneJID(phone)}, {"old", acc->pushName}, {"new", name}});
    return Json{{"push_name", name}};
  }

  // Gathers everything the phone side shows for one account: its devices with an online flag, its
  // contacts, and its 50 newest messages, newest first.
  Json PhoneState(const Json& a) {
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
    Must(db_->Query("SELECT chat, id, from_me, ts, content, status FROM history WHERE owner = ? "
                    "ORDER BY ts DESC, rowid DESC LIMIT 50",
                    {phone}, [&](const Row& r) {
                      auto content = base::ParseJson(r.TextView(4));
                      messages.push_back(Json{{"chat", r.Text(0)},
                                              {"id", r.Text(1)},
                                              {"from_me", r.Int(2) != 0},
                                              {"ts", r.Int(3)},
                                              {"message", content ? *content : Json::object()},
                                              {"status", r.Int(5)}});
                    }));
    return Json{{"phone", phone}, {"push_name", acc->pushName}, {"devices", devices}, {"contacts", contacts},
                {"messages", messages}};
  }

  // ------------------------------------------------------------------ demo data

  void SeedDemo(const Account& acc) {
    // Seeds demo contacts, chats, a photo and a group for an account, at most once.
    bool seeded = false;
    (void)db_->QueryRow("SELECT seeded FROM accounts WHERE phone = ?", {acc.phone},
                        [&](const Row& r) { seeded = r.Int(0) != 0; });
    if (seeded) return;
    // The flag is set before any message is sent, so a later scan by the same account does not
    // seed again.
    Must(db_->Exec("UPDATE accounts SET seeded = 1 WHERE phone = ?", {acc.phone}));
    struct Demo {
      const char* phone;
      const char* name;
      bool hidden;
    } demo[] = {{"5511987650001", "Mariana Souza", false},
                {"5521987650002", "Carlos Lima", false},
                {"5531987650003", "Loja Central", false},
                {"5541987650004", "Paula (LID)", true}};
    // The four demo accounts, the last of them hidden, become two-way contacts of the account,
    // with full names only on its side.
    for (const auto& d : demo) {
      EnsureAccount(d.phone, d.name, d.hidden);
      AddContact(acc.phone, d.phone, d.name);
      AddContact(d.phone, acc.phone);
    }
    // Demo texts go through Send as device 0, so they are stored, queued and receipted like real
    // ones.
    auto text = [&](const char* from, const char* to, const char* body) {
      MessageContent m;
      m.Conversation = body;
      Send(from, 0, Json{{"to", PhoneJID(to)}, {"message", ContentToJson(m)}});
    };
    text(demo[0].phone, acc.phone.c_str(), "Oi! Tudo bem? Vi o catálogo de vocês.");
    text(acc.phone.c_str(), demo[0].phone, "Tudo ótimo! Posso te mandar a tabela de preços?");
    text(demo[0].phone, acc.phone.c_str(), "Pode sim, obrigada!");
    text(demo[1].phone, acc.phone.c_str(), "Bom dia, o pedido 1234 já saiu?");
    text(demo[3].phone, acc.phone.c_str(), "Olá, quero saber do horário de atendimento.");
    // A photo, encrypted and uploaded like any other.
    std::string jpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00";
    jpeg += std::string(64, '\x11');
    jpeg += "\xFF\xD9";
    // The photo is encrypted under a fresh key in the same way as an upload, then written straight
    // into blobs instead of going through HTTP.
    std::string key = base::RandomBytes(32);
    auto enc = EncryptMedia(jpeg, key, kMediaImage);
    if (enc) {
      // 18 random bytes give a 24-character base64url name, in the same form as the paths of the
      // /upload route.
      std::string path = "/mms/image/" + base::Base64URLEncode(base::RandomBytes(18));
      Must(db_->Exec("INSERT INTO blobs (path, data) VALUES (?, ?)", {path, base::sqlite::Blob{enc->Blob}}));
      MediaMessage img;
      img.Mimetype = "image/jpeg";
      img.Caption = "Nossa vitrine nova";
      img.URL = fmt::format("http://127.0.0.1:{}{}", Port(), path);
      img.DirectPath = path;
      img.MediaKey = key;
      img.FileSHA256 = enc->FileSHA256;
      img.FileEncSHA256 = enc->FileEncSHA256;
      img.FileLength = jpeg.size();
      MessageContent m;
      m.Image = std::move(img);
      Send(demo[2].phone, 0, Json{{"to", PhoneJID(acc.phone)}, {"message", ContentToJson(m)}});
    }
    std::string g = "120363" + RandomDigits(12) + "@g.us";
    Must(db_->Exec("INSERT INTO groups (jid, subject, topic, created, creator) VALUES (?, ?, ?, ?, ?)",
                   {g, "Equipe de Vendas", "Combinados da semana", NowSec(), acc.phone}));
    Must(db_->Exec("INSERT INTO group_members (grp, phone, admin, super_admin, pos) VALUES (?, ?, 1, 1, 0)", {g, acc.phone}));
    // Members are inserted directly, so no group_info event is queued; devices first see the group
    // through the message sent below and through history.
    Must(db_->Exec("INSERT INTO group_members (grp, phone, pos) VALUES (?, ?, 1)", {g, demo[0].phone}));
    Must(db_->Exec("INSERT INTO group_members (grp, phone, pos) VALUES (?, ?, 2)", {g, demo[1].phone}));
    MessageContent gm;
    gm.Conversation = "Reunião amanhã às 9h.";
    // Sent by the second demo account, which is a member, so the membership check in Send passes.
    Send(demo[1].phone, 0, Json{{"to", g}, {"message", ContentToJson(gm)}});
  }

  // ------------------------------------------------------------------ HTTP

  HttpResponse OnHttp(const HttpRequest& r) {
    // The query string is cut off before routes are matched.
    std::string path = r.target.substr(0, r.target.find('?'));
    try {
      if (r.method == "GET" && path == "/phone") return HttpResponse{200, "text/html; charset=utf-8", std::string(kPhonePage)};
      // A blob is served by its exact path, under mu_ like every database access, and a missing
      // path answers 404.
      if (r.method == "GET" && path.rfind("/mms/", 0) == 0) {
        std::string data;
        bool found = false;
        std::lock_guard lk(mu_);
        (void)db_->QueryRow("SELECT data FROM blobs WHERE path = ?", {path}, [&](const Row& row) {
          data = row.Blob(0);
          found = true;
        });
        if (!found) return HttpResponse{404, "text/plain; charset=utf-8", "404 page not found"};
        return HttpResponse{200, "application/octet-stream", std::move(data)};
      }
      if (r.method == "POST" && path == "/upload") {
        // An empty body is refused with status 400.
        if (r.body.empty()) return HttpResponse{400, "text/plain; charset=utf-8", "empty upload"};
        // The kind only names the folder of the path; anything unexpected becomes "file".
        std::string kind;
        // kind is everything after "?type=", so "?type=image" gives "image", while
        // "?type=image&x=1" contains '&' and becomes "file".
        if (auto q = r.target.find("?type="); q != std::string::npos) kind = r.target.substr(q + 6);
        if (kind.empty() || kind.size() > 16 || kind.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
          kind = "file";
        // A clash with an existing path fails the primary key, and the route then answers 500.
        std::string p = "/mms/" + kind + "/" + base::Base64URLEncode(base::RandomBytes(18));
        std::lock_guard lk(mu_);
        Must(db_->Exec("INSERT INTO blobs (path, data) VALUES (?, ?)", {p, base::sqlite::Blob{r.body}}));
        Json out = {{"url", fmt::format("http://127.0.0.1:{}{}", Port(), p)}, {"direct_path", p}};
        return HttpResponse{200, "application/json", out.dump()};
      }
      if (r.method == "GET" && path.rfind("/pic/", 0) == 0) {
        // The rest of the path is taken as the phone; an unknown phone, or an account without a
        // picture, answers 404.
        std::string phone = path.substr(5);
        std::string data;
        std::lock_guard lk(mu_);
        (void)db_->QueryRow("SELECT picture FROM accounts WHERE phone = ? AND picture IS NOT NULL", {phone},
                            [&](const Row& row) { data = row.Blob(0); });
        if (data.empty()) return HttpResponse{404, "text/plain; charset=utf-8", "404 page not found"};
        return HttpResponse{200, "image/jpeg", std::move(data)};
      }
    } catch (const Refused& e) {
      // Database failures inside a route come back as a 500 that carries the error text.
      return HttpResponse{500, "text/plain; charset=utf-8", e.why};
    }
    return HttpResponse{404, "text/plain; charset=utf-8", "404 page not found"};
  }

  ServerOptions opts_;
  std::unique_ptr<base::sqlite::Db> db_;
  std::unique_ptr<HttpWsServer> net_;
  std::once_flag stopOnce_;
  std::recursive_mutex mu_;  // guards conns_, online_ and every request's database work
  std::map<uint64_t, ConnState> conns_;
  // Holds the connection that owns each logged-in (phone, device) now; a device has at most one
  // entry.
  std::map<std::pair<std::string, int>, uint64_t> online_;
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& opts) {
  if (opts.dataDir.empty()) return base::Error("the network needs a data directory");
  if (opts.flushBatch < 1) return base::Error("flush batch must be positive");
  if (auto st = base::MkdirAll(opts.dataDir); !st) return base::Wrap("create data directory", std::move(st).error());
  auto db = base::sqlite::Db::Open(opts.dataDir + "/network.db");
  if (!db) return base::Wrap("open network database", std::move(db).error());
  if (auto st = (*db)->ExecScript(kSchema); !st) return base::Wrap("create network tables", std::move(st).error());
  auto s = std::make_unique<ServerImpl>(opts, std::move(*db));
  if (auto st = s->Listen(); !st) return base::Wrap("start network", std::move(st).error());
  base::Logf("[WA-SIM] network listening on 127.0.0.1:{}", s->Port());
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace vyn::wa::sim
