/*
 * Runs the simulated network server on top of HttpWsServer and a SQLite database in the data
 * directory. Start checks the options, creates the tables, then calls Listen. Listen routes the
 * transport's callbacks into OnHttp, OnMessage and OnClose. conns_ maps each connection id to its
 * ConnState. online_ maps a (phone, device) pair to the connection currently serving it. Both maps
 * and the database are used under mu_. Dispatch lets pairing and phone.* operations run on any
 * connection, and requires a logged-in device for every other operation.
 */
#include "simnet/server.hpp"

#include "simnet/phone_page.hpp"
#include "simnet/server_impl.hpp"

namespace vyn::simnet::srv {

namespace {

// Every statement uses IF NOT EXISTS, so running the script again on an existing network.db keeps
// its data. The pending index on (phone, device, seq) serves reading one device's queue in the
// order rows were inserted, because AUTOINCREMENT gives seq values that only grow.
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

}  // namespace

// The handlers capture this, so the server object must outlive net_. Stop stops net_ before
// anything else is torn down.
base::Status ServerImpl::Listen() {
  ServerHandlers h;
  h.http = [this](const HttpRequest& r) { return OnHttp(r); };
  // A new connection gets a default ConnState. OnClose and Device treat a negative device as not
  // logged in, until login fills in the state.
  h.open = [this](const std::shared_ptr<WsConn>& c) {
    std::lock_guard lk(mu_);
    ConnState s;
    s.conn = c;
    conns_[c->Id()] = std::move(s);
  };
  h.message = [this](const std::shared_ptr<WsConn>& c, std::string text) { OnMessage(c, std::move(text)); };
  // This handler doesn't take mu_ because it touches no shared state. It only logs and answers
  // with an error frame that carries no request id.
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

void ServerImpl::Stop() {
  // call_once makes Stop idempotent. Stopping the transport first means no handler can run while
  // the maps are cleared and the database is closed.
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

// Frames that fail to decode get an error frame back. Events are handled separately from requests,
// and only requests get a response with their id.
void ServerImpl::OnMessage(const std::shared_ptr<WsConn>& c, std::string text) {
  auto f = DecodeFrame(text);
  if (!f) {
    base::Logf("[WA-SIM] connection {}: {}", c->Id(), f.error().Message());
    c->Send(EncodeFrame(ErrorFrame(f.error().Message())));
    return;
  }
  // Only the "ack" event does anything; other event names are dropped without a reply. Failures
  // come back as error frames, because an event has no id to answer.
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
    // A Refused becomes an error response that keeps the request id, so the client can match it to
    // its call. Any other exception is also logged.
    reply = Response(f->id, Dispatch(c, f->name, f->body));
  } catch (const Refused& r) {
    reply = ErrorResponse(f->id, r.why);
  } catch (const std::exception& e) {
    base::Logf("[WA-SIM] connection {}: {} failed: {}", c->Id(), f->name, e.what());
    reply = ErrorResponse(f->id, std::string("internal error: ") + e.what());
  }
  c->Send(EncodeFrame(reply));
  // The login reply goes out before AfterLogin, so the client sees login succeed before any queued
  // events arrive. AfterLogin failures are only logged, because the login has already been
  // answered.
  if (f->name == "login" && reply.error.empty()) {
    try {
      AfterLogin(c);
    } catch (const std::exception& e) {
      base::Logf("[WA-SIM] connection {}: queued events not sent: {}", c->Id(), e.what());
    }
  }
}

// The online_ entry is erased only if it still points at this connection. If device 3 reconnected
// as connection 8 before connection 5 closed, closing connection 5 leaves the mapping to 8 in
// place.
void ServerImpl::OnClose(const std::shared_ptr<WsConn>& c) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(c->Id());
  if (it == conns_.end()) return;
  if (it->second.device >= 0) {
    auto key = std::make_pair(it->second.phone, it->second.device);
    if (auto o = online_.find(key); o != online_.end() && o->second == c->Id()) online_.erase(o);
  }
  conns_.erase(it);
}

// Callers hold mu_. The entry is already gone after OnClose or Stop, and any operation on that
// connection is then refused.
ConnState& ServerImpl::State(const std::shared_ptr<WsConn>& c) {
  auto it = conns_.find(c->Id());
  if (it == conns_.end()) throw Refused{"connection closed"};
  return it->second;
}

ConnState& ServerImpl::Device(const std::shared_ptr<WsConn>& c) {
  auto& s = State(c);
  if (s.device < 0) throw Refused{"not logged in"};
  return s;
}

Json ServerImpl::Dispatch(const std::shared_ptr<WsConn>& c, const std::string& op, const Json& a) {
  // The operation name is checked before mu_ is locked, so an unknown name is refused without
  // waiting on the lock.
  static const std::set<std::string, std::less<>> kOps = {
      "pair.start", "pair.code", "pair.stop", "login", "phone.scan", "phone.send", "phone.pairing",
      "phone.state", "phone.unlink", "phone.push_name", "phone.edit", "phone.react", "phone.revoke", "phone.status", "logout", "send", "presence", "chat_presence", "mark_read",
      "is_on_whatsapp", "group.create", "group.info", "group.joined", "group.leave", "group.subject",
      "group.topic", "group.participants", "about.set", "picture.set", "picture.get", "privacy.get",
      "privacy.set", "blocklist.get", "blocklist.update"};
  if (!kOps.count(op)) throw Refused{fmt::format("unknown operation {}", base::Quote(op))};
  std::lock_guard lk(mu_);
  if (op == "pair.start") return PairStart(c, a);
  if (op == "pair.code") return PairCode(c, a);
  // Stopping pairing clears the connection's pairing flag and code, and returns an empty object
  // even if no pairing was running.
  if (op == "pair.stop") {
    auto& s = State(c);
    s.pairing = false;
    s.code.clear();
    return Json::object();
  }
  if (op == "login") return Login(c, a);
  if (op == "phone.scan") return PhoneScan(a);
  if (op == "phone.send") return PhoneSend(a);
  if (op == "phone.pairing") return PhonePairing();
  if (op == "phone.state") return PhoneState(a);
  if (op == "phone.unlink") return PhoneUnlink(a);
  if (op == "phone.push_name") return PhonePushName(a);
  if (op == "phone.edit") return PhoneChange(a, "edit");
  if (op == "phone.react") return PhoneChange(a, "react");
  if (op == "phone.revoke") return PhoneChange(a, "revoke");
  if (op == "phone.status") return PhoneStatus(a);

  // Every operation below this line needs a logged-in connection. Device throws "not logged in"
  // otherwise.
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
    // The account changed is the one bound to the connection, never one named in the arguments.
    Must(db_->Exec("UPDATE accounts SET about = ? WHERE phone = ?", {Str(a, "text", false), s.phone}));
    return Json::object();
  }
  if (op == "picture.set") return PictureSet(s, a);
  if (op == "picture.get") return PictureGet(s, a);
  if (op == "privacy.get") return PrivacyGet(s.phone);
  if (op == "privacy.set") return PrivacySet(s, a);
  if (op == "blocklist.get") return Blocklist(s.phone);
  if (op == "blocklist.update") return BlocklistUpdate(s, a);
  // Reached only by a name that is listed in kOps but has no branch above.
  throw Refused{fmt::format("unknown operation {}", base::Quote(op))};
}

