// Profile names, JIDs, quoting and instance lists come from users and files: none may crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/quote.hpp"
#include "profile/profile.hpp"
#include "wa/jid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  if (auto n = vyn::profile::Normalize(s)) {
    // An accepted name is stable and short.
    if (n->empty() || n->size() > 48 || *vyn::profile::Normalize(*n) != *n) __builtin_trap();
  }
  (void)vyn::base::Quote(s);
  if (auto j = vyn::wa::ParseJIDText(s)) {
    auto again = vyn::wa::ParseJIDText(j->String());
    if (!again || *again != *j) __builtin_trap();
  }
  (void)vyn::base::ParseJson(s);
  return 0;
}
