#pragma once
// The phone side of the simulated network as a program sees it: one request per connection,
// used by the vyn-wa-sim commands and by tests.
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "wa/client.hpp"

namespace vyn::simnet {

// Sends one request (op "phone.scan", "phone.send", ...) to the network at url and returns its
// result; the network's refusal comes back as the error text.
base::Result<base::Json> PhoneRequest(const base::Context& ctx, const std::string& url, const std::string& op,
                                      const base::Json& args);

// Waits for the next "code" of a pairing queue and has phone (digits) scan it; the linked
// client then reports Connected. For tests and tools that need a paired client.
base::Status ScanNextCode(const base::Context& ctx, const std::string& url, wa::QRChannel& codes,
                          const std::string& phone);

}  // namespace vyn::simnet
