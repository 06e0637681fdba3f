#pragma once
// The simulated network's server class, shared by its source files (one per concern); only
// the server's own files include it.
#include "simnet/server.hpp"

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
#include "simnet/http_ws_server.hpp"

namespace vyn::simnet::srv {

// The network keeps the client's records and speaks its wire.
using namespace wa;
using namespace wa::sim;
using base::Json;
using base::sqlite::Row;

inline constexpr int kStatusSent = 2, kStatusDelivered = 3, kStatusRead = 4, kStatusPlayed = 5;
// A companion that does not ask for a full history gets this many days of it.
inline constexpr int64_t kRecentSyncDays = 90;
inline constexpr size_t kMaxPushNameBytes = 100;
inline constexpr size_t kHistoryChunkBytes = 256 * 1024;
inline constexpr size_t kMaxPictureBytes = 2u << 20;
// The chat statuses are posted to and arrive from, as the desktop's client expects them.
inline constexpr std::string_view kStatusChat = "status@s.whatsapp.net";
// The background of a text status the phone posts (opaque WhatsApp green).
inline constexpr uint32_t kPhoneStatusArgb = 0xFF128C7E;

inline const std::set<std::string, std::less<>> kPrivacyNames = {"last", "profile", "status", "readreceipts",
                                                                 "online"};
inline const std::set<std::string, std::less<>> kPrivacyValues = {"all", "contacts", "contact_blacklist",
                                                                  "none", "match_last_seen"};
inline const std::map<std::string, std::string, std::less<>> kPrivacyDefaults = {
    {"last", "all"}, {"profile", "all"}, {"status", "contacts"}, {"readreceipts", "all"}, {"online", "all"}};

// A request that cannot be served; its text goes back as the error response.
struct Refused {
  std::string why;
};

inline std::string Str(const Json& j, const char* key, bool required = true) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) throw Refused{fmt::format("missing {}", key)};
    return {};
  }
  if (!it->is_string()) throw Refused{fmt::format("{} must be text", key)};
  return it->get<std::string>();
}

inline std::vector<std::string> StrList(const Json& j, const char* key) {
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

inline int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw Refused{fmt::format("{} must be a number", key)};
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    throw Refused{fmt::format("{} out of range", key)};
  return it->get<int64_t>();
}

template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw Refused{r.error().Message()};
  return std::move(*r);
}
inline void Must(base::Status s) {
  if (!s) throw Refused{s.error().Message()};
}

inline std::string Digits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

inline std::string PhoneJID(const std::string& phone) { return phone + "@s.whatsapp.net"; }

inline int64_t NowSec() { return base::UnixSeconds(base::Now()); }

inline std::string NewMessageID() {
  std::string hex = base::HexEncode(base::RandomBytes(8));
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "3EB0" + hex;
}

inline std::string RandomDigits(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + base::RandIntn(10)));
  if (s[0] == '0') s[0] = '1';
  return s;
}

struct ConnState {
  std::shared_ptr<WsConn> conn;
  std::string phone;  // set once logged in
  int device = -1;
  bool pairing = false;
  std::vector<std::string> refs;
  std::string code;  // the code the device shows now
  std::string os;
  int platform = 0;
  bool fullSync = false;  // the companion asks for its whole history
  int64_t syncDays = 0;   // with fullSync: how many days back, 0 for all
  // Queued events go out in batches, in order: the next batch once the last one is acked.
  int64_t flushedTo = 0;  // highest seq sent on this connection
  int64_t inflight = 0;   // sent, not yet acked
  bool backlog = false;   // more queued events wait in the table
};

// Where the delivery receipt of a message goes: the author's account, the chat as the author
// sees it, the message id.
struct ReceiptRoute {
  std::string to, chat, id;
  bool group = false;
};

struct Account {
  std::string phone, lid, pushName, businessName, about;
  bool hidden = false;
};

class ServerImpl : public Server {
 public:
  ServerImpl(ServerOptions opts, std::unique_ptr<base::sqlite::Db> db) : opts_(std::move(opts)), db_(std::move(db)) {}
  ~ServerImpl() override { Stop(); }
  uint16_t Port() const override { return net_->Port(); }
  std::string NetworkURL() const override { return fmt::format("ws://127.0.0.1:{}/ws", Port()); }
  std::string PhoneURL() const override { return fmt::format("http://127.0.0.1:{}/phone", Port()); }
  base::Status Listen();
  void Stop() override;

 private:
  // How other accounts see this one: its hidden identity when it has one to show.
  std::string PublicJID(const Account& a) { return a.hidden ? a.lid + "@lid" : PhoneJID(a.phone); }

  // ------------------------------------------------------------------ server.cpp
  // Routing and start/stop.

  void OnMessage(const std::shared_ptr<WsConn>& c, std::string text);
  void OnClose(const std::shared_ptr<WsConn>& c);
  ConnState& State(const std::shared_ptr<WsConn>& c);
  ConnState& Device(const std::shared_ptr<WsConn>& c);
  Json Dispatch(const std::shared_ptr<WsConn>& c, const std::string& op, const Json& a);
  HttpResponse OnHttp(const HttpRequest& r);

  // ------------------------------------------------------------------ server_account.cpp
  // Accounts, presence, profile, privacy, blocklist.

