// The bridge server on Boost.Beast. Shape: a listener accepts connections; an HTTP session reads
// requests, checks them and answers them or hands the socket to a WebSocket session; the shared
// state holds the secret, the set of connected pages and the worker pool. Each connection runs on
// its own strand; each WebSocket session has its own write queue.
// Longer than our usual files on purpose: Beast and Asio stay in one translation unit (each costs
// 12–20 s and ~0.6 GB to compile).
#include "platform/bridge_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "platform/bridge_protocol.hpp"
#include "platform/worker_pool.hpp"

namespace vyn::platform {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(30);
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 64 * 1024;
constexpr std::string_view kBridgePath = "/bridge";
constexpr std::string_view kSecretParam = "session";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class WebSocketSession;

}  // namespace

namespace {

// What every session shares; outlives the sessions (each holds a reference).
class SharedState {
 public:
  SharedState(BridgeOptions opts, std::string secret, uint16_t port)
      : opts_(std::move(opts)),
        secret_(std::move(secret)),
        port_(port),
        host_("127.0.0.1:" + std::to_string(port)),
        origin_("http://" + host_),
        cookie_name_("vyn_session_" + std::to_string(port)),
        pool_(opts_.max_workers) {}

  const BridgeOptions& Opts() const { return opts_; }
  const std::string& Secret() const { return secret_; }
  uint16_t Port() const { return port_; }
  const std::string& Host() const { return host_; }
  const std::string& Origin() const { return origin_; }
  const std::string& CookieName() const { return cookie_name_; }
  WorkerPool& Pool() { return pool_; }

  enum class Address { kOpened, kSpent, kUnknown };
  // Uses up a page address's token: kOpened the first time for a token that was given out, kSpent
  // after that.
  Address SpendAddress(std::string_view token) {
    std::lock_guard lk(tokens_mu_);
    for (auto it = open_tokens_.begin(); it != open_tokens_.end(); ++it) {
      if (bridge::SecretEquals(token, *it)) {
        Remember(spent_tokens_, std::move(*it));
        open_tokens_.erase(it);
        return Address::kOpened;
      }
    }
    for (const auto& t : spent_tokens_) {
      if (bridge::SecretEquals(token, t)) return Address::kSpent;
    }
    return Address::kUnknown;
  }
  // A new one-time token for a page address.
  std::string NewAddressToken() {
    std::string token = base::Base64URLEncode(base::RandomBytes(32));
    std::lock_guard lk(tokens_mu_);
    Remember(open_tokens_, token);
    return token;
  }

  void Join(WebSocketSession* s) {
    std::lock_guard lk(mu_);
    sessions_.insert(s);
  }
  void Leave(WebSocketSession* s) {
    std::lock_guard lk(mu_);
    sessions_.erase(s);
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return sessions_.size();
  }
  // One page's queue grew or shrank by delta bytes and now holds page_total.
  void NoteQueued(ptrdiff_t delta, size_t page_total) {
    queued_bytes_.fetch_add(static_cast<size_t>(delta));  // wraps back on the shrink
    size_t peak = peak_bytes_.load();
    while (page_total > peak && !peak_bytes_.compare_exchange_weak(peak, page_total)) {
    }
  }
  size_t QueuedBytes() const { return queued_bytes_.load(); }
  size_t PeakQueuedBytes() const { return peak_bytes_.load(); }
  void Broadcast(std::string frame);
  // Closes every page's connection (on the sessions' strands).
  void CloseAll();

 private:
  // Addresses nobody opens pile up only as fast as the user asks for them; the oldest are forgotten
  // (an address forgotten unused is refused like an unknown one).
  static constexpr size_t kTokensKept = 32;
  static void Remember(std::vector<std::string>& list, std::string token) {
    if (list.size() >= kTokensKept) list.erase(list.begin());
    list.push_back(std::move(token));
  }

  std::vector<std::weak_ptr<WebSocketSession>> Snapshot() const;

  const BridgeOptions opts_;
  const std::string secret_;
  const uint16_t port_;
  const std::string host_;
  const std::string origin_;
  const std::string cookie_name_;
  WorkerPool pool_;
  std::mutex tokens_mu_;
  std::vector<std::string> open_tokens_{secret_};  // guarded by tokens_mu_; the first URL's is the secret
  std::vector<std::string> spent_tokens_;          // guarded by tokens_mu_
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<size_t> peak_bytes_{0};
  mutable std::mutex mu_;
  std::unordered_set<WebSocketSession*> sessions_;  // guarded by mu_
};

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(tcp::socket&& socket, std::shared_ptr<SharedState> state)
      : ws_(std::move(socket)), idle_timer_(ws_.get_executor()), state_(std::move(state)) {}

