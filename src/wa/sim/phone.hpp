#pragma once
// The phone side of the simulated network as a program sees it: one request per connection,
// used by the vyn-wa-sim commands and by tests.
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace vyn::wa::sim {

// Sends one request (op "phone.scan", "phone.send", ...) to the network at url and returns its
// result; the network's refusal comes back as the error text.
base::Result<base::Json> PhoneRequest(const base::Context& ctx, const std::string& url, const std::string& op,
                                      const base::Json& args);

}  // namespace vyn::wa::sim
