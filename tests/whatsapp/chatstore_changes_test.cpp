// Changes to stored messages: edits, reactions and revocations, refused ones, and media, stars and
// activities.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chatstore_fixture.hpp"

namespace vyn::whatsapp {
namespace {

using namespace testing;

// Each step changes the message or must leave it as it was; memory and a reopened file agree.
TEST_F(ChatStoreTest, EditsReactionsAndRevocationsPersist) {
  const std::string c = "c@s.whatsapp.net";
  Message base = In(c, "m", 10);
  base.Type = "image";
  base.Content = base.Caption = "foto";
  base.MediaURL = "/media/x";
  base.MediaMime = "image/jpeg";
  base.MediaSize = 42;
  ASSERT_TRUE(*store_->AddMessage(In(c, "other", 5)));
  ASSERT_TRUE(*store_->AddMessage(base));  // the chat's last message

  struct Want {
    std::string content, type;
    bool edited;
    std::vector<std::pair<std::string, std::string>> reactions;  // sender, emoji
    std::vector<std::string> history;
  };
  using Change = std::function<base::Result<std::optional<Message>>()>;
  auto edit = [&](std::string text, std::string id = "m") -> Change {
    return [=, this] { return store_->ApplyEdit(c, id, text, MessageEdit{.EditorJID = "p@s.whatsapp.net", .Timestamp = 20}); };
  };
  auto react = [&](std::string sender, std::string emoji, int64_t ts) -> Change {
    return [=, this] { return store_->ApplyReaction(c, "m", MessageReaction{emoji, sender, ts}); };
  };
  auto revoke = [&]() -> Change {
    return [=, this] {
      return store_->ApplyRevoke(c, "m", MessageActivity{.ChatJID = c, .MessageID = "m", .Activity = "revoked",
                                                          .ActorJID = "p@s.whatsapp.net", .Timestamp = 30,
                                                          .Source = "whatsapp"});
    };
  };
  struct Step {
    std::string what;
    Change change;
    bool changes;
    Want want;
  };
  const Want edited{"legenda nova", "image", true, {}, {"foto"}};
  std::vector<Step> steps = {
      {"edit", edit("legenda nova"), true, edited},
      {"edit to the same text", edit("legenda nova"), false, edited},
      {"edit of an unknown message", edit("x", "nope"), false, edited},
      {"reaction", react("a@s.whatsapp.net", "👍", 10), true, {"legenda nova", "image", true, {{"a@s.whatsapp.net", "👍"}}, {"foto"}}},
      {"second sender", react("b@s.whatsapp.net", "❤️", 11), true,
       {"legenda nova", "image", true, {{"a@s.whatsapp.net", "👍"}, {"b@s.whatsapp.net", "❤️"}}, {"foto"}}},
      {"replaced", react("a@s.whatsapp.net", "❤️", 12), true,
       {"legenda nova", "image", true, {{"a@s.whatsapp.net", "❤️"}, {"b@s.whatsapp.net", "❤️"}}, {"foto"}}},
      {"older than the kept one", react("a@s.whatsapp.net", "😂", 5), false,
       {"legenda nova", "image", true, {{"a@s.whatsapp.net", "❤️"}, {"b@s.whatsapp.net", "❤️"}}, {"foto"}}},
      {"removed", react("b@s.whatsapp.net", "", 13), true, {"legenda nova", "image", true, {{"a@s.whatsapp.net", "❤️"}}, {"foto"}}},
      {"removing none", react("z@s.whatsapp.net", "", 14), false,
       {"legenda nova", "image", true, {{"a@s.whatsapp.net", "❤️"}}, {"foto"}}},
      {"second edit", edit("terceira"), true, {"terceira", "image", true, {{"a@s.whatsapp.net", "❤️"}}, {"foto", "legenda nova"}}},
      {"revoke", revoke(), true, {"Mensagem apagada", "revoked", false, {}, {}}},
      {"revoke again", revoke(), false, {"Mensagem apagada", "revoked", false, {}, {}}},
      {"edit after revoke", edit("volta"), false, {"Mensagem apagada", "revoked", false, {}, {}}},
      {"reaction after revoke", react("a@s.whatsapp.net", "👍", 40), false, {"Mensagem apagada", "revoked", false, {}, {}}},
  };
  auto check = [&](const Want& w, const std::string& when) {
    auto m = store_->GetMessage(c, "m");
    ASSERT_TRUE(m) << when;
    EXPECT_EQ(m->Content, w.content) << when;
    EXPECT_EQ(m->Type, w.type) << when;
    EXPECT_EQ(m->IsEdited, w.edited) << when;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : m->Reactions) got.emplace_back(r.Sender, r.Emoji);
    EXPECT_EQ(got, w.reactions) << when;
    std::vector<std::string> history;
    for (const auto& e : store_->GetMessageEdits(c, "m")) history.push_back(e.PreviousContent);
    EXPECT_EQ(history, w.history) << when;
    auto last = store_->GetChat(c)->LastMessage;
    ASSERT_TRUE(last) << when;
    EXPECT_EQ(last->Content, w.content) << when;  // edits and revocations show in the chat list
    if (w.type == "revoked") {
      EXPECT_EQ(m->MediaURL, "") << when;
      EXPECT_EQ(m->MediaMime, "") << when;
      EXPECT_EQ(m->MediaSize, 0) << when;
      EXPECT_EQ(m->Caption, "") << when;
    } else {
      EXPECT_EQ(m->MediaURL, "/media/x") << when;
    }
    EXPECT_EQ(m->Sender, "p@s.whatsapp.net") << when;
    EXPECT_EQ(m->Timestamp, 10) << when;
  };
  for (const auto& st : steps) {
    auto r = st.change();
    ASSERT_TRUE(r) << st.what << ": " << r.error().Message();
    EXPECT_EQ(r->has_value(), st.changes) << st.what;
    if (*r) EXPECT_EQ(**r, *store_->GetMessage(c, "m")) << st.what;
    check(st.want, st.what);
    Open();
    check(st.want, st.what + ", after a restart");
  }
  auto acts = store_->GetMessageActivities(c, "m");
  ASSERT_FALSE(acts.empty());
  EXPECT_EQ(acts.back(), (MessageActivity{c, "m", "revoked", "p@s.whatsapp.net", 30, "whatsapp"}));
  EXPECT_EQ(store_->GetMessage(c, "other")->Content, "oi");
}

TEST_F(ChatStoreTest, RefusedMessageChangesLeaveMemoryAsTheFileIs) {
  const std::string c = "c@s.whatsapp.net";
  ASSERT_TRUE(*store_->AddMessage(In(c, "m", 10)));
  ASSERT_TRUE(db_->Raw().Exec("CREATE TRIGGER full BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  EXPECT_FALSE(store_->ApplyEdit(c, "m", "novo", MessageEdit{}));
  EXPECT_FALSE(store_->ApplyReaction(c, "m", MessageReaction{"👍", "a@s.whatsapp.net", 1}));
  EXPECT_FALSE(store_->ApplyRevoke(c, "m", MessageActivity{.ChatJID = c, .MessageID = "m", .Activity = "revoked"}));
  auto m = store_->GetMessage(c, "m");
  EXPECT_EQ(m->Content, "oi");
  EXPECT_FALSE(m->IsEdited);
  EXPECT_TRUE(m->Reactions.empty());
  EXPECT_TRUE(store_->GetMessageEdits(c, "m").empty());  // the history row went with the transaction
  EXPECT_TRUE(store_->GetMessageActivities(c, "m").empty());
}

TEST_F(ChatStoreTest, MediaStarAndActivities) {
  const std::string c = "c@s.whatsapp.net";
  Message img = In(c, "img", 1);
  img.Type = "image";
  img.MediaMime = "image/jpeg";
  ASSERT_TRUE(*store_->AddMessage(img));
  auto upd = store_->UpdateMessageMedia(c, "img", {.MediaURL = "/media/abc", .MediaSize = 42, .PTT = true});
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->MediaURL, "/media/abc");
  EXPECT_EQ(upd->MediaMime, "image/jpeg");
  EXPECT_EQ(upd->MediaSize, 42);
  EXPECT_TRUE(upd->PTT);
  EXPECT_EQ(store_->GetChat(c)->LastMessage, upd);
  EXPECT_FALSE(store_->UpdateMessageMedia(c, "nope", {.MediaURL = "x"}));
  EXPECT_TRUE(store_->StarMessage(c, "img", true));
  EXPECT_TRUE(store_->GetMessage(c, "img")->IsStarred);

  ASSERT_TRUE(store_->RecordMessageActivity({c, "img", "received", "p@s.whatsapp.net", 0, "whatsapp"}));
  auto acts = store_->GetMessageActivities(c, "img");
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_GT(acts[0].Timestamp, 1700000000);  // zero became now
  Open();
  auto m = store_->GetMessage(c, "img");
  EXPECT_EQ(m->MediaURL, "/media/abc");
  EXPECT_EQ(m->MediaSize, 42);
  EXPECT_TRUE(m->IsStarred);
}

}  // namespace
}  // namespace vyn::whatsapp
