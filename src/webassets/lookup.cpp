/*
 * Finds an embedded file by exact URL path with a binary search over Files(), which therefore must
 * stay sorted by path in the same ordering.
 */
#include <algorithm>

#include "webassets/webassets.hpp"

namespace vyn::webassets {

std::optional<platform::StaticFile> Lookup(std::string_view path) {
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return platform::StaticFile{it->content_type, it->data};
}

}  // namespace vyn::webassets
