/*
 * Exercises the lifecycle of one Instance: Start and Stop may be repeated without opening a second
 * database, and a failed Start names the step that failed and leaves the instance stopped. Events
 * pass to the manager's sender wrapped together with the instance name. The WhatsApp service that
 * comes with the instance keeps its stored chats on disk across a stop and a new Instance on the
 * same folder. Each test uses its own temporary directory, so the files checked come only from the
 * instance under test.
 */
#include "instance/instance.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testutil/tempdir.hpp"
#include "whatsapp/session.hpp"

namespace vyn::instance {
namespace {

TEST(Instance, StartStopAreIdempotent) {
  testutil::TempDir tmp;
  // A name of only spaces falls back to "default"; both callbacks are null here.
  auto in = Instance::New("  ", tmp.Join("inst"), nullptr, nullptr);
  EXPECT_EQ(in->Name(), "default");
  EXPECT_TRUE(in->Stop());  // stopping a stopped instance
  ASSERT_TRUE(in->Start(base::Context::Background()));
  auto* db = in->DB();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(in->Start(base::Context::Background()));
  EXPECT_EQ(in->DB(), db);  // no second database
  EXPECT_TRUE(base::Exists(tmp.Join("inst/.lock")));
  EXPECT_TRUE(base::Exists(tmp.Join("inst/contacts.db")));
  ASSERT_TRUE(in->Stop());
  EXPECT_FALSE(in->Started());
  // Stop releases the database, so DB() is null until the next Start.
  EXPECT_EQ(in->DB(), nullptr);
  ASSERT_TRUE(in->Start(base::Context::Background()));
  EXPECT_TRUE(in->Started());
}

TEST(Instance, StartFailuresNameTheirStep) {
  testutil::TempDir tmp;
  ASSERT_TRUE(base::WriteFile(tmp.Join("file"), "x"));
  // The profile path runs through a regular file, so creating the folder fails and the error
  // carries the "create profile dir" prefix.
  auto in = Instance::New("x", tmp.Join("file/inst"), nullptr, nullptr);
  auto st = in->Start(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("create profile dir: ")) << st.error().Message();
  EXPECT_FALSE(in->Started());

  // A directory where contacts.db should be makes the open fail; the message nests both step
  // prefixes.
  ASSERT_TRUE(base::MkdirAll(tmp.Join("d/contacts.db")));
  auto in2 = Instance::New("y", tmp.Join("d"), nullptr, nullptr);
  auto st2 = in2->Start(base::Context::Background());
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Message().starts_with("open instance database: open database: ")) << st2.error().Message();
  EXPECT_FALSE(in2->Started());
}

TEST(Instance, EventsAreWrappedInAnEnvelope) {
  testutil::TempDir tmp;
  std::vector<base::Json> sent;
  auto in = Instance::New("sales", tmp.Path(), [&](const std::string& e, const base::Json& p) {
    EXPECT_EQ(e, "wa:message");
    sent.push_back(p);
  }, nullptr);
  in->Emit("wa:message", base::Json{{"id", "m1"}});
  ASSERT_EQ(sent.size(), 1u);
  // The envelope holds the instance name and the payload unchanged.
  EXPECT_EQ(sent[0].dump(), R"({"instance":"sales","payload":{"id":"m1"}})");
  // Without a manager sender events are dropped.
  Instance::New("x", tmp.Path(), nullptr, nullptr)->Emit("wa:message", base::Json::object());
}

TEST(Instance, WhatsAppServiceFollowsTheInstance) {
  testutil::TempDir tmp;
  std::vector<std::string> events;
  auto in = Instance::New("sales", tmp.Path(), [&](const std::string& e, const base::Json& p) {
    events.push_back(e + " " + p.dump());
  }, nullptr);
  // The media-cache folder exists right after New, before any Start.
  EXPECT_TRUE(base::Exists(tmp.Join("media-cache")));
  ASSERT_TRUE(in->Start(base::Context::Background()));
  EXPECT_EQ(in->WAStatus(), "disconnected");
  // Without a network the connection fails at once, before any event.
  auto st = in->WA()->Session().Connect();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("create client: ")) << st.error().Message();
  // Logout succeeds even though the session never connected.
  EXPECT_TRUE(in->LogoutWhatsApp());
  ASSERT_TRUE(in->Stop());

  // Chats written after a restart are on disk for the next process.
  ASSERT_TRUE(in->Start(base::Context::Background()));
  whatsapp::Chat chat;
  chat.JID = "5511988887777@s.whatsapp.net";
  chat.Timestamp = 1700000000;
  in->WA()->StoredChats().UpsertChat(chat);
  ASSERT_TRUE(in->Stop());
  in.reset();
  // This Instance is never started, yet it reads the chat written before the stop.
  auto again = Instance::New("sales", tmp.Path(), nullptr, nullptr);
  EXPECT_TRUE(again->WA()->StoredChats().GetChat(chat.JID).has_value());
}

}  // namespace
}  // namespace vyn::instance