  ~WebSocketSession() {
    if (joined_) state_->Leave(this);
    if (queued_bytes_ > 0) state_->NoteQueued(-static_cast<ptrdiff_t>(queued_bytes_), 0);
  }

  void Run(Request req) {
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // Beast's idle timeout re-arms its timer on every read (a cancelled wait and a timer syscall
    // per frame); WatchIdle looks for silence twice per idle time instead.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(state_->Opts().max_message_bytes);
    ws_.text(true);
    // One frame per message, written at once: Beast's default cuts it into 4 KB frames, each a
    // write of its own.
    ws_.auto_fragment(false);
    // Pongs (and pings) are read inside a read that has not completed: they count as heard here.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_ = true; });
    ws_.async_accept(req, beast::bind_front_handler(&WebSocketSession::OnAccept, shared_from_this()));
  }

  // Queues a frame; any thread.
  void Send(std::shared_ptr<const std::string> frame) {
    net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)] { self->OnSend(frame); });
  }

  void Close() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      self->Drop();
    });
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) return;
    state_->Join(this);
    joined_ = true;
    WatchIdle();
    DoRead();
  }

  // Each half of the idle time: a page heard from is fine; a silent one is pinged, and dropped
  // when still silent the next time.
  void WatchIdle() {
    idle_timer_.expires_after(state_->Opts().idle_timeout / 2);
    idle_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->dropped_) return;
      if (std::exchange(self->heard_, false)) {
        self->pinged_ = false;
      } else if (!self->pinged_) {
        self->pinged_ = true;
        // Beast allows one ping under way at a time; one still waiting behind a stuck write counts.
        if (!self->ping_running_) {
          self->ping_running_ = true;
          self->ws_.async_ping({}, [weak](beast::error_code) {
            if (auto s = weak.lock()) s->ping_running_ = false;
          });
        }
      } else {
        base::Logf("[APP] Bridge page silent for {} ms; closing its connection",
                   self->state_->Opts().idle_timeout.count());
        return self->Drop();
      }
      self->WatchIdle();
    });
  }

  void DoRead() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == websocket::error::message_too_big) {
      // Beast has already sent the close frame with code 1009.
      base::Logf("[APP] Bridge page sent a frame over {} bytes; closing its connection",
                 state_->Opts().max_message_bytes);
    }
    if (ec) return;  // closed, timed out or over the size limit: the session ends
    heard_ = true;
    // A flat buffer holds the frame in one piece: parsed where it lies, not copied first.
    auto data = buffer_.data();
    if (!ws_.got_text()) {
      SendNow(bridge::ErrorFrame(nullptr, "malformed call: binary frame"));
    } else {
      Dispatch(std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    buffer_.consume(buffer_.size());
    DoRead();
  }

  // Calls past the page's share of the workers wait here, in order, so that one page's burst
  // never holds every worker from the other pages.
  void Dispatch(std::string_view text) {
    base::Json id;
    auto call = bridge::ParseCall(text, &id);
    if (!call) {
      SendNow(bridge::ErrorFrame(id, call.error().Message()));
      return;
    }
    const auto& o = state_->Opts();
    if (o.needs_no_worker && o.needs_no_worker(call->method)) return SendNow(Answer(o, *call));
    if (calls_running_ < std::max<size_t>(o.max_calls_per_page, 1)) return StartCall(std::move(*call));
    if (waiting_calls_.size() >= o.max_queued_frames || waiting_bytes_ + text.size() > o.max_queued_bytes) {
      base::Logf("[APP] Bridge page sent calls faster than they run ({} waiting); closing its connection",
                 waiting_calls_.size());
      return Drop();
    }
    waiting_bytes_ += text.size();
    waiting_calls_.push_back({std::move(*call), text.size()});
  }

  void StartCall(bridge::Call c) {
    // The job keeps only a weak reference: a page that leaves does not keep its session alive,
    // and the answer is then dropped.
    std::weak_ptr<WebSocketSession> weak = weak_from_this();
    auto state = state_;
    base::Json id = c.id;
    ++calls_running_;
    bool queued = state_->Pool().Submit([weak, state, c = std::move(c)] {
      std::string frame = Answer(state->Opts(), c);
      if (auto s = weak.lock()) s->CallDone(std::make_shared<const std::string>(std::move(frame)));
    });
    if (!queued) {
      --calls_running_;
      SendNow(bridge::ErrorFrame(id, "the application is shutting down"));
    }
  }

  // Runs the call; its answer frame. An exception counts as an error answer.
  static std::string Answer(const BridgeOptions& o, const bridge::Call& c) {
    try {
      auto r = o.call ? o.call(c.method, c.args) : base::Result<base::Json>(base::Error("no methods are bound"));
      return r ? bridge::ResultFrame(c.id, std::move(*r)) : bridge::ErrorFrame(c.id, r.error().Message());
    } catch (const std::exception& e) {
      base::Logf("[APP] Bridge call {} failed: {}", c.method, e.what());
      return bridge::ErrorFrame(c.id, "internal error");
    }
  }

  // A call's answer; any thread.
  void CallDone(std::shared_ptr<const std::string> frame) {
    net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)] {
      --self->calls_running_;
      self->OnSend(frame);
      if (self->dropped_ || self->waiting_calls_.empty()) return;
      auto next = std::move(self->waiting_calls_.front());
      self->waiting_calls_.pop_front();
      self->waiting_bytes_ -= next.frame_bytes;
      self->StartCall(std::move(next.call));
    });
  }

  // On the strand already.
  void SendNow(std::string frame) { OnSend(std::make_shared<const std::string>(std::move(frame))); }

  // The queue never holds more than max_queued_frames frames or max_queued_bytes bytes (a frame
  // alone excepted): a page that falls behind by more is disconnected.
  void OnSend(std::shared_ptr<const std::string> frame) {
    if (dropped_) return;
    const auto& o = state_->Opts();
    if (!queue_.empty() && (queue_.size() >= o.max_queued_frames || queued_bytes_ + frame->size() > o.max_queued_bytes)) {
      base::Logf("[APP] Bridge page too slow to read ({} frames, {} bytes waiting); closing its connection",
                 queue_.size(), queued_bytes_);
      Drop();
      return;
    }
    Account(static_cast<ptrdiff_t>(frame->size()));
    queue_.push_back(std::move(frame));
    if (queue_.size() > 1) return;  // a write is under way; OnWrite continues with the queue
    DoWrite();
  }

  // Closes the connection and lets go of the frames waiting for it; later frames are dropped.
  void Drop() {
    dropped_ = true;
    idle_timer_.cancel();
    waiting_calls_.clear();
    waiting_bytes_ = 0;
    beast::error_code ec;
    ws_.next_layer().close(ec);
    // The front frame stays until its cancelled write completes: the write still points into it.
    while (queue_.size() > 1) PopBack();
  }

  void PopBack() {
    Account(-static_cast<ptrdiff_t>(queue_.back()->size()));
    queue_.pop_back();
  }

  void Account(ptrdiff_t delta) {
    queued_bytes_ = static_cast<size_t>(static_cast<ptrdiff_t>(queued_bytes_) + delta);
    state_->NoteQueued(delta, queued_bytes_);
  }

  void DoWrite() {
    ws_.async_write(net::buffer(*queue_.front()),
                    beast::bind_front_handler(&WebSocketSession::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, size_t) {
    if (ec) {
      dropped_ = true;
      while (!queue_.empty()) PopBack();
      return;
    }
    Account(-static_cast<ptrdiff_t>(queue_.front()->size()));
    queue_.pop_front();
    if (!queue_.empty()) DoWrite();
  }

  // On the bare socket: beast::tcp_stream's timeouts are not used here (WatchIdle and Beast's
  // handshake timeout are), and its wrapper costs a shared state and timer checks per operation.
  websocket::stream<tcp::socket> ws_;
  net::steady_timer idle_timer_;
  beast::flat_buffer buffer_;
  std::shared_ptr<SharedState> state_;
  std::deque<std::shared_ptr<const std::string>> queue_;  // on the strand only, as are the members below
  size_t queued_bytes_ = 0;                                // the sizes of the frames in queue_
  struct WaitingCall {
    bridge::Call call;
    size_t frame_bytes;
  };
  std::deque<WaitingCall> waiting_calls_;  // calls not yet handed to the workers
  size_t waiting_bytes_ = 0;               // the sizes of their frames
  size_t calls_running_ = 0;               // handed to the workers, not yet answered
  bool joined_ = false;
  bool dropped_ = false;  // closed: nothing more is queued
  bool heard_ = false;         // a frame came since WatchIdle last looked
  bool pinged_ = false;        // WatchIdle found the page silent last time and pinged it
  bool ping_running_ = false;  // that ping is not written yet
};

std::vector<std::weak_ptr<WebSocketSession>> SharedState::Snapshot() const {
  std::vector<std::weak_ptr<WebSocketSession>> v;
  std::lock_guard lk(mu_);
  v.reserve(sessions_.size());
  for (auto* s : sessions_) v.push_back(s->weak_from_this());
  return v;
}

void SharedState::Broadcast(std::string frame) {
  // Sessions are reached outside the lock: a session leaving (its destructor) takes the lock too.
  auto ss = std::make_shared<const std::string>(std::move(frame));
  for (auto& wp : Snapshot()) {
    if (auto sp = wp.lock()) sp->Send(ss);
  }
}

void SharedState::CloseAll() {
  for (auto& wp : Snapshot()) {
    if (auto sp = wp.lock()) sp->Close();
  }
}

HttpRequest ToPlain(const Request& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return r;
}

Response FromPlain(const HttpResponse& p, unsigned version) {
  Response res{static_cast<http::status>(p.status), version};
  if (!p.content_type.empty()) res.set(http::field::content_type, p.content_type);
  for (const auto& [k, v] : p.headers) res.insert(k, v);
  res.body() = p.body;
  return res;
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<SharedState> state)
      : stream_(std::move(socket)), state_(std::move(state)) {}

  void Run() { DoRead(); }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kHttpTimeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec) return;  // timeout, over a limit or a broken request: drop the connection
    Request req = parser_->release();

    if (!HostAllowed(req)) return Send(Forbidden(req));

    if (websocket::is_upgrade(req)) {
      if (PathOf(req) != kBridgePath) return Send(Plain(req, NotFound(), false));
      if (!CookieAllowed(req) || !OriginAllowed(req)) return Send(Forbidden(req));
      stream_.expires_never();
      std::make_shared<WebSocketSession>(stream_.release_socket(), state_)->Run(std::move(req));
      return;
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      HttpResponse r;
      r.status = 405;
      r.content_type = "text/plain; charset=utf-8";
      r.body = "method not allowed";
      r.headers.emplace_back("Allow", "GET, HEAD");
      return Send(Plain(req, r, req.keep_alive()));
    }

    std::string target(req.target());
    size_t q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);

    // The first URL: trade the secret in the address for the cookie, once, and send the browser on
    // to the same path without it so the secret does not stay in the address bar. The address
    // opened again (from history) by the browser holding the cookie just goes on to the page.
    if (auto token = bridge::QueryParam(query, kSecretParam)) {
      Response res{http::status::see_other, req.version()};
      res.set(http::field::location, path.empty() ? "/" : path);
      if (!CookieAllowed(req)) {
        switch (state_->SpendAddress(*token)) {
          case SharedState::Address::kOpened:
            break;
          case SharedState::Address::kSpent:
            return Send(SpentAddress(req));
          case SharedState::Address::kUnknown:
            return Send(Forbidden(req));
        }
        res.set(http::field::set_cookie,
                state_->CookieName() + "=" + state_->Secret() + "; Path=/; HttpOnly; SameSite=Strict");
      }
      return Send(Finish(req, std::move(res), req.keep_alive()));
    }

    if (!CookieAllowed(req)) return Send(Forbidden(req));

    if (path.starts_with("/media/")) return ServeMedia(std::move(req));

    if (state_->Opts().files) {
      std::string_view lookup = path == "/" ? std::string_view("/index.html") : std::string_view(path);
      if (lookup == "/index.html" || lookup.starts_with("/assets/")) {
        if (auto f = state_->Opts().files(lookup)) {
          HttpResponse r;
          r.content_type = std::string(f->content_type);
          r.body = std::string(f->data);
          // Asset names carry a content hash; the page itself must always be fetched anew.
          r.headers.emplace_back("Cache-Control", lookup == "/index.html" ? "no-store" : "no-cache");
          return Send(Plain(req, r, req.keep_alive()));
        }
      }
    }
    Send(Plain(req, NotFound(), req.keep_alive()));
  }

  // Media answers may read files: they run on a worker and come back to this strand.
  void ServeMedia(Request req) {
    if (!state_->Opts().media) return Send(Plain(req, NotFound(), req.keep_alive()));
    auto plain = ToPlain(req);
    auto self = shared_from_this();
    auto shared_req = std::make_shared<Request>(std::move(req));
    bool queued = state_->Pool().Submit([self, shared_req, plain = std::move(plain)] {
      HttpResponse r;
      try {
        r = self->state_->Opts().media(plain);
      } catch (const std::exception& e) {
        base::Logf("[APP] Media request failed: {}", e.what());
        r.status = 500;
        r.content_type = "text/plain; charset=utf-8";
        r.body = "internal error";
      }
      net::post(self->stream_.get_executor(), [self, shared_req, r = std::move(r)] {
        if (r.file) return self->SendFile(*shared_req, r);
        self->Send(self->Plain(*shared_req, r, shared_req->keep_alive()));
      });
    });
    if (!queued) {
      HttpResponse r;
      r.status = 503;
      Send(Plain(*shared_req, r, false));
    }
  }

  static std::string PathOf(const Request& req) {
    std::string target(req.target());
    return target.substr(0, target.find('?'));
  }

  bool HostAllowed(const Request& req) const { return req[http::field::host] == state_->Host(); }

  bool OriginAllowed(const Request& req) const { return req[http::field::origin] == state_->Origin(); }

  bool CookieAllowed(const Request& req) const {
    // Every Cookie header counts: some clients send one per cookie.
    for (const auto& f : req) {
      if (f.name() != http::field::cookie) continue;
      auto v = bridge::CookieValue(std::string_view(f.value().data(), f.value().size()), state_->CookieName());
      if (v && bridge::SecretEquals(*v, state_->Secret())) return true;
    }
    return false;
  }

  Response Forbidden(const Request& req) const {
    Response res{http::status::forbidden, req.version()};
    res.set(http::field::cache_control, "no-store");
    return Finish(req, std::move(res), false);
  }

  // A used page address was opened again (another browser, or a reload without the cookie).
  static Response SpentAddress(const Request& req) {
    Response res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy", "default-src 'none'");
    res.body() = bridge::SpentAddressPage(static_cast<long>(getpid()));
    return Finish(req, std::move(res), false);
  }

  Response Plain(const Request& req, const HttpResponse& p, bool keep_alive) const {
    return Finish(req, FromPlain(p, req.version()), keep_alive);
  }

  template <class Body>
  static void SetCommonFields(http::response<Body>& res, bool keep_alive) {
    res.set(http::field::server, "vyn-desktop");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(keep_alive);
  }

  static Response Finish(const Request& req, Response res, bool keep_alive) {
    SetCommonFields(res, keep_alive);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays
    return res;
  }

  void Send(Response res) {
    auto sp = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, size_t) {
      self->OnWrite(ec, sp->need_eof());
    });
  }

  // A file body: the header, then the window in chunks read as the socket takes them, so one
  // answer holds one chunk of memory and each read on this thread is short.
  struct FileSend {
    http::response<http::empty_body> res;
    std::shared_ptr<const FileRegion> file;
    int64_t sent = 0;
    std::unique_ptr<char[]> chunk;
  };
  static constexpr size_t kFileChunk = 256 * 1024;

  void SendFile(const Request& req, const HttpResponse& p) {
    auto job = std::make_shared<FileSend>();
    job->res = http::response<http::empty_body>{static_cast<http::status>(p.status), req.version()};
    if (!p.content_type.empty()) job->res.set(http::field::content_type, p.content_type);
    for (const auto& [k, v] : p.headers) job->res.insert(k, v);
    SetCommonFields(job->res, req.keep_alive());
    job->res.content_length(static_cast<uint64_t>(p.file->Length()));
    if (req.method() != http::verb::head && p.file->Length() > 0) job->file = p.file;
    stream_.expires_after(kHttpTimeout);
    http::async_write(stream_, job->res, [self = shared_from_this(), job](beast::error_code ec, size_t) {
      if (ec || !job->file) return self->OnWrite(ec, job->res.need_eof());
      job->chunk = std::make_unique<char[]>(kFileChunk);
      self->WriteFileChunk(job);
    });
  }

  void WriteFileChunk(const std::shared_ptr<FileSend>& job) {
    const FileRegion& f = *job->file;
    size_t want = static_cast<size_t>(std::min<int64_t>(f.Length() - job->sent, kFileChunk));
    ssize_t n;
    do {
      n = ::pread(f.Fd(), job->chunk.get(), want, f.Offset() + job->sent);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // The promised length can no longer be met (a read error, or the file shrank): end the
      // connection so the page sees a cut answer rather than a short one taken as whole.
      base::Logf("[APP] Media file read failed after {} of {} bytes", job->sent, f.Length());
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    stream_.expires_after(kHttpTimeout);
    net::async_write(stream_, net::buffer(job->chunk.get(), static_cast<size_t>(n)),
                     [self = shared_from_this(), job](beast::error_code ec, size_t written) {
                       if (ec) return;
                       job->sent += static_cast<int64_t>(written);
                       if (job->sent < job->file->Length()) return self->WriteFileChunk(job);
                       self->OnWrite(ec, job->res.need_eof());
                     });
  }

  void OnWrite(beast::error_code ec, bool close) {
    if (ec) return;
    if (close) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    DoRead();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<SharedState> state_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor&& acceptor, std::shared_ptr<SharedState> state)
      : ioc_(ioc), acceptor_(std::move(acceptor)), state_(std::move(state)) {}

  void Run() { DoAccept(); }

  void Close() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
    });
  }

 private:
  void DoAccept() {
    acceptor_.async_accept(net::make_strand(ioc_),
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      // Beast writes a WebSocket frame in 4 KB pieces: with Nagle's algorithm every piece after
      // the first waits for the page's delayed ACK (≈ 40 ms per mid-sized answer).
      socket.set_option(tcp::no_delay(true), ec);
      if (ec) base::Logf("[APP] Bridge connection without TCP_NODELAY: {}", ec.message());
      std::make_shared<HttpSession>(std::move(socket), state_)->Run();
    }
    DoAccept();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  std::shared_ptr<SharedState> state_;
};

}  // namespace

