/*
 * Tests SearchMessages, the full-text search across every instance a Manager holds. SetUp creates
 * vendas and suporte next to default and stores a few messages with their chats in each instance's
 * chat database. It then polls until no instance reports a pending index build. The tests check
 * the merged newest-first order, snippet markers, accent- and case-insensitive matching with a
 * prefix last word, and cursor paging across accounts. They also check that query syntax in user
 * text is tolerated and how stopped and deleted instances are reported. The JSON test pins the
 * wire keys of pages and filters.
 */
#include "instance/search.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "testutil/tempdir.hpp"
#include "whatsapp/types.hpp"

namespace vyn::instance {
namespace {

using std::chrono::steady_clock;

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = tmp_.Path();
    m_ = std::make_unique<Manager>(
        base,
        [this](const std::string& e, const base::Json& p) {
          std::lock_guard lk(mu_);
          events_.emplace_back(e, p);
        },
        "", [base](const std::string& n) { return database::DataDirUnder(base, n); });
    m_->Startup(base::Context::Background());
    ASSERT_TRUE(m_->Create("vendas"));
    ASSERT_TRUE(m_->Create("suporte"));
    // v1 and d1 share timestamp 100, so the order between accounts at equal times is exercised;
    // only v1 has a sender name.
    Store("vendas", "Cliente A", {.ID = "v1", .ChatJID = "111@s.whatsapp.net", .SenderName = "José",
                                  .Content = "Endereço: rua das Flores, 10", .Timestamp = 100});
    Store("vendas", "Cliente A", {.ID = "v2", .ChatJID = "111@s.whatsapp.net", .Content = "obrigado", .Timestamp = 150});
    Store("suporte", "", {.ID = "s1", .ChatJID = "222@s.whatsapp.net", .Content = "a RUA Augusta", .Timestamp = 200,
                          .FromMe = true});
    Store("default", "", {.ID = "d1", .ChatJID = "333@s.whatsapp.net", .Content = "ruas", .Timestamp = 100});
    WaitIndexed();
  }
  void TearDown() override { m_->Shutdown(); }

  void Store(const std::string& instance, const std::string& chatName, whatsapp::Message msg) {
    // Sender is set to the chat and the type to text, so callers give only what differs.
    msg.Sender = msg.ChatJID;
    msg.Type = "text";
    whatsapp::ApplyDerivedStatus(msg);
    // Saving goes straight into the instance's chat database; the index catches up on its own, and
    // WaitIndexed waits for that.
    auto db = m_->Lookup(instance)->WA()->ChatDatabase();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->SaveChat({.JID = msg.ChatJID, .Name = chatName, .Timestamp = msg.Timestamp}));
    ASSERT_TRUE(db->SaveMessage(msg));
  }

  // Each instance builds its index behind its start; the search says which are not done.
  void WaitIndexed() {
    // Polls with any query until Indexing is empty and fails after a minute.
    const auto deadline = steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto page = SearchMessages(*m_, "x", {}, 10, "");
      ASSERT_TRUE(page) << page.error().Message();
      if (page->Indexing.empty()) return;
      ASSERT_LT(steady_clock::now(), deadline) << "index build did not end";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<std::string> Ids(const SearchPage& p) {
    std::vector<std::string> out;
    for (const auto& r : p.Results) out.push_back(r.Instance + "/" + r.MessageID);
    return out;
  }

  testutil::TempDir tmp_;
  std::mutex mu_;
  std::vector<std::pair<std::string, base::Json>> events_;
  std::unique_ptr<Manager> m_;
};

TEST_F(SearchTest, FindsAWordInEveryAccountNewestFirst) {
  auto page = SearchMessages(*m_, "rua", {}, 50, "");
  ASSERT_TRUE(page) << page.error().Message();
  // "RUA" matches regardless of case, and "ruas" matches because the last word is a prefix. At the
  // equal time 100, default/d1 comes before vendas/v1.
  EXPECT_EQ(Ids(*page), (std::vector<std::string>{"suporte/s1", "default/d1", "vendas/v1"}));
  EXPECT_TRUE(page->NextCursor.empty());
  EXPECT_TRUE(page->Stopped.empty());
  EXPECT_TRUE(page->Errors.empty());
  const auto& v1 = page->Results[2];
  EXPECT_EQ(v1.ChatName, "Cliente A");
  EXPECT_EQ(v1.ChatJID, "111@s.whatsapp.net");
  EXPECT_EQ(v1.SenderName, "José");
  EXPECT_EQ(v1.Timestamp, 100);
  // The snippet keeps the original text and marks the hit with byte 0x02 before it and 0x03 after
  // it.
  EXPECT_EQ(v1.Snippet, "Endereço: \x02rua\x03 das Flores, 10");
  EXPECT_TRUE(page->Results[0].FromMe);
  // Accents and case either way, words in any column (the sender's name), the last one a prefix.
  EXPECT_EQ(Ids(*SearchMessages(*m_, "ENDERECO jose", {}, 50, "")), std::vector<std::string>{"vendas/v1"});
  // A trailing space ends the last word, so it is no longer a prefix and "ruas" in d1 drops out.
  EXPECT_EQ(Ids(*SearchMessages(*m_, "rua ", {}, 50, "")), (std::vector<std::string>{"suporte/s1", "vendas/v1"}));
  EXPECT_EQ(Ids(*SearchMessages(*m_, "rua", {.Instance = "vendas"}, 50, "")), std::vector<std::string>{"vendas/v1"});
  // An unknown instance filter is an error, not an empty page.
  EXPECT_EQ(SearchMessages(*m_, "rua", {.Instance = "nope"}, 50, "").error().Message(), "unknown instance");
}

