/*
 * Writes the inputs to a temporary JSON file, runs the node oracle script on it in the given mode,
 * and returns the single line of JSON it prints. Returns null with a test failure when that line
 * is empty or node exits non-zero.
 */
#include "oracle.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testutil/child.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::testutil {

base::Json RunOracle(const std::string& mode, const base::Json& inputs) {
  TempDir dir;
  std::string file = dir.Join("inputs.json");
  std::ofstream(file) << inputs.dump();
  Child node("/usr/bin/env", {"node", std::string(VYN_PEERS_DIR) + "/oracle.js", mode, file}, EnvironmentWithout({}));
  std::string line = node.ReadLine(std::chrono::seconds(60));
  int status = node.Wait(std::chrono::seconds(30));
  if (line.empty() || status != 0) {
    ADD_FAILURE() << "oracle failed (status " << status << "): " << node.Stderr();
    return nullptr;
  }
  return base::Json::parse(line);
}

}  // namespace vyn::testutil
