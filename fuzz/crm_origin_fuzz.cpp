// A CRM origin is typed by the user: none may crash; an accepted origin is canonical (https, or
// http only with the loopback option; no path, query or fragment) and parses to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crm/enrollment.hpp"
#include "crm/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyn::crm;
  std::string s(reinterpret_cast<const char*>(data), size);
  for (bool loopback : {false, true}) {
    auto r = ParseCRMOrigin(s, loopback);
    if (r) {
      bool https = r->starts_with("https://");
      if (!https && !(loopback && r->starts_with("http://"))) __builtin_trap();
      if (r->find_first_of("/?#@", https ? 8 : 7) != std::string::npos) __builtin_trap();
      auto again = ParseCRMOrigin(*r, loopback);
      if (!again || *again != *r) __builtin_trap();
    } else {
      const auto& m = r.error().Message();
      if (m != kErrInvalidOrigin && m != kErrOriginCredentials && m != kErrOriginHTTPS) __builtin_trap();
      if (!r.error().Is(m)) __builtin_trap();
    }
  }
  return 0;
}
