#pragma once
// What the executor hands a confirmed item to, and how it tells a send failure worth retrying.
// The WhatsApp side implements WhatsAppSender; crm/sender.hpp holds the sending itself.
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "crm/types.hpp"

namespace vyn::crm {

// Error kind of every send failure: its category (Error::Category) is one of the texts below and
// Error::Retryable is the retry hint. Message: "CRM WhatsApp send failed: <category>".
inline constexpr std::string_view kCRMSendErrorKind = "crm_send";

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

// A send failure of the category; cause (optional) stays reachable through Error::Cause.
base::Error CRMSendError(std::string_view category, bool retryable);
base::Error CRMSendError(std::string_view category, bool retryable, base::Error cause);

// The first send failure in err's cause chain, or null.
const base::Error* FindCRMSendError(const base::Error& err);
// Whether err (or an error it wraps) is a send failure that says it may be retried.
bool RetryableSend(const base::Error& err);

// Sends one confirmed item over WhatsApp with the stable message id and returns the id WhatsApp
// acknowledged. Errors are CRMSendError values. Called from the executor's delivery task.
class WhatsAppSender {
 public:
  virtual ~WhatsAppSender() = default;
  virtual base::Result<std::string> SendCRMItem(const base::Context& ctx, const OutboundItem& item,
                                                const std::string& stableMessageId) = 0;
};

}  // namespace vyn::crm
