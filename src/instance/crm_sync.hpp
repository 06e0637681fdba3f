#pragma once
// The conversion of a stored WhatsApp message into the record mirrored to the CRM. Pure: it
// lives here so that neither the CRM nor the WhatsApp module depends on the other.
#include <string>
#include <string_view>

#include "crm/types.hpp"
#include "whatsapp/types.hpp"

namespace vyn::instance {

// The MIME type when the message type is exactly "audio", "image" or "video" and the MIME begins
// with that type and "/"; otherwise "" (documents and odd declarations never reach the CRM's
// media rendering).
std::string CrmSafeMediaMime(std::string_view messageType, std::string_view mime);

// Copies the message's text fields, sets the kind, filters the MIME; every other media field
// (URL, file name, size, digest, transfer status, voice flag) stays empty: the media pipeline
// fills them after its upload.
crm::SyncMessage ToCRMSyncMessage(const whatsapp::Message& message, std::string_view kind);

}  // namespace vyn::instance
