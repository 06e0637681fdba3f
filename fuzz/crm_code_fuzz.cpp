// A pasted authorization code (bare, link or JSON payload) comes from the user: none may crash,
// and an accepted code is normalized and parses to itself.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "crm/enrollment.hpp"
#include "crm/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyn::crm;
  static const std::regex code("^VYD1(?:-[A-Z0-9]{4}){8}$");
  std::string s(reinterpret_cast<const char*>(data), size);
  auto r = ParseAuthorizationCode(s);
  if (r) {
    if (!std::regex_match(*r, code)) __builtin_trap();
    auto again = ParseAuthorizationCode(*r);
    if (!again || *again != *r) __builtin_trap();
  } else if (r.error().Message() != kErrInvalidCode || !r.error().Is(kErrInvalidCode)) {
    __builtin_trap();
  }
  return 0;
}
