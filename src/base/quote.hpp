#pragma once
#include <string>
#include <string_view>

namespace vyn::base {
// Double-quoted text with Go-style escapes (the %q verb): printable UTF-8 kept, control
// characters and invalid bytes escaped.
std::string Quote(std::string_view s);
}  // namespace vyn::base
