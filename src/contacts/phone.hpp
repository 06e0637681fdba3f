#pragma once
#include <string>
#include <string_view>

namespace vyn::contacts {

// The digits of phone, in order, when there are 7 to 15 of them; otherwise "". No country code is
// added or removed.
std::string NormalizePhone(std::string_view phone);

}  // namespace vyn::contacts
