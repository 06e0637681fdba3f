#pragma once
// Media types: parsing, normalisation and the file extension a type is stored under.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vyn::media {

// Parses "type/subtype; name=value; …" (RFC 2045 syntax, parameters checked and dropped) and
// returns the media type trimmed and lower-cased. Fails on an empty or malformed type, or on a
// malformed or repeated parameter.
base::Result<std::string> ParseMediaType(std::string_view text);

// Trimmed and lower-cased, with "image/jpg" read as "image/jpeg" and "application/x-ogg" as
// "application/ogg". Parameters are kept.
std::string NormalizeMediaMIME(std::string_view mime);

// The extension, dot included, that a file of this media type is stored under; ".bin" when
// nothing better is known.
std::string ExtFromMime(std::string_view mime);

}  // namespace vyn::media
