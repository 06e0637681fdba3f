// The bridge server's HTTP session: every request's checks (Host, the cookie, the one-time page
// addresses, the upgrade's Origin), the embedded page files, and "/media/" answers from a worker,
// file bodies in chunks.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>

#include <boost/beast/websocket/rfc6455.hpp>

#include "base/log.hpp"
#include "platform/bridge_server_impl.hpp"

namespace vyn::platform::bridge_impl {

namespace websocket = beast::websocket;

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(30);
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 64 * 1024;
constexpr std::string_view kBridgePath = "/bridge";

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
      StartWebSocketSession(stream_.release_socket(), state_, std::move(req));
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

}  // namespace

void StartHttpSession(tcp::socket&& socket, std::shared_ptr<SharedState> state) {
  std::make_shared<HttpSession>(std::move(socket), std::move(state))->Run();
}

}  // namespace vyn::platform::bridge_impl
