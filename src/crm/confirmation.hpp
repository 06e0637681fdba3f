#pragma once
// Two-phase confirmation of a CRM delivery: record a pending confirmation locally, have the CRM
// accept every item over the relay, then promote it so that the items become sendable.
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "crm/queue.hpp"
#include "crm/relay.hpp"

namespace vyn::crm {

// From the page.
struct ConfirmationRequest {
  std::string DeliveryID;
  std::vector<std::string> ItemIDs;
};
constexpr auto JsonFields(base::RecordOf<ConfirmationRequest>) {
  using R = ConfirmationRequest;
  return base::Fields("CrmConfirmationRequest", base::Field("deliveryId", &R::DeliveryID),
                      base::Field("itemIds", &R::ItemIDs));
}
void from_json(const base::Json& j, ConfirmationRequest& r);
void to_json(base::Json& j, const ConfirmationRequest& r);

// To the page: keys "desktopConfirmationId", "itemIds" (request order), "confirmedAt" (RFC 3339,
// fractional seconds, UTC).
struct ConfirmedGrant {
  std::string DesktopConfirmationID;
  std::vector<std::string> ItemIDs;
  base::SysTime ConfirmedAt{};
};
void to_json(base::Json& j, const ConfirmedGrant& g);

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string NewConfirmationID();
// The WhatsApp message id of an item on every attempt and after restarts: the first 10 bytes of
// SHA-256(clientMessageId) as 20 upper-case hexadecimal characters.
std::string StableMessageID(std::string_view clientMessageId);

// Holds no state and no lock. Confirm waits on relay round trips (one per item): call it without
// holding the service's lock. The relay's own handlers only reach the queue, never this object.
class ConfirmationCoordinator {
 public:
  // queue and remote must outlive the coordinator.
  ConfirmationCoordinator(Queue* queue, ConfirmationRemote* remote);

  // Records the pending confirmation, asks the CRM to accept each item in request order and
  // promotes it. A relay refusal or failure gives "CRM enrollment is temporarily unavailable"
  // and leaves every item `received` (the pending confirmation stays recorded); queue errors
  // (typically "CRM confirmation is invalid or stale") come back unchanged.
  base::Result<ConfirmedGrant> Confirm(const base::Context& ctx, const ConfirmationRequest& request);
  // The queue's RejectDelivery.
  base::Status Reject(const base::Context& ctx, const std::string& deliveryId);

 private:
  Queue* queue_;
  ConfirmationRemote* remote_;
};

}  // namespace vyn::crm
