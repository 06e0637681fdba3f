#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vyn::base {
// Trims Unicode white space (ASCII and the common Unicode spaces) from both ends.
std::string TrimSpace(std::string_view s);
// Lower-cases ASCII and the Latin-1/Latin Extended-A letters (the Unicode mapping of those
// ranges); other text is kept.
std::string ToLowerUnicode(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);

// The number of Unicode code points of UTF-8 text; each byte of an invalid sequence counts as one.
size_t RuneCount(std::string_view s);

// How many bytes of an input an error message may repeat.
inline constexpr size_t kExcerptBytes = 64;
// s itself when it fits in maxBytes; else its longest prefix of whole UTF-8 sequences within
// maxBytes followed by "…". For error texts, which must not echo an input of any length.
std::string Excerpt(std::string_view s, size_t maxBytes = kExcerptBytes);
}  // namespace vyn::base