// The pages of a merged result hold every hit once, across equal times in several accounts.
TEST_F(SearchTest, PagesAcrossAccountsWithTheCursor) {
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  do {
    // One hit per page; each cursor resumes after the last hit, even when two accounts share a
    // timestamp.
    auto page = SearchMessages(*m_, "ru", {}, 1, cursor);
    ASSERT_TRUE(page) << page.error().Message();
    ASSERT_LE(page->Results.size(), 1u);
    for (const auto& id : Ids(*page)) seen.push_back(id);
    cursor = page->NextCursor;
    ASSERT_LT(++pages, 10);
  } while (!cursor.empty());
  EXPECT_EQ(seen, (std::vector<std::string>{"suporte/s1", "default/d1", "vendas/v1"}));
  // A cursor has three colon-separated parts: the first two numeric and the last a non-empty
  // instance name. Anything else is rejected.
  for (const std::string bad : {"x", "1:2", "a:1:vendas", "1:b:vendas", "1:2:"})
    EXPECT_EQ(SearchMessages(*m_, "rua", {}, 1, bad).error().Message(), "invalid cursor") << bad;
}

TEST_F(SearchTest, HostileTextGivesResultsOrNothingNeverAnError) {
  // Query syntax typed by a user must never surface as an error, whether as a failed call or in
  // Errors.
  for (const std::string q : {"\"", "*", "NEAR(", "-", "", "rua*)", "rua OR flores", "\"rua", "content:rua", "^rua"}) {
    auto page = SearchMessages(*m_, q, {}, 50, "");
    ASSERT_TRUE(page) << q << ": " << page.error().Message();
    EXPECT_TRUE(page->Errors.empty()) << q;
  }
  // A lone quote yields nothing, while a quote before rua still finds the same three hits as rua.
  EXPECT_TRUE(SearchMessages(*m_, "\"", {}, 50, "")->Results.empty());
  EXPECT_EQ(SearchMessages(*m_, "\"rua", {}, 50, "")->Results.size(), 3u);
}

// A stopped account is named, not searched; a deleted one is gone with its index.
TEST_F(SearchTest, StoppedAndDeletedAccounts) {
  // A stopped instance is skipped and listed in Stopped rather than in Errors.
  ASSERT_TRUE(m_->Stop("suporte"));
  auto page = SearchMessages(*m_, "rua", {}, 50, "");
  ASSERT_TRUE(page);
  EXPECT_EQ(Ids(*page), (std::vector<std::string>{"default/d1", "vendas/v1"}));
  EXPECT_EQ(page->Stopped, std::vector<std::string>{"suporte"});

  // Delete erases the instance's data and index, so vendas/v1 is no longer found.
  ASSERT_TRUE(m_->Delete("vendas", "vendas", false));
  page = SearchMessages(*m_, "rua", {}, 50, "");
  ASSERT_TRUE(page);
  EXPECT_EQ(Ids(*page), std::vector<std::string>{"default/d1"});

  // Started again, the stopped account answers from the index it kept.
  ASSERT_TRUE(m_->Start("suporte"));
  // The restarted instance may report pending indexing again, so the test waits before searching.
  WaitIndexed();
  EXPECT_EQ(Ids(*SearchMessages(*m_, "augusta", {}, 50, "")), std::vector<std::string>{"suporte/s1"});
}

TEST(SearchJson, PageKeys) {
  SearchPage p{.Results = {{.Instance = "vendas", .ChatJID = "1@s.whatsapp.net", .MessageID = "m", .Timestamp = 5,
                            .Type = "text", .Snippet = "\x02x\x03"}},
               .NextCursor = "5:1:vendas",
               .Stopped = {"suporte"},
               .Indexing = {{"default", 3}}};
  EXPECT_EQ(base::Json(p).dump(),
            R"({"results":[{"instance":"vendas","chat_jid":"1@s.whatsapp.net","chat_name":"","message_id":"m",)"
            R"("sender":"","from_me":false,"timestamp":5,"type":"text","snippet":"\u0002x\u0003"}],)"
            R"("next_cursor":"5:1:vendas","stopped":["suporte"],"indexing":[{"instance":"default","pending":3}],)"
            R"("errors":[]})");
  SearchFilters f;
  from_json(base::Json::parse(R"({"instance":"vendas","since":10})"), f);
  EXPECT_EQ(f.Instance, "vendas");
  EXPECT_EQ(f.Since, 10);
  // A since given as a string throws instead of being converted.
  EXPECT_THROW(from_json(base::Json::parse(R"({"since":"10"})"), f), base::Json::exception);
}

}  // namespace
}  // namespace vyn::instance