  std::optional<Account> GetAccount(const std::string& phone);
  Account EnsureAccount(const std::string& phone, const std::string& pushName = {}, bool hidden = false);
  std::optional<std::string> PhoneForLID(const std::string& lid);
  // A one-to-one target: a phone JID, a hidden-identity JID or bare digits.
  std::string ResolvePhone(const std::string& text);
  void AddContact(const std::string& owner, const std::string& contact, const std::string& fullName = {});
  std::vector<int> Devices(const std::string& phone);
  bool Blocked(const std::string& owner, const std::string& who);
  Json Presence(ConnState& s, const Json& a);
  Json ChatPresence(ConnState& s, const Json& a);
  Json IsOnWhatsApp(const Json& a);
  Json PictureSet(ConnState& s, const Json& a);
  Json PictureGet(ConnState& s, const Json& a);
  std::string PrivacyValue(const std::string& phone, const std::string& name);
  // Whether owner's setting lets viewer see it.
  bool Visible(const std::string& owner, const std::string& setting, const std::string& viewer);
  Json PrivacyGet(const std::string& phone);
  Json PrivacySet(ConnState& s, const Json& a);
  Json Blocklist(const std::string& phone);
  Json BlocklistUpdate(ConnState& s, const Json& a);
  // The phone changes its push name: its own devices and every account that has it as a contact
  // hear of it.
  Json PhonePushName(const Json& a);
  Json PhoneState(const Json& a);

  // ------------------------------------------------------------------ server_delivery.cpp
  // Delivery and receipts.

  // Queues a persistent event for one device and sends it at once when the device is online.
  void Deliver(const std::string& phone, int device, const std::string& name, Json data,
               const ReceiptRoute& route = {});
  void DeliverAll(const std::string& phone, int exceptDevice, const std::string& name, const Json& data,
                  const ReceiptRoute& route = {});
  // Ephemeral events (presence, typing) reach only devices online now.
  void Ephemeral(const std::string& phone, const std::string& name, const Json& data);
  void FlushPending(ConnState& s);
  void OnAck(const std::shared_ptr<WsConn>& c, const Json& a);
  // Tells every device of route.to that reader's account got (or read) ids.
  void SendReceipt(const ReceiptRoute& route, const std::string& actor, const std::string& type,
                   const std::vector<std::string>& ids);
  // One message from a device (or the phone, device 0) of sender to a chat.
  Json Send(const std::string& sender, int device, const Json& a);
  // Read receipts, or played receipts of voice notes and audio (which also read them).
  Json MarkRead(ConnState& s, const Json& a);
  Json PhoneSend(const Json& a);
  // The phone posts a text status: the devices of every account that has it as a contact get it.
  Json PhoneStatus(const Json& a);
  // A contact's photo, video, audio or document (kind from the MIME type), encrypted and served
  // like any other media of the network.
  Json SendMediaFrom(const std::string& from, const std::string& to, const std::string& bytes, std::string mime,
                     const std::string& caption, const std::string& fileName);
  // The phone edits or revokes one of its messages, or reacts to one ("edit", "revoke", "react").
  Json PhoneChange(const Json& a, std::string_view what);

  // ------------------------------------------------------------------ server_pairing.cpp
  // Pairing and login.

  Json PairStart(const std::shared_ptr<WsConn>& c, const Json& a);
  Json PairCode(const std::shared_ptr<WsConn>& c, const Json& a);
  Json PhonePairing();
  Json PhoneScan(const Json& a);
  Json Login(const std::shared_ptr<WsConn>& c, const Json& a);
  // After the login answer: the contacts, then whatever waited for this device.
  void AfterLogin(const std::shared_ptr<WsConn>& c);
  Json Logout(ConnState& s);
  Json PhoneUnlink(const Json& a);

  // ------------------------------------------------------------------ server_history.cpp
  // History and demo data.

  void StoreHistory(const std::string& owner, const std::string& chat, const std::string& id, const std::string& author,
                    bool fromMe, const std::string& pushName, int64_t ts, int status, const Json& content);
  // Messages older than since (Unix seconds; 0: none) stay behind.
  void QueueHistory(const std::string& phone, int device, int64_t since, bool full);
  std::string ChatName(const std::string& owner, const std::string& chat);
  void SeedDemo(const Account& acc);

  // ------------------------------------------------------------------ server_groups.cpp
  // Groups.

  std::map<std::string, std::pair<bool, bool>> GroupMembers(const std::string& g);
  Json GroupToJson(const std::string& g);
  std::string MemberGroup(const std::string& phone, const std::string& text);
  void GroupChanged(const std::string& g, const std::string& by, Json change,
                    const std::vector<std::string>& alsoNotify = {});
  Json GroupCreate(ConnState& s, const Json& a);
  Json GroupsJoined(ConnState& s);
  Json GroupLeave(ConnState& s, const Json& a);
  void RequireAdmin(const std::string& g, const std::string& phone);
  Json GroupSet(ConnState& s, const Json& a, const char* what);
  Json GroupParticipants(ConnState& s, const Json& a);

  ServerOptions opts_;
  std::unique_ptr<base::sqlite::Db> db_;
  std::unique_ptr<HttpWsServer> net_;
  std::once_flag stopOnce_;
  std::recursive_mutex mu_;  // guards conns_, online_ and every request's database work
  std::map<uint64_t, ConnState> conns_;
  std::map<std::pair<std::string, int>, uint64_t> online_;
};

}  // namespace vyn::simnet::srv
