/*
 * Turns phone numbers and JID text into one another. Text without "@" is treated as a phone
 * number, so ParseJID first builds a user address from it before the client's parser sees it.
 * ComparablePhone reduces either form to digits so that differently written numbers compare equal.
 */
#include "whatsapp/jid_helpers.hpp"

#include "base/quote.hpp"

namespace vyn::whatsapp {

std::string PhoneToJID(std::string_view phone) {
  if (phone.starts_with('+')) phone.remove_prefix(1);
  std::string out;
  out.reserve(phone.size() + 16);
  for (char c : phone)
    if (c != '-' && c != ' ') out.push_back(c);
  if (out.find('@') == std::string::npos) out += "@s.whatsapp.net";
  return out;
}

std::string JIDToPhone(std::string_view jid) { return std::string(jid.substr(0, jid.find('@'))); }

base::Result<wa::JID> ParseJID(std::string_view text) {
  if (text.empty()) return base::Error("empty JID");
  // For example, "+55 11-9876" has no "@", so it becomes "5511-9876" without separators plus the
  // user suffix before parsing.
  std::string full = text.find('@') == std::string_view::npos ? PhoneToJID(text) : std::string(text);
  auto j = wa::ParseJIDText(full);
  if (!j) return base::Wrap("invalid JID " + base::Quote(text), std::move(j).error());
  return j;
}

std::string ComparablePhone(std::string_view text) {
  if (text.find('@') != std::string_view::npos) text = text.substr(0, text.find('@'));
  std::string digits;
  digits.reserve(text.size());
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  // For example, "5511987654321" has 13 digits, starts with "55" and has '9' at index 4, so it
  // becomes "551187654321".
  if (digits.size() == 13 && digits.starts_with("55") && digits[4] == '9') digits.erase(4, 1);
  return digits;
}

}  // namespace vyn::whatsapp
