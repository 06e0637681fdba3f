#pragma once
// The built page ("index.html" and "assets/") compiled into the executable by the build.
#include <optional>
#include <span>
#include <string_view>

#include "platform/bridge_server.hpp"

namespace vyn::webassets {

struct EmbeddedFile {
  std::string_view path;  // URL path: "/index.html", "/assets/index-1a2b.js"
  std::string_view content_type;
  std::string_view data;
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> Files();

// The file served at a URL path; none when not embedded.
std::optional<platform::StaticFile> Lookup(std::string_view path);

}  // namespace vyn::webassets
