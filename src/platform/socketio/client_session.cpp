// The Socket.IO client's session on the I/O thread: connection attempts, the Engine.IO and
// Socket.IO frames (the open, heartbeats, the join, events and acks), the write queue, and
// dropping a connection and reconnecting.
#include "base/log.hpp"
#include "platform/socketio/client_impl.hpp"
#include "platform/socketio/codec.hpp"

namespace vyn::socketio::internal {

// Each attempt takes a new generation in gen_. Every timer and completion below captures it and
// does nothing once Drop or a later attempt has moved gen_ on.
void Impl::StartAttempt() {
  if (IsClosed()) return;
  auto gen = ++gen_;
  attemptTimer_.expires_after(o_.connectTimeout);
  attemptTimer_.async_wait([self = this, gen](error_code ec) {
    // The attempt timer drops only an attempt that has not joined within connectTimeout; OnJoined
    // cancels it.
    if (ec || gen != self->gen_ || self->joined_) return;
    self->Drop("connect timeout");
  });
  resolver_.async_resolve(url_.host, url_.port, [self = this, gen](error_code ec, tcp::resolver::results_type eps) {
    if (gen != self->gen_ || self->IsClosed()) return;
    if (ec) return self->Drop("resolve " + self->url_.host + ": " + ec.message());
    std::shared_ptr<Conn> c = NewConn(self->io_, self->sslCtx_, self->url_.tls);
    self->conn_ = c;
    std::string target = self->o_.path + "?EIO=4&transport=websocket";
    c->Open(eps, self->url_, target, self->o_.connectTimeout, self->o_.maxIncomingMessage, [self, c](std::string err) {
      // A connection that Drop has cleared or replaced is ignored; the check compares the shared
      // pointers.
      if (c != self->conn_) return;
      if (!err.empty()) return self->Drop(err);
      self->ReadNext(c);
    });
  });
}

// Reads one frame at a time: each completion copies the buffer into a string, empties the buffer
// and passes the text to OnFrame before asking for the next frame.
void Impl::ReadNext(const std::shared_ptr<Conn>& c) {
  c->Read([self = this, c](error_code ec) {
    if (c != self->conn_) return;
    if (ec) return self->Drop("read: " + ec.message());
    std::string text = beast::buffers_to_string(c->buf.data());
    c->buf.consume(c->buf.size());
    self->OnFrame(c, text);
    // OnFrame may call Drop, which clears conn_, so the loop stops then instead of reading on a
    // dead connection.
    if (c == self->conn_) self->ReadNext(c);
  });
}

void Impl::ArmWatchdog(Duration d) {
  watchdogFor_ = d;
  lastHeard_ = Clock::now();
  WatchFor(d);
}

// The timer is not reset on each frame. On expiry it measures the silence since lastHeard_ and
// either drops or waits out the rest: with watchdogFor_ at 45 s and 30 s since the last frame, it
// rearms for 15 s.
void Impl::WatchFor(Clock::duration after) {
  watchdog_.expires_after(after);
  watchdog_.async_wait([self = this, gen = gen_](error_code ec) {
    if (ec || gen != self->gen_ || !self->conn_) return;
    auto silent = Clock::now() - self->lastHeard_;
    if (silent >= self->watchdogFor_) return self->Drop("ping timeout");
    self->WatchFor(self->watchdogFor_ - silent);
  });
}

void Impl::OnFrame(const std::shared_ptr<Conn>& c, std::string_view text) {
  auto eio = DecodeEio(text);
  if (!eio) return Drop("protocol error: " + eio.error().Message());
  // The first frame on a connection must be the Engine.IO open packet; the Socket.IO connect is
  // sent only after it.
  if (!c->opened) {
    if (eio->type != EioType::Open) return Drop("protocol error: expected the engine.io open packet");
    auto info = DecodeOpen(eio->data);
    if (!info) return Drop("protocol error: " + info.error().Message());
    c->opened = true;
    maxPayload_ = info->maxPayload;
    // With no heartbeatTimeout set, the limit is the server's ping interval plus its ping timeout:
    // the OpenInfo defaults give 25000 + 20000 ms, which is 45 s.
    ArmWatchdog(o_.heartbeatTimeout.count() > 0 ? o_.heartbeatTimeout : info->pingInterval + info->pingTimeout);
    Send(Out{EncodeMessage(ConnectPacket(o_.nsp, o_.auth.is_object() ? o_.auth : base::Json())), false, std::nullopt});
    return;
  }
  // Any traffic shows the server alive.
  lastHeard_ = Clock::now();
  switch (eio->type) {
    case EioType::Ping:
      // A server ping is answered with a pong, Engine.IO type 3, which is sent even before the
      // join and does not count as a user packet.
      return Send(Out{"3", false, std::nullopt});
    case EioType::Noop:
      return;
    case EioType::Close:
      return Drop("transport close");
    case EioType::Message:
      break;
    default:
      return Drop("protocol error: unexpected engine.io packet");
  }
  auto p = DecodeSio(eio->data);
  if (!p) return Drop("protocol error: " + p.error().Message());
  if (p->nsp != o_.nsp) return;
  switch (p->type) {
    case SioType::Connect:
      if (joined_) return;
      OnJoined();
      return;
    case SioType::ConnectError: {
      refusalReported_ = true;
      if (h_.onConnectError) h_.onConnectError(ConnectError{true, p->data});
      return Drop("connect refused");
    }
    case SioType::Disconnect:
      return Drop("io server disconnect");
    case SioType::Event: {
      if (!joined_) return;
      // DecodeSio has already checked that an event's data is an array whose first element is a
      // string, so the name is present.
      std::string name = p->data[0].get<std::string>();
      base::Json args = base::Json::array();
      for (size_t i = 1; i < p->data.size(); ++i) args.push_back(std::move(p->data[i]));
      AckReply reply;
      if (p->id) {
        auto once = std::make_shared<std::atomic<bool>>(false);
        // The reply sends at most one ack from any thread: the atomic flag lets only the first
        // call through, and Reply runs only while gate->impl is set under gate->mu.
        reply = [gate = gate_, id = *p->id, once](base::Json a) {
          if (once->exchange(true)) return;
          std::lock_guard lk(gate->mu);
          if (gate->impl) gate->impl->Reply(id, std::move(a));
        };
      }
      if (h_.onEvent) h_.onEvent(name, std::move(args), std::move(reply));
      return;
    }
    case SioType::Ack: {
      AckCallback cb;
      {
        std::lock_guard lk(mu_);
        auto it = acks_.find(*p->id);
        if (it == acks_.end()) return;  // late (timed out) or unknown
        cb = std::move(it->second.cb);
        acks_.erase(it);
      }
      // The callback runs after mu_ is released.
      cb(std::move(p->data));
      return;
    }
    default:
      return;
  }
}

void Impl::OnJoined() {
  joined_ = true;
  connected_.store(true);
  attempt_ = 0;
  attemptTimer_.cancel();
  // buffer_ is moved out and cleared before sending, so SendUser works through a fixed list.
  auto pending = std::move(buffer_);
  buffer_.clear();
  for (auto& o : pending) SendUser(std::move(o));
  if (h_.onConnect) h_.onConnect();
}

void Impl::OnUserPacket(Out o) {
  if (IsClosed()) return;  // the close sweep fails its ack
  if (conn_ && joined_) {
    SendUser(std::move(o));
  } else {
    buffer_.push_back(std::move(o));
  }
}

// A frame larger than the server's maxPayload is never sent: it leaves the queued_ count and fails
// its ack with both sizes.
void Impl::SendUser(Out o) {
  if (o.frame.size() > maxPayload_) {
    Unqueue();
    if (o.ackId) FailAck(*o.ackId, base::Errorf("socket.io packet of {} bytes exceeds the server's limit of {}", o.frame.size(), maxPayload_));
    return;
  }
  Send(std::move(o));
}

void Impl::Send(Out o) {
  auto c = conn_;
  if (!c) return;
  c->queue.push_back(std::move(o));
  // Only one write is in flight per connection; WriteNext chains the rest from its completion.
  if (!c->writing) WriteNext(c);
}

void Impl::WriteNext(const std::shared_ptr<Conn>& c) {
  c->writing = true;
  c->WriteFront([self = this, c](error_code ec) {
    c->writing = false;
    if (c != self->conn_) return;
    if (ec) return self->Drop("write: " + ec.message());
    // queued_ falls only for user packets, so pongs and the connect packet leave it alone.
    if (c->queue.front().user) self->Unqueue();
    c->queue.pop_front();
    if (!c->queue.empty()) self->WriteNext(c);
  });
}

void Impl::Unqueue() {
  std::lock_guard lk(mu_);
  if (queued_ > 0) --queued_;
}

void Impl::Drop(const std::string& reason) {
  auto c = std::move(conn_);
  conn_.reset();
  ++gen_;  // stale timers and completions of the old attempt do nothing
  watchdog_.cancel();
  attemptTimer_.cancel();
  if (c) {
    c->Abort();
    // Packets not yet written go out again after the next join, in order.
    size_t keep = c->writing ? 1 : 0;
    std::deque<Out> again;
    // Walking from the back and pushing to the front keeps the order, and non-user packets are
    // dropped. For example, queue [A writing, B, C] with buffer_ [D] ends as buffer_ [B, C, D].
    while (c->queue.size() > keep) {
      Out o = std::move(c->queue.back());
      c->queue.pop_back();
      if (o.user) again.push_front(std::move(o));
    }
    if (keep == 1 && c->queue.front().user) Unqueue();  // the one cut off mid-write is lost
    c->queue.clear();
    for (auto it = again.rbegin(); it != again.rend(); ++it) buffer_.push_front(std::move(*it));
  }
  bool wasJoined = joined_;
  joined_ = false;
  connected_.store(false);
  // A refusal already reported through onConnectError when the ConnectError packet arrived is not
  // reported a second time as a failure here.
  bool refused = std::exchange(refusalReported_, false);
  if (IsClosed()) return;
  if (wasJoined) {
    if (h_.onDisconnect) h_.onDisconnect(reason);
  } else if (!refused) {
    base::Logf("[SOCKETIO] connection to {} failed: {}", url_.host, reason);
    if (h_.onConnectError) h_.onConnectError(ConnectError{false, base::Json{{"message", reason}}});
  }
  ScheduleReconnect();
}

void Impl::ScheduleReconnect() {
  if (!o_.reconnect || IsClosed()) return;
  auto delay = ReconnectDelay(o_.backoff, attempt_, o_.random());
  // attempt_ stops growing at 64, so the backoff input stays bounded.
  if (attempt_ < 64) ++attempt_;
  reconnectTimer_.expires_after(delay);
  reconnectTimer_.async_wait([self = this](error_code ec) {
    if (ec) return;
    self->StartAttempt();
  });
}

}  // namespace vyn::socketio::internal
