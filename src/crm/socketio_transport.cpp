/*
 * Links the CRM relay through a Socket.IO client: the client's connect, disconnect and error
 * callbacks and three incoming events are mapped onto the caller's RelayHandlers, and outgoing
 * events go through the current connection. Each connection is a Conn that pairs the client with a
 * watcher closing it when the Connect context is cancelled. Connect installs a new Conn under mu_
 * and releases the previous one; Release destroys a closed Conn at once, or parks it in retired_
 * when called on that client's own IO thread, until a later ReapRetired or the destructor can join
 * it. Emit holds emitMu_ and then mu_, so emits are serialised and the client cannot be freed
 * mid-emit.
 */
#include "crm/socketio_transport.hpp"

#include "base/log.hpp"

namespace vyn::crm {

struct SocketIOTransport::Conn {
  std::unique_ptr<base::Context::Registration> watcher;  // declared first: released before the client
  std::unique_ptr<socketio::Client> client;
  // Reset in this order so that no cancellation callback can still reach the client while it is
  // destroyed.
  ~Conn() {
    watcher.reset();  // a watcher running on another thread is waited for
    client.reset();
  }
};

namespace {

// The first argument of an event, read into the expected shape; nullopt when it does not fit.
std::optional<std::string> StringField(const base::Json& args, const char* key) {
  if (!args.is_array() || args.empty() || !args[0].is_object()) return std::nullopt;
  auto it = args[0].find(key);
  // A missing or null key yields an empty string; a non-string value yields nullopt. For example
  // [{"state":null}] gives "", [{"state":1}] and [] give nullopt.
  if (it == args[0].end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

SocketIOTransport::SocketIOTransport(SocketIOTransportOptions options) : options_(std::move(options)) {}

// The retired connections are destroyed when retired goes out of scope, after mu_ is released, so
// their joins never hold the lock.
SocketIOTransport::~SocketIOTransport() {
  Release(Take());
  std::vector<std::unique_ptr<Conn>> retired;
  {
    std::lock_guard lk(mu_);
    retired.swap(retired_);
  }
}

std::unique_ptr<SocketIOTransport::Conn> SocketIOTransport::Take() {
  std::lock_guard lk(mu_);
  return std::move(socket_);
}

// Closes c; a connection whose own thread is calling is kept until another thread can join it.
void SocketIOTransport::Release(std::unique_ptr<Conn> c) {
  if (!c) return;
  // Closing happens before the thread check, so even a parked connection stops working at once.
  c->client->Close();
  // Destroying a Conn joins the client's thread, which cannot be done from that thread itself.
  if (c->client->OnIoThread()) {
    std::lock_guard lk(mu_);
    retired_.push_back(std::move(c));
    return;
  }
  c.reset();
  ReapRetired();
}

void SocketIOTransport::ReapRetired() {
  std::vector<std::unique_ptr<Conn>> mine;
  {
    std::lock_guard lk(mu_);
    // Only connections whose thread is not the calling one are taken; they are destroyed with mine
    // after the lock is dropped.
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->client->OnIoThread()) {
        ++it;
      } else {
        mine.push_back(std::move(*it));
        it = retired_.erase(it);
      }
    }
  }
}

base::Status SocketIOTransport::Connect(const base::Context& ctx, const RelayConfig& config, RelayHandlers handlers) {
  socketio::ClientOptions o;
  o.url = config.Origin;
  o.nsp = config.Namespace;
  o.auth = base::Json{{"token", config.Token}, {"client", config.Client}, {"protocolVersion", config.ProtocolVersion}, {"appVersion", config.AppVersion}};
  o.reconnect = true;
  o.backoff = options_.backoff;
  o.connectTimeout = options_.connectTimeout;
  o.ackTimeout = options_.ackTimeout;
  o.heartbeatTimeout = options_.heartbeatTimeout;
  o.useSystemTrustStore = options_.useSystemTrustStore;
  o.caFile = options_.caFile;
  o.allowPlaintextLoopback = options_.allowPlaintextLoopback;

  // The handlers are shared by all callbacks, so they live as long as the client holds any of
  // them.
  auto h = std::make_shared<RelayHandlers>(std::move(handlers));
  socketio::ClientHandlers ch;
  ch.onConnect = [h] {
    if (h->OnConnected) h->OnConnected();
  };
  ch.onDisconnect = [h](const std::string&) {
    if (h->OnDisconnected) h->OnDisconnected();
  };
  ch.onConnectError = [h](const socketio::ConnectError& e) {
    // Only a refused connection whose data reads as an authorization failure reaches OnAuthError;
    // every other connect error reaches OnError.
    if (e.refused && IsAuthorizationFailure(base::Json::array({e.data}))) {
      if (h->OnAuthError) h->OnAuthError();
    } else if (h->OnError) {
      h->OnError();
    }
  };
  ch.onEvent = [h, config](const std::string& name, base::Json args, socketio::AckReply) {
    // Incoming events are never acknowledged.
    if (name == "vyn:outbound-batch") {
      auto batches = DecodeWireBatches(args, config, base::Now());
      // An undecodable event is dropped whole and reported through OnError.
      if (!batches) {
        base::Logf("[CRM-RELAY] dropped an outbound batch event: {}", batches.error().Message());
        if (h->OnError) h->OnError();
        return;
      }
      // Batches are handed over in order; the first one not stored stops the rest, leaving earlier
      // ones stored. A missing OnBatch counts as success.
      for (const auto& b : *batches) {
        auto st = h->OnBatch ? h->OnBatch(b) : base::Ok();
        if (!st) {
          base::Logf("[CRM-RELAY] outbound batch {} not stored: {}", b.DeliveryID, st.error().Message());
          if (h->OnError) h->OnError();
          return;
        }
      }
    } else if (name == "vyn:cancel") {
      auto id = StringField(args, "clientMessageId");
      // A missing or empty id is ignored, as is the result of OnCancel.
      if (id && !id->empty() && h->OnCancel) (void)h->OnCancel({*id});
    } else if (name == "vyn:state") {
      auto state = StringField(args, "state");
      // Only the "revoked" state is acted upon; other states are ignored.
      if (state && *state == "revoked" && h->OnRevoked) h->OnRevoked();
    }
  };

  auto client = socketio::Client::Start(std::move(o), std::move(ch));
  // A failed start leaves the previous connection in place and untouched.
  if (!client) return base::Wrap("connect CRM relay", std::move(client).error());
  auto conn = std::make_unique<Conn>();
  conn->client = std::move(*client);
  // Closes only the client this call opened, whatever the transport holds by then.
  conn->watcher = ctx.OnCancel([c = conn->client.get()] { c->Close(); });
  std::unique_ptr<Conn> previous;
  {
    std::lock_guard lk(mu_);
    previous = std::move(socket_);
    socket_ = std::move(conn);
    cfg_ = config;
  }
  // The old connection is released only after the new one is installed and mu_ is free.
  Release(std::move(previous));
  ReapRetired();
  return base::Ok();
}

base::Status SocketIOTransport::Emit(const base::Context& ctx, const std::string& event, const base::Json& payload, AckFn ack) {
  // A cancelled context fails before any lock is taken.
  if (auto err = ctx.Err()) return *err;
  std::lock_guard emitLock(emitMu_);
  std::lock_guard lk(mu_);  // held across the (non-blocking) emit so that Close cannot free it
  if (!socket_) return base::Error(std::string(kErrNotConnected));
  // The payload travels as the event's single argument.
  return socket_->client->Emit(event, base::Json::array({payload}), std::move(ack));
}

base::Status SocketIOTransport::Close() {
  Release(Take());
  return base::Ok();
}

}  // namespace vyn::crm
