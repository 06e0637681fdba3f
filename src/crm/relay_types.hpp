#pragma once
// The relay connection's configuration, the callbacks from the transport, the transport
// interface, and the decoding of the CRM's outbound batches.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "crm/handoffs.hpp"
#include "crm/types.hpp"

namespace vyn::crm {

inline constexpr std::string_view kRelayNamespace = "/desktop-relay";
inline constexpr std::string_view kRelayClient = "vyn-desktop";
inline constexpr int kRelayProtocolVersion = 2;
inline constexpr std::string_view kErrNotConnected = "CRM relay is not connected";

struct RelayConfig {
  std::string Origin;
  std::string Namespace{kRelayNamespace};
  std::string Token;
  std::string Client{kRelayClient};
  int ProtocolVersion = kRelayProtocolVersion;
  std::string AppVersion;
  int64_t InstanceID = 0;
  int64_t TenantID = 0;
};

// Callbacks from the transport to the relay; they run on the transport's connection thread.
struct RelayHandlers {
  std::function<void()> OnConnected;
  std::function<void()> OnDisconnected;
  std::function<base::Status(const OutboundBatch&)> OnBatch;
  std::function<base::Status(const std::vector<std::string>&)> OnCancel;
  std::function<void()> OnRevoked;
  std::function<void()> OnAuthError;
  std::function<void()> OnError;
};

struct RelayOptions {
  std::string AppVersion = "1.0.0";
  std::chrono::nanoseconds PullInterval{0};  // below 1 ns: 30 s
  std::shared_ptr<crm::MessageSyncStore> MessageSyncStore;
  EmitFn Emit;                                 // default drops events
  std::function<void(const Status&)> OnStatus;  // default does nothing
  // After each periodic pull (on the relay's own task; must not block for long).
  std::function<void()> OnPull;
  std::function<void(int64_t instanceId, const std::vector<std::string>& messageIds)> OnMessageSyncAcknowledged;
};

// An acknowledgement's arguments (a JSON array), or why none came (a time-out or a closed
// connection).
using AckFn = std::function<void(base::Result<base::Json>)>;

class RelayTransport {
 public:
  virtual ~RelayTransport() = default;
  // Opens the connection (it then reconnects by itself) and registers the handlers; the
  // connection closes when ctx ends. Returns once the connection is set up, not joined.
  virtual base::Status Connect(const base::Context& ctx, const RelayConfig& config, RelayHandlers handlers) = 0;
  // Sends an event with one payload. With ack, the ack (or its time-out) is delivered to it
  // exactly once when Emit succeeds, never when it fails.
  virtual base::Status Emit(const base::Context& ctx, const std::string& event, const base::Json& payload, AckFn ack) = 0;
  // Closes the connection, if any. Always succeeds.
  virtual base::Status Close() = 0;
};

// "campaign:<tenant>:<instance>:<campaign id>".
std::string CampaignKey(int64_t tenantId, int64_t instanceId, const std::string& campaignId);

// Turns the arguments of a "vyn:outbound-batch" event into batches (see the relay's contract):
// "empty relay batch", a decoding error, or "invalid relay identity" fail the whole event.
base::Result<std::vector<OutboundBatch>> DecodeWireBatches(const base::Json& args, const RelayConfig& config, base::SysTime now);

// The authorisation test of a refused join: the JSON text of the error's arguments contains
// "unauthorized", "forbidden" or "revoked".
bool IsAuthorizationFailure(const base::Json& args);

// A decimal 64-bit integer as Go's strconv.ParseInt(s, 10, 64) reads it (sign allowed).
std::optional<int64_t> ParseDecimalInt64(std::string_view s);

}  // namespace vyn::crm
