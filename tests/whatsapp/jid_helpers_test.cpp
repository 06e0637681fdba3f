/*
 * Checks the helpers that turn phone text into WhatsApp JIDs and back, parse JIDs with wrapped
 * error messages, and reduce a number to a comparison key in which a Brazilian mobile number
 * matches the same number without its ninth digit.
 */
#include "whatsapp/jid_helpers.hpp"

#include <gtest/gtest.h>

namespace vyn::whatsapp {
namespace {

TEST(JIDHelpers, PhoneToJIDAndBack) {
  struct {
    const char* in;
    const char* jid;
  } cases[] = {
      {"+55 11 91234-5678", "5511912345678@s.whatsapp.net"},
      {"5511912345678", "5511912345678@s.whatsapp.net"},
      {"++55", "+55@s.whatsapp.net"},  // only one "+" is dropped
      {"123@lid", "123@lid"},
      {"", "@s.whatsapp.net"},
  };
  // Spaces, brackets and hyphens go and one leading plus is dropped; text that already has an "@"
  // passes through unchanged.
  for (const auto& c : cases) EXPECT_EQ(PhoneToJID(c.in), c.jid) << c.in;
  // Everything before the first "@" is returned, so a ":3" device suffix stays in.
  EXPECT_EQ(JIDToPhone("5511912345678:3@s.whatsapp.net"), "5511912345678:3");
  EXPECT_EQ(JIDToPhone("a@b@c"), "a");
  // Text without an "@" comes back whole.
  EXPECT_EQ(JIDToPhone("5511"), "5511");
}

TEST(JIDHelpers, ParseJID) {
  struct {
    const char* in;
    const char* want;  // String() of the result, or the error text
    bool ok;
  } cases[] = {
      {"5511912345678@s.whatsapp.net", "5511912345678@s.whatsapp.net", true},
      {"+55 11 91234-5678", "5511912345678@s.whatsapp.net", true},
      {"5511912345678:7@s.whatsapp.net", "5511912345678:7@s.whatsapp.net", true},
      {"120363@g.us", "120363@g.us", true},
      {"", "empty JID", false},
      {"a@b@c", "invalid JID \"a@b@c\": unexpected number of @ in JID a@b@c", false},
      {"55:x", "invalid JID \"55:x\": failed to parse device number in JID 55:x@s.whatsapp.net", false},
  };
  for (const auto& c : cases) {
    auto r = ParseJID(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    // On success the case text is compared with the JID's String(); on failure it is compared with
    // the error message.
    EXPECT_EQ(c.ok ? r->String() : r.error().Message(), c.want) << c.in;
  }
}

TEST(JIDHelpers, ComparablePhone) {
  struct {
    const char* in;
    const char* key;
  } cases[] = {
      {"+55 (11) 91234-5678", "551112345678"},
      {"5511912345678@s.whatsapp.net", "551112345678"},
      {"551112345678", "551112345678"},
      {"5511812345678", "5511812345678"},  // fifth digit not 9: kept whole
      {"55119123456789", "55119123456789"},  // 14 digits: kept
      {"4411912345678", "4411912345678"},  // not Brazil
      {"5511912345678:4@s.whatsapp.net", "55119123456784"},  // a device number is not stripped
      {"abc", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ComparablePhone(c.in), c.key) << c.in;
}

}  // namespace
}  // namespace vyn::whatsapp
