// A contact's photo, voice note, video and document through the real program: downloaded,
// verified and cached, shown to the page at "/media/" (a Range request included), and still there
// after a restart. The page is never handed a local file path.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "desktop.hpp"
#include "testutil/tempdir.hpp"
#include "simnet/server.hpp"

namespace vyn {
namespace {

using base::Json;

constexpr const char* kAccount = "5511944440000";
constexpr const char* kContact = "5511944440001";

// A contact's file of each kind, with the header its type's sniffing looks for.
struct Kind {
  std::string type, mime, header, caption, served;  // served: the Content-Type "/media/" answers with
};
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"image", "image/jpeg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20),
       "vitrine nova", "image/jpeg"},
      {"audio", "audio/ogg", std::string("OggS\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00", 14), "", "audio/ogg"},
      {"video", "video/mp4", std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "mp42isom", 24), "provador",
       "video/mp4"},
      // Kept and served as a download only, whatever its type.
      {"document", "application/pdf", "%PDF-1.7\n", "segue o pedido", "application/octet-stream"},
  };
  return kinds;
}
std::string FileOf(const Kind& k) {
  std::string bytes = k.header;
  for (int i = 0; i < 6000; ++i) bytes.push_back(char(i * 7 % 251));
  return bytes;
}

// The listed message of a kind as the page gets it.
Json Listed(apptest::Desktop& d, const std::string& type) {
  auto r = d.Call("whatsapp.Service.GetMessages", Json::array({std::string(kContact) + "@s.whatsapp.net", 50, 0}));
  if (!r.is_object() || !r["result"].is_object() || !r["result"]["messages"].is_array()) return nullptr;
  for (const auto& m : r["result"]["messages"])
    if (m.value("type", "") == type) return m;
  return nullptr;
}

TEST(IncomingMedia, EachKindIsServedByTheMediaRouteAndSurvivesARestart) {
  testutil::TempDir tmp;
  auto server = simnet::Server::Start({.port = 0, .dataDir = tmp.Join("network")});
  ASSERT_TRUE(server) << server.error().Message();
  const std::string net = (*server)->NetworkURL();
  std::string exe = apptest::CopyDesktop(tmp);
  // A phone's first send creates its account (the send itself has nobody to go to).
  (void)apptest::PhoneCall(net, "phone.send", Json{{"from", kContact}, {"to", "5511944449999"}, {"text", "oi"}});

  auto d = apptest::StartConnecting(exe, net, net, kAccount, true);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->WaitFor("wa:connected")) << d->Process().Stderr();
  std::map<std::string, std::string> urls;
  for (const auto& k : Kinds()) {
    SCOPED_TRACE(k.type);
    const std::string file = FileOf(k);
    auto sent = apptest::PhoneCall(net, "phone.send",
                                   Json{{"from", kContact}, {"to", kAccount}, {"file", base::Base64Encode(file)},
                                        {"mime", k.mime}, {"caption", k.caption}, {"file_name", k.type + ".bin"}});
    ASSERT_TRUE(sent) << sent.error().Message();
    ASSERT_TRUE(d->WaitFor("wa:message", [&](const Json& m) {
      return m.value("type", "") == k.type && m.value("media_url", "").starts_with("/media/");
    })) << d->Process().Stderr();
    const std::string url = d->Last()["media_url"];
    urls[k.type] = url;

    auto whole = d->Get(url);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, file);
    EXPECT_EQ(whole->headers["content-type"], k.served);
    if (k.type == "document") EXPECT_EQ(whole->headers["content-disposition"], "attachment");
    auto part = d->Get(url, {{"Range", "bytes=-100"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, file.substr(file.size() - 100));
  }

  // After a restart each listed message still points at the route, and the route still serves it.
  d.reset();
  d = apptest::StartConnecting(exe, net, net, kAccount, false);
  ASSERT_TRUE(d);
  for (const auto& k : Kinds()) {
    SCOPED_TRACE(k.type);
    Json m = Listed(*d, k.type);
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m.value("media_url", ""), urls[k.type]);
    if (!k.caption.empty()) EXPECT_EQ(m.value("caption", ""), k.caption);
    auto again = d->Get(urls[k.type]);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, FileOf(k));
  }
}

}  // namespace
}  // namespace vyn
