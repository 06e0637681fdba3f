#include "contacts/phone.hpp"

namespace vyn::contacts {

std::string NormalizePhone(std::string_view phone) {
  std::string digits;
  for (char c : phone) {
    if (c >= '0' && c <= '9') {
      // Past 15 digits the answer is "" whatever follows.
      if (digits.size() == 15) return {};
      digits.push_back(c);
    }
  }
  if (digits.size() < 7) return {};
  return digits;
}

}  // namespace vyn::contacts
