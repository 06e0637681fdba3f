/*
 * Creates a unique directory from a mkdtemp template under TMPDIR, or /tmp when that is unset or
 * empty, and removes its whole tree on destruction, ignoring errors.
 */
#include "testutil/tempdir.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vyn::testutil {
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vyn-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}
}  // namespace vyn::testutil
