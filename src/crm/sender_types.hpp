#pragma once
// What the delivery executor hands each confirmed item to: the instance's WhatsApp sender, and
// how a send failure says whether another attempt may succeed.
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "crm/types.hpp"

namespace vyn::crm {

// Implemented over the instance's WhatsApp service. The executor calls it from one delivery task
// at a time; the implementation must return when ctx ends.
class WhatsAppSender {
 public:
  virtual ~WhatsAppSender() = default;
  // Sends the item with stableMessageId as its WhatsApp message id (the same id on every attempt)
  // and returns the id WhatsApp acknowledged. Failures are CRMSendError values (or wrap one).
  virtual base::Result<std::string> SendCRMItem(const base::Context& ctx, const OutboundItem& item,
                                                const std::string& stableMessageId) = 0;
};

inline constexpr std::string_view kCRMSendKind = "crm_send";

// A send failure: message "CRM WhatsApp send failed: <category>", the category with its retry
// flag, kind kCRMSendKind.
inline base::Error CRMSendError(std::string_view category, bool retryable) {
  base::Error e("CRM WhatsApp send failed: " + std::string(category), std::string(kCRMSendKind));
  e.WithCategory(std::string(category), retryable);
  return e;
}

// Whether the first CRM send failure in the chain may be retried; false when there is none.
inline bool RetryableSend(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->Cause())
    if (e->Kind() == kCRMSendKind) return e->Retryable();
  return false;
}

}  // namespace vyn::crm
