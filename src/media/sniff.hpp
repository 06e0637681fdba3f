#pragma once
// Content type detection from a file's first bytes (WHATWG MIME Sniffing: rules for an unknown
// type, with scriptable types allowed).
#include <cstddef>
#include <string>
#include <string_view>

namespace vyn::media {

// How many leading bytes the detection looks at.
inline constexpr size_t kSniffLen = 512;

// The media type essence (no parameters) that the first kSniffLen bytes of data match:
// "image/png", "video/mp4", "application/ogg", "text/plain", ...; "application/octet-stream"
// when nothing matches. Pure; thread-safe.
std::string SniffContentType(std::string_view data);

}  // namespace vyn::media
