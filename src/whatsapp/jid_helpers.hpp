#pragma once
// Phone and JID helpers of the WhatsApp service.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "wa/jid.hpp"

namespace vyn::whatsapp {

// Drops one leading "+", removes "-" and " ", and appends "@s.whatsapp.net" unless the result
// already holds an "@".
std::string PhoneToJID(std::string_view phone);

// The part before the first "@" (the whole text when there is none).
std::string JIDToPhone(std::string_view jid);

// Parses a JID; text without "@" is taken as a phone number. Errors: "empty JID",
// "invalid JID \"<text>\": <cause>".
base::Result<wa::JID> ParseJID(std::string_view text);

// The key under which phone numbers compare: digits only (of the user part for a JID), and a
// Brazilian mobile number written with its ninth digit (13 digits, "55", fifth digit "9") loses
// that digit.
std::string ComparablePhone(std::string_view text);

}  // namespace vyn::whatsapp
