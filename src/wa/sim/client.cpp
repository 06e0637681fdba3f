// The simulated network's client: the reconnection back-off, construction, connection control and
// the factory. The requests are in client_ops.cpp, the wire in client_connection.cpp.
#include "wa/sim/client.hpp"

#include <algorithm>
#include <cmath>

#include "wa/sim/client_impl.hpp"

namespace vyn::wa::sim {

// Worked example with the default policy (base 500, max 30000, jitter 0.2): attempt 3 with unit
// 0.5 gives 500·8 = 4000, under the cap, times 1 − 0.2 + 0.4·0.5 = 1.0, so 4000 ms. Attempt 10
// gives 512000, capped to 30000, and unit 0 scales that to 24000. The cap applies before the
// jitter, so the delay can reach max·(1 + jitter): 36000 here.
std::chrono::milliseconds BackoffDelay(const BackoffPolicy& p, int attempt, double unit) {
  double base = static_cast<double>(p.base.count());
  double cap = static_cast<double>(p.max.count());
  // Clamping attempt to 0..40 treats a negative attempt as 0 and keeps the power finite.
  double d = base * std::pow(2.0, std::clamp(attempt, 0, 40));
  d = std::min(d, cap);
  // Jitter is kept below 1 so the factor 1 − jitter + 2·jitter·unit stays positive.
  double jitter = std::clamp(p.jitter, 0.0, 0.99);
  unit = std::clamp(unit, 0.0, 1.0);
  d *= 1.0 - jitter + 2.0 * jitter * unit;
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(d)));
}

namespace cli {
namespace {

std::string HttpBase(const std::string& wsURL) {
  auto u = ParseLoopbackUrl(wsURL);
  if (!u) return {};
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  return fmt::format("http://{}:{}", host, u->port);
}

}  // namespace

base::Error NotConnected() { return base::Error("not connected", std::string(kNoConnection)); }

SimClient::SimClient(std::shared_ptr<DeviceStore> store, ClientOptions opts, std::shared_ptr<Logger> log)
    : store_(std::move(store)),
      opts_(std::move(opts)),
      httpBase_(HttpBase(opts_.networkURL)),
      log_(log ? std::move(log) : NewProgramLogger("[WA-SIM]")) {
  // The dispatch task runs for the client's whole life, across every Connect and Disconnect.
  dispatch_.Go([this](const base::Context& ctx) { DispatchLoop(ctx); });
}

// The connection loop is stopped first because it can still Emit. Events left queued when dispatch
// stops are never acknowledged, so the network sends them again.
SimClient::~SimClient() {
  Disconnect();
  dispatch_.Stop();
}

void SimClient::SetCompanionProps(const CompanionProps& props) {
  std::lock_guard lk(mu_);
  props_ = props;
}

void SimClient::AddEventHandler(EventHandler handler) {
  std::lock_guard lk(evMu_);
  handlers_.push_back(std::move(handler));
}

base::Result<std::shared_ptr<QRChannel>> SimClient::GetQRChannel(const base::Context&) {
  // A store that already has an identity needs no pairing.
  if (store_->ID()) return base::Error("GetQRChannel must be called before connecting and only when unpaired");
  std::lock_guard lk(mu_);
  // Repeated calls share one open channel. A closed channel, ended by EndPairing, is replaced with
  // a fresh one.
  if (qr_ && !qr_->Closed()) return qr_;
  qr_ = std::make_shared<QRChannel>();
  return qr_;
}

base::Status SimClient::Connect() {
  std::lock_guard op(opMu_);
  if (httpBase_.empty()) return base::Errorf("invalid network address {}", opts_.networkURL);
  // A running loop makes Connect a no-op. A loop that ended by itself (pairing timeout, logout, no
  // reconnection) is replaced.
  if (loop_) {
    std::lock_guard lk(mu_);
    if (!loopEnded_) return {};
  }
  loop_.reset();
  {
    std::lock_guard lk(mu_);
    loopEnded_ = false;
    stopReconnect_ = false;
  }
  loop_ = std::make_unique<base::TaskGroup>();
  loop_->Go([this](const base::Context& ctx) { ConnectionLoop(ctx); });
  return {};
}

void SimClient::Disconnect() {
  std::lock_guard op(opMu_);
  if (loop_) loop_->Stop();
  loop_.reset();
  std::lock_guard lk(mu_);
  loggedIn_ = false;
}

// If the network does not confirm the logout, the local identity and connection are left as they
// are.
base::Status SimClient::Logout(const base::Context& ctx) {
  auto r = Call(ctx, "logout", Json::object());
  if (!r) return base::Wrap("logout", std::move(r).error());
  Disconnect();
  if (auto st = store_->ClearIdentity(); !st) return st;
  return {};
}

bool SimClient::IsConnected() const {
  std::lock_guard lk(mu_);
  return loggedIn_;
}

// Unlike IsConnected, which needs a successful login on the current connection, this only asks
// whether the store holds an identity.
bool SimClient::IsLoggedIn() const { return store_->ID().has_value(); }

DeviceStore& SimClient::Store() { return *store_; }

}  // namespace cli

std::unique_ptr<Client> NewClient(std::shared_ptr<DeviceStore> store, ClientOptions opts, std::shared_ptr<Logger> log) {
  return std::make_unique<cli::SimClient>(std::move(store), std::move(opts), std::move(log));
}

ClientFactory NewClientFactory(ClientOptions opts) {
  // Each client the factory builds gets its own copy of the captured options.
  return [opts](std::shared_ptr<DeviceStore> store, std::shared_ptr<Logger> log)
             -> base::Result<std::unique_ptr<Client>> { return NewClient(std::move(store), opts, std::move(log)); };
}

}  // namespace vyn::wa::sim
