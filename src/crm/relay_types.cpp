/*
 * Turns the arguments of an outbound batch event into OutboundBatch groups, with helpers for
 * decimal ids, campaign keys and spotting authorization failures. Decoding runs in two passes:
 * every item is parsed first, with type errors thrown and turned into one error, and then each
 * item's instance and cancellation state is checked against the config before any batch is built,
 * so one bad item rejects the whole list. Items with a campaign id share a batch keyed by
 * CampaignKey, and the others get one batch each keyed by their delivery id.
 */
#include "crm/relay_types.hpp"

#include <charconv>
#include <map>

#include "platform/socketio/codec.hpp"

namespace vyn::crm {

namespace {

// One element of "vyn:outbound-batch". Missing keys read as empty; a key of the wrong type fails.
struct WireOutboundItem {
  std::string deliveryId;
  int64_t queueRowId = 0;
  std::string clientMessageId;
  // Arrives as a decimal string and is checked against the config only after decoding.
  std::string instanceId;
  std::optional<std::string> campaignId;  // from "campaign": {"id": …}; null/absent: none
  std::string recipientName;
  std::string recipientAddress;
  std::string renderedContent;  // raw JSON bytes; empty when absent
  std::string cancellationState;
};

// Only string and integer targets are handled; a number such as 3.5 for an integer key throws.
template <typename T>
void Field(const base::Json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a string");
    out = it->get<std::string>();
  } else {
    if (!it->is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" is not an integer");
    out = it->get<int64_t>();
  }
}

WireOutboundItem DecodeItem(const base::Json& o) {
  if (!o.is_object()) throw std::invalid_argument("an item is not an object");
  WireOutboundItem w;
  Field(o, "deliveryId", w.deliveryId);
  Field(o, "queueRowId", w.queueRowId);
  Field(o, "clientMessageId", w.clientMessageId);
  Field(o, "instanceId", w.instanceId);
  // A campaign object without an id still yields an empty id, which later counts as no campaign.
  if (auto c = o.find("campaign"); c != o.end() && !c->is_null()) {
    if (!c->is_object()) throw std::invalid_argument("\"campaign\" is not an object");
    std::string id;
    Field(*c, "id", id);
    w.campaignId = id;
  }
  if (auto r = o.find("recipient"); r != o.end() && !r->is_null()) {
    if (!r->is_object()) throw std::invalid_argument("\"recipient\" is not an object");
    Field(*r, "name", w.recipientName);
    Field(*r, "address", w.recipientAddress);
  }
  // Only an absent key leaves this empty; a present null is serialized too.
  if (auto rc = o.find("renderedContent"); rc != o.end()) w.renderedContent = socketio::DumpJson(*rc);
  Field(o, "cancellationState", w.cancellationState);
  return w;
}

}  // namespace

// For example, tenant 7, instance 42 and campaign "abc" give "campaign:7:42:abc".
std::string CampaignKey(int64_t tenantId, int64_t instanceId, const std::string& campaignId) {
  return fmt::format("campaign:{}:{}:{}", tenantId, instanceId, campaignId);
}

// Accepts one optional sign followed only by digits; whitespace, a second sign or trailing
// characters fail. "-9223372036854775808" is allowed through the +1 bound, while
// "9223372036854775808" fails.
std::optional<int64_t> ParseDecimalInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (!neg && v > uint64_t(INT64_MAX)) return std::nullopt;
  if (neg && v > uint64_t(INT64_MAX) + 1) return std::nullopt;
  return neg ? int64_t(0 - v) : int64_t(v);
}

base::Result<std::vector<OutboundBatch>> DecodeWireBatches(const base::Json& args, const RelayConfig& config, base::SysTime now) {
  if (!args.is_array() || args.empty()) return base::Error("empty relay batch");
  std::vector<WireOutboundItem> items;
  try {
    const auto& list = args[0];
    // A null list is a valid event that carries no batches.
    if (list.is_null()) return std::vector<OutboundBatch>{};
    if (!list.is_array()) throw std::invalid_argument("the batch is not a list");
    for (const auto& o : list) items.push_back(DecodeItem(o));
  } catch (const std::exception& e) {
    return base::Errorf("decode relay batch: {}", e.what());
  }
  for (const auto& w : items) {
    auto id = ParseDecimalInt64(w.instanceId);
    // The state must be exactly "active", and the instance id must parse and equal the
    // connection's.
    if (!id || *id != config.InstanceID || w.cancellationState != "active") return base::Error("invalid relay identity");
  }
  std::vector<OutboundBatch> batches;
  std::map<std::string, size_t> byCampaign;
  // Every item of this call gets the same reservation, 24 hours from now.
  const auto expiry = now + std::chrono::hours(24);
  for (auto& w : items) {
    OutboundBatch* b = nullptr;
    std::string key;
    if (w.campaignId && !w.campaignId->empty()) {
      key = CampaignKey(config.TenantID, config.InstanceID, *w.campaignId);
      // Stores an index, not a pointer, because later push_backs may reallocate batches.
      auto [it, fresh] = byCampaign.emplace(key, batches.size());
      if (fresh) batches.push_back(OutboundBatch{key, *w.campaignId, config.InstanceID, config.TenantID, {}});
      b = &batches[it->second];
    } else {
      // Each item without a campaign gets its own batch, even when delivery ids repeat.
      key = w.deliveryId;
      batches.push_back(OutboundBatch{key, "", config.InstanceID, config.TenantID, {}});
      b = &batches.back();
    }
    OutboundItem item;
    item.ClientMessageID = std::move(w.clientMessageId);
    item.QueueRowID = w.queueRowId;
    // For campaign items the campaign key replaces the wire delivery id.
    item.DeliveryID = key;
    item.Destination = std::move(w.recipientAddress);
    item.RecipientName = std::move(w.recipientName);
    item.Content = std::move(w.renderedContent);
    item.ReservationExpiresAt = expiry;
    b->Items.push_back(std::move(item));
  }
  return batches;
}

// A case-sensitive substring search over the serialized arguments, so these words match anywhere,
// including inside longer codes or text.
bool IsAuthorizationFailure(const base::Json& args) {
  std::string text = socketio::DumpJson(args);
  for (std::string_view word : {"unauthorized", "forbidden", "revoked"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace vyn::crm