struct BridgeServer::Impl {
  net::io_context ioc{1};
  std::shared_ptr<SharedState> state;
  std::shared_ptr<Listener> listener;
  std::thread thread;
  std::mutex stop_mu;
  bool stopped = false;          // guarded by stop_mu
  std::atomic<bool> live{true};  // false once Stop has begun: events are dropped
};

base::Result<std::unique_ptr<BridgeServer>> BridgeServer::Start(BridgeOptions opts) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::acceptor acceptor(impl->ioc);
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("start bridge server: {}", ec.message());
  uint16_t port = acceptor.local_endpoint().port();

  impl->state = std::make_shared<SharedState>(std::move(opts), base::Base64URLEncode(base::RandomBytes(32)), port);
  impl->listener = std::make_shared<Listener>(impl->ioc, std::move(acceptor), impl->state);
  impl->listener->Run();
  impl->thread = std::thread([ioc = &impl->ioc] { ioc->run(); });
  base::Logf("[APP] Bridge server listening on 127.0.0.1:{}", port);
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() { Stop(); }

void BridgeServer::Stop() {
  std::lock_guard lk(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->live = false;
  impl_->listener->Close();
  // Calls still running return before their connections close and the handlers they reach die.
  impl_->state->Pool().Stop();
  impl_->state->CloseAll();
  // Queued after the closes above, so the pages see their connections end before the loop stops.
  net::post(impl_->ioc, [ioc = &impl_->ioc] { ioc->stop(); });
  if (impl_->thread.joinable()) impl_->thread.join();
  // A close posted to a session's strand while that strand was busy can still be queued when the
  // loop stops; run what is ready here, on this thread now that the loop's own thread is gone, so
  // every page sees its connection end.
  impl_->ioc.restart();
  impl_->ioc.poll();
}

uint16_t BridgeServer::Port() const { return impl_->state->Port(); }
std::string BridgeServer::Origin() const { return impl_->state->Origin(); }
std::string BridgeServer::FirstURL() const {
  return impl_->state->Origin() + "/?" + std::string(kSecretParam) + "=" + impl_->state->Secret();
}
std::string BridgeServer::NewPageURL() {
  return impl_->state->Origin() + "/?" + std::string(kSecretParam) + "=" + impl_->state->NewAddressToken();
}
std::string BridgeServer::CookieName() const { return impl_->state->CookieName(); }

void BridgeServer::Broadcast(const std::string& event, const base::Json& data) {
  if (!impl_->live) return;
  impl_->state->Broadcast(bridge::EventFrame(event, data));
}

size_t BridgeServer::PageCount() const { return impl_->state->Count(); }
size_t BridgeServer::QueuedBytes() const { return impl_->state->QueuedBytes(); }
size_t BridgeServer::PeakQueuedBytes() const { return impl_->state->PeakQueuedBytes(); }

}  // namespace vyn::platform
