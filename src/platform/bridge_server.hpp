#pragma once
// The loopback server between the page and the back end: the embedded page files over HTTP, the
// "/media/" route, and the WebSocket "/bridge" carrying the page's calls and the events.
//
// Safety: it listens on 127.0.0.1 only, on a port the system picks. A random session secret is
// made at start; only the first URL carries it, and that URL works once: its answer sets the
// secret as an HttpOnly, SameSite=Strict cookie. NewPageURL makes further addresses that work
// once, each with a random token of its own that trades for the same cookie. Every other request
// and the WebSocket upgrade must carry the cookie and name the server's own address and port in
// Host; the upgrade's Origin must be the server's own. Anything else gets 403 with no data, except
// an address already used, which gets 403 with a page saying how to get a new one. Neither the
// secret nor the tokens are ever logged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/http_types.hpp"

namespace vyn::platform {

// One embedded file of the page: its bytes and MIME type.
struct StaticFile {
  std::string_view content_type;
  std::string_view data;
};

// Bytes of answers and events that may wait for one page by default (see BridgeOptions).
inline constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;
// Largest frame a page may send by default: calls carry whole CSV files.
inline constexpr size_t kMaxMessageBytes = 32 * 1024 * 1024;

struct BridgeOptions {
  // Answers a page's call (method name, positional arguments as a JSON array). Runs on a worker
  // thread; several calls may run at once. An exception counts as an error answer.
  std::function<base::Result<base::Json>(const std::string& method, const base::Json& args)> call;
  // Whether a method needs no worker: it answers at once from memory, never waiting on a lock
  // another thread may hold for long, a file or the network. Such calls run on the connection's
  // own thread, without the hand-offs to a worker and back, and are answered before the page's
  // next frame is read; they hold up every page while they run. Unset: every call takes a worker.
  std::function<bool(std::string_view method)> needs_no_worker;
  // The embedded page files by URL path ("/index.html", "/assets/…"); none when not embedded.
  std::function<std::optional<StaticFile>(std::string_view path)> files;
  // Answers requests under "/media/"; runs on a worker thread. Unset: 404. An answer with a file
  // body is written from the connection's thread in bounded chunks read as the socket takes them;
  // should the file end early, the connection is closed rather than the answer left short.
  std::function<HttpResponse(const HttpRequest&)> media;
  // Most calls (and media requests) running at once; more wait for a free worker.
  size_t max_workers = 16;
  // Most calls of one page handed to the workers at once; its later calls wait, in order, so that
  // one page never holds every worker. Its waiting calls are held to the two limits below as well.
  size_t max_calls_per_page = 8;
  // Frames waiting for one page (and calls of one page waiting for a worker); a page that falls
  // further behind is disconnected (it reconnects and reloads) rather than holding memory without
  // bound.
  size_t max_queued_frames = 4096;
  // The same limit in bytes. A frame is always queued for a page with nothing waiting, so one
  // answer larger than this still goes out.
  size_t max_queued_bytes = kMaxQueuedBytes;
  // A page sending a larger frame is disconnected with close code 1009 (message too big).
  size_t max_message_bytes = kMaxMessageBytes;
  // A page silent for half of this is pinged; one silent (not even answering the ping) for all of
  // it is disconnected.
  std::chrono::milliseconds idle_timeout{60000};
};

class BridgeServer {
 public:
  // Binds 127.0.0.1 on a free port and starts serving on a thread of its own.
  static base::Result<std::unique_ptr<BridgeServer>> Start(BridgeOptions opts);
  // Stops (see Stop).
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Refuses new calls, waits for running calls to return, then closes every connection and joins
  // the server thread. Events sent afterwards are dropped. Safe to call twice; not from a call.
  void Stop();

  uint16_t Port() const;
  // "http://127.0.0.1:PORT": what Host and Origin must name.
  std::string Origin() const;
  // The page address that carries the session secret: give it to the window, or print it once
  // for the user. Never log it.
  std::string FirstURL() const;
  // A new page address that works once, as the first one did, for a browser without the cookie.
  // Addresses already used stay refused; pages holding the cookie keep working. Any thread. Print
  // it for the user only; never log it.
  std::string NewPageURL();
  // Name of the session cookie (it includes the port, so two servers never overwrite each
  // other's cookie in one browser).
  std::string CookieName() const;

  // Sends {"event","data"} to every connected page. Any thread; never blocks on a slow page.
  void Broadcast(const std::string& event, const base::Json& data);
  // Pages connected to "/bridge" right now.
  size_t PageCount() const;
  // Bytes of frames waiting for all pages right now, and the most that one page has had waiting
  // at any time since Start.
  size_t QueuedBytes() const;
  size_t PeakQueuedBytes() const;

  struct Impl;

 private:
  explicit BridgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::platform
