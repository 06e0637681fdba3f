/*
 * Checks that JID text parses into user, agent, device and server, including a bare server, and
 * that formatting gives the same text back; malformed forms must be refused.
 */
#include "wa/jid.hpp"

#include <gtest/gtest.h>

namespace vyn::wa {
namespace {

TEST(JID, ParseAndFormat) {
  struct Case {
    std::string text, user;
    int agent, device;
    std::string server, back;
  } cases[] = {
      {"5511999990000@s.whatsapp.net", "5511999990000", 0, 0, "s.whatsapp.net", "5511999990000@s.whatsapp.net"},
      {"5511999990000:12@s.whatsapp.net", "5511999990000", 0, 12, "s.whatsapp.net", "5511999990000:12@s.whatsapp.net"},
      {"5511999990000.1:2@s.whatsapp.net", "5511999990000", 1, 2, "s.whatsapp.net", "5511999990000.1:2@s.whatsapp.net"},
      {"120363000000000001@g.us", "120363000000000001", 0, 0, "g.us", "120363000000000001@g.us"},
      {"123456789012345@lid", "123456789012345", 0, 0, "lid", "123456789012345@lid"},
      {"status@broadcast", "status", 0, 0, "broadcast", "status@broadcast"},
      {"s.whatsapp.net", "", 0, 0, "s.whatsapp.net", "s.whatsapp.net"},
  };
  for (const auto& c : cases) {
    auto j = ParseJIDText(c.text);
    ASSERT_TRUE(j) << c.text << ": " << j.error().Message();
    EXPECT_EQ(j->User, c.user);
    EXPECT_EQ(j->Agent, c.agent);
    EXPECT_EQ(j->Device, c.device);
    EXPECT_EQ(j->Server, c.server);
    EXPECT_EQ(j->String(), c.back);
  }
  auto dev = *ParseJIDText("55:3@s.whatsapp.net");
  // ToNonAD keeps the user and server but drops the device part, here 3.
  EXPECT_EQ(dev.ToNonAD().String(), "55@s.whatsapp.net");
  // Refused forms: two @ signs, an empty user, an empty server, a non-numeric device, a device as
  // large as 99999 and a non-numeric agent.
  for (const char* bad : {"a@b@c", "@s.whatsapp.net", "55@", "55:x@s.whatsapp.net", "55:99999@s.whatsapp.net",
                          "55.x@s.whatsapp.net"}) {
    EXPECT_FALSE(ParseJIDText(bad)) << bad;
  }
}

}  // namespace
}  // namespace vyn::wa
