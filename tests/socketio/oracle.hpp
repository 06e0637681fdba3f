#pragma once
// Runs tests/peers/oracle.js (the npm engine.io-parser and socket.io-parser) on a list of inputs.
#include <string>

#include "base/json.hpp"

namespace vyn::testutil {
// mode "decode" (inputs are frames) or "encode" (inputs are packets); null with a test failure
// when node or the peers' packages are missing.
base::Json RunOracle(const std::string& mode, const base::Json& inputs);
}  // namespace vyn::testutil
