// Media types and cache keys come from the network: none may crash or name a file outside the cache.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/cache.hpp"
#include "media/mime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyn::media;
  std::string s(reinterpret_cast<const char*>(data), size);
  if (auto t = ParseMediaType(s)) {
    if (t->empty() || *ParseMediaType(*t) != *t) __builtin_trap();
  }
  if (!ValidCacheExtension(ExtFromMime(s))) __builtin_trap();

  const std::string root = "/data/inst/media-cache";
  std::string name = SanitizeKey(s);
  if (name.find('/') != std::string::npos) __builtin_trap();
  if (!PathWithinRoot(root, CleanPath(root + "/" + name + ".bin"))) __builtin_trap();
  std::string c = CleanPath(s);
  if (CleanPath(c) != c) __builtin_trap();
  // For a relative name, lexical containment does not depend on how the name was written.
  if (!s.empty() && s.front() != '/' && s.find('\0') == std::string::npos &&
      PathWithinRoot(root, root + "/" + s) != PathWithinRoot(root, root + "/" + c)) {
    __builtin_trap();
  }
  return 0;
}
