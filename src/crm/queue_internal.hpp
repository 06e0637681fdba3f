#pragma once
// Helpers shared by the queue's source files: queue.cpp (schema, arrival, cancellation,
// recovery, expiry), queue_preview.cpp (what the page sees) and queue_send.cpp (the two-phase
// confirmation, sending and acknowledgements).
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"

namespace vyn::crm::internal {

// Not yet handed to WhatsApp: what a cancellation, a rejection or an expiry may still stop. Items
// in `sending`, `sent_unacked` or `failed_unacked` go on to their recorded, acknowledged result.
inline constexpr const char* kPreSend = "('received', 'unsupported', 'confirmed', 'retry_wait')";
inline constexpr const char* kTerminal = "('sent', 'failed', 'cancelled', 'expired')";

base::sqlite::Value NullIfBlank(const std::string& s);

base::Status CtxErr(const base::Context& ctx);

std::string StringField(const base::Json& j, const char* key);

}  // namespace vyn::crm::internal
