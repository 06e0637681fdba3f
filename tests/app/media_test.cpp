// A contact's photo through the real program: downloaded, verified and cached, shown to the page
// at "/media/" (a Range request included), and still there after a restart. The page is never
// handed a local file path.
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "desktop.hpp"
#include "testutil/tempdir.hpp"
#include "wa/sim/server.hpp"

namespace vyn {
namespace {

using base::Json;

constexpr const char* kAccount = "5511944440000";
constexpr const char* kContact = "5511944440001";

std::string Photo() {
  std::string jpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00";
  for (int i = 0; i < 6000; ++i) jpeg.push_back(char(i * 7 % 251));
  return jpeg + "\xFF\xD9";
}

// The photo's message as the page lists it.
Json PhotoMessage(apptest::Desktop& d) {
  auto r = d.Call("whatsapp.Service.GetMessages", Json::array({std::string(kContact) + "@s.whatsapp.net", 50, 0}));
  if (!r.is_object() || !r["result"].is_object() || !r["result"]["messages"].is_array()) return nullptr;
  for (const auto& m : r["result"]["messages"])
    if (m.value("type", "") == "image") return m;
  return nullptr;
}

TEST(IncomingMedia, APhotoIsServedByTheMediaRouteAndSurvivesARestart) {
  testutil::TempDir tmp;
  auto server = wa::sim::Server::Start({.port = 0, .dataDir = tmp.Join("network")});
  ASSERT_TRUE(server) << server.error().Message();
  const std::string net = (*server)->NetworkURL();
  std::string exe = apptest::CopyDesktop(tmp);
  // A phone's first send creates its account (the send itself has nobody to go to).
  (void)apptest::PhoneCall(net, "phone.send", Json{{"from", kContact}, {"to", "5511944449999"}, {"text", "oi"}});

  auto d = apptest::StartConnecting(exe, net, net, kAccount, true);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->WaitFor("wa:connected")) << d->Process().Stderr();
  const std::string photo = Photo();
  auto sent = apptest::PhoneCall(net, "phone.send",
                                 Json{{"from", kContact}, {"to", kAccount}, {"file", base::Base64Encode(photo)},
                                      {"mime", "image/jpeg"}, {"caption", "vitrine nova"}});
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_TRUE(d->WaitFor("wa:message", [](const Json& m) { return m.value("media_url", "").starts_with("/media/"); }))
      << d->Process().Stderr();
  const std::string url = d->Last()["media_url"];

  auto whole = d->Get(url);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, photo);
  EXPECT_EQ(whole->headers["content-type"], "image/jpeg");
  auto part = d->Get(url, {{"Range", "bytes=-100"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, photo.substr(photo.size() - 100));

  // After a restart the listed message still points at the route, and the route still serves it.
  d.reset();
  d = apptest::StartConnecting(exe, net, net, kAccount, false);
  ASSERT_TRUE(d);
  Json m = PhotoMessage(*d);
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m.value("media_url", ""), url);
  EXPECT_EQ(m.value("caption", ""), "vitrine nova");
  auto again = d->Get(url);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, photo);
}

}  // namespace
}  // namespace vyn
