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

// NULL for empty or blank text, else the text.
base::sqlite::Value NullIfBlank(const std::string& s);

// ctx's error once it has ended, else Ok.
base::Status CtxErr(const base::Context& ctx);

// j[key] when it is a string, else empty.
std::string StringField(const base::Json& j, const char* key);

}  // namespace vyn::crm::internal
