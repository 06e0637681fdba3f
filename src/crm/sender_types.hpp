#pragma once
// What the delivery executor hands each confirmed item to: the instance's WhatsApp sender, and
// how a send failure says whether another attempt may succeed. crm/sender.hpp does the sending.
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

// Send failure categories.
inline constexpr std::string_view kSendNotConnected = "not_connected";
inline constexpr std::string_view kSendInvalidDestination = "invalid_destination";
inline constexpr std::string_view kSendRecipientResolutionFailed = "recipient_resolution_failed";
inline constexpr std::string_view kSendRecipientNotOnWhatsApp = "recipient_not_on_whatsapp";
inline constexpr std::string_view kSendInvalidContent = "invalid_content";
inline constexpr std::string_view kSendUnsupportedContent = "unsupported_content";
inline constexpr std::string_view kSendInvalidMediaURL = "invalid_media_url";
inline constexpr std::string_view kSendInvalidMediaMIME = "invalid_media_mime";
inline constexpr std::string_view kSendMediaDownloadFailed = "media_download_failed";
inline constexpr std::string_view kSendMediaTooLarge = "media_too_large";
inline constexpr std::string_view kSendMediaChecksumMismatch = "media_checksum_mismatch";
inline constexpr std::string_view kSendMediaUploadFailed = "media_upload_failed";
inline constexpr std::string_view kSendWireError = "wire_error";

// A send failure: message "CRM WhatsApp send failed: <category>", the category with its retry
// flag, kind kCRMSendKind.
inline base::Error CRMSendError(std::string_view category, bool retryable) {
  base::Error e("CRM WhatsApp send failed: " + std::string(category), std::string(kCRMSendKind));
  e.WithCategory(std::string(category), retryable);
  return e;
}

// The first send failure in the chain (this error included), or null. Wrappers take the kind but
// not the category, so only an error that has both counts.
inline const base::Error* FindCRMSendError(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->Cause())
    if (e->Kind() == kCRMSendKind && !e->Category().empty()) return e;
  return nullptr;
}

// Whether the first CRM send failure in the chain may be retried; false when there is none.
inline bool RetryableSend(const base::Error& err) {
  const base::Error* e = FindCRMSendError(err);
  return e && e->Retryable();
}

}  // namespace vyn::crm
