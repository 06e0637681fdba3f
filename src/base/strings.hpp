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
}  // namespace vyn::base