HttpResponse ServerImpl::OnHttp(const HttpRequest& r) {
  // The query string is cut off for routing. The upload branch still reads ?type= from the full
  // target.
  std::string path = r.target.substr(0, r.target.find('?'));
  try {
    if (r.method == "GET" && path == "/phone") return HttpResponse{200, "text/html; charset=utf-8", std::string(kPhonePage)};
    // Blobs are keyed by their whole path, "/mms/" prefix included, exactly as the upload branch
    // stores them.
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
      if (r.body.empty()) return HttpResponse{400, "text/plain; charset=utf-8", "empty upload"};
      // The kind only names the folder of the path; anything unexpected becomes "file".
      std::string kind;
      // The kind runs from "?type=" to the end of the target. "?type=image" gives "image";
      // "?type=image&x=1" contains '&', fails the letter check, and becomes "file".
      if (auto q = r.target.find("?type="); q != std::string::npos) kind = r.target.substr(q + 6);
      if (kind.empty() || kind.size() > 16 || kind.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
        kind = "file";
      // 18 random bytes encode to 24 base64url characters with no padding, since 18 is a multiple
      // of 3. This gives paths like "/mms/image/" followed by 24 characters.
      std::string p = "/mms/" + kind + "/" + base::Base64URLEncode(base::RandomBytes(18));
      std::lock_guard lk(mu_);
      Must(db_->Exec("INSERT INTO blobs (path, data) VALUES (?, ?)", {p, base::sqlite::Blob{r.body}}));
      // The returned url points back at this server's own loopback port. direct_path is the key
      // that the /mms/ branch looks up.
      Json out = {{"url", fmt::format("http://127.0.0.1:{}{}", Port(), p)}, {"direct_path", p}};
      return HttpResponse{200, "application/json", out.dump()};
    }
    if (r.method == "GET" && path.rfind("/pic/", 0) == 0) {
      // Everything after "/pic/" is taken as the phone number.
      std::string phone = path.substr(5);
      std::string data;
      std::lock_guard lk(mu_);
      (void)db_->QueryRow("SELECT picture FROM accounts WHERE phone = ? AND picture IS NOT NULL", {phone},
                          [&](const Row& row) { data = row.Blob(0); });
      // A stored picture that is empty gets the same 404 as a missing one.
      if (data.empty()) return HttpResponse{404, "text/plain; charset=utf-8", "404 page not found"};
      return HttpResponse{200, "image/jpeg", std::move(data)};
    }
  } catch (const Refused& e) {
    // Refused errors raised while handling the request, for example by Must, become a 500 whose
    // body is the reason.
    return HttpResponse{500, "text/plain; charset=utf-8", e.why};
  }
  return HttpResponse{404, "text/plain; charset=utf-8", "404 page not found"};
}

}  // namespace vyn::simnet::srv

namespace vyn::simnet {

// Start checks the options, creates the directory, opens the database and runs the schema before
// it listens. A failure at any step is returned wrapped with the step's name.
base::Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& opts) {
  if (opts.dataDir.empty()) return base::Error("the network needs a data directory");
  if (opts.flushBatch < 1) return base::Error("flush batch must be positive");
  if (auto st = base::MkdirAll(opts.dataDir); !st) return base::Wrap("create data directory", std::move(st).error());
  auto db = base::sqlite::Db::Open(opts.dataDir + "/network.db");
  if (!db) return base::Wrap("open network database", std::move(db).error());
  if (auto st = (*db)->ExecScript(srv::kSchema); !st) return base::Wrap("create network tables", std::move(st).error());
  auto s = std::make_unique<srv::ServerImpl>(opts, std::move(*db));
  if (auto st = s->Listen(); !st) return base::Wrap("start network", std::move(st).error());
  base::Logf("[WA-SIM] network listening on 127.0.0.1:{}", s->Port());
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace vyn::simnet
