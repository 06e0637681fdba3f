// The bridge server's WebSocket session: the page's calls (on its own strand, handed to the
// workers within the page's share), the answers and events through one write queue per page,
// and the idle watch.
#include <algorithm>
#include <deque>
#include <exception>

#include <boost/beast/websocket.hpp>

#include "base/log.hpp"
#include "platform/bridge_server_impl.hpp"

namespace vyn::platform::bridge_impl {

namespace websocket = beast::websocket;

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

void StartWebSocketSession(tcp::socket&& socket, std::shared_ptr<SharedState> state, Request req) {
  std::make_shared<WebSocketSession>(std::move(socket), std::move(state))->Run(std::move(req));
}

}  // namespace vyn::platform::bridge_impl
