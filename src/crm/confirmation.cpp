/*
 * Maps the confirmation records to and from JSON, makes the random confirmation id and the
 * per-item stable message id, and drives a confirmation in three ordered steps: the queue records
 * it as pending, the remote confirms each item, then the queue promotes it. The coordinator only
 * forwards to the queue and the remote it was given.
 */
#include "crm/confirmation.hpp"

#include <algorithm>
#include <cctype>

#include "base/crypto.hpp"

namespace vyn::crm {

void from_json(const base::Json& j, ConfirmationRequest& r) { base::ReadFields(j, r); }
void to_json(base::Json& j, const ConfirmationRequest& r) { base::WriteFields(j, r); }

void to_json(base::Json& j, const ConfirmedGrant& g) {
  j = base::Json{{"desktopConfirmationId", g.DesktopConfirmationID},
                 {"itemIds", g.ItemIDs},
                 {"confirmedAt", base::FormatRFC3339Nano(g.ConfirmedAt)}};
}

std::string NewConfirmationID() {
  std::string b = base::RandomBytes(16);
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, as a version-4 UUID
  // requires; the other 122 bits stay random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string hex = base::HexEncode(b);  // lower case
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string StableMessageID(std::string_view clientMessageId) {
  auto digest = base::Sha256(clientMessageId);
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 10));
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  return hex;
}

ConfirmationCoordinator::ConfirmationCoordinator(Queue* queue, ConfirmationRemote* remote)
    : queue_(queue), remote_(remote) {}

base::Result<ConfirmedGrant> ConfirmationCoordinator::Confirm(const base::Context& ctx, const ConfirmationRequest& request) {
  // The random source aborts the process rather than fail, so there is no "unavailable" branch here.
  const std::string id = NewConfirmationID();
  VYN_TRY(queue_->CreatePendingConfirmation(ctx, id, request.DeliveryID, request.ItemIDs));
  // The first refusal ends the loop, so later items are never asked and the promotion below is not
  // reached.
  for (const auto& item : request.ItemIDs)
    if (!remote_->Confirm(ctx, item, id)) return CRMError(kErrUnavailable);
  VYN_TRY(queue_->PromoteConfirmation(ctx, id, request.DeliveryID, request.ItemIDs));
  return ConfirmedGrant{id, request.ItemIDs, base::Now()};
}

base::Status ConfirmationCoordinator::Reject(const base::Context& ctx, const std::string& deliveryId) {
  return queue_->RejectDelivery(ctx, deliveryId);
}

}  // namespace vyn::crm
