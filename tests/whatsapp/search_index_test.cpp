#include "whatsapp/search_index.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "whatsapp/chatdb.hpp"
#include "whatsapp/chatstore.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::whatsapp {
namespace {

using base::sqlite::Row;

Message Msg(std::string id, std::string chat, int64_t ts, std::string content, std::string sender = "Ana") {
  Message m{.ID = std::move(id), .ChatJID = std::move(chat), .Sender = "5511@s.whatsapp.net",
            .SenderName = std::move(sender), .Content = std::move(content), .Type = "text", .Timestamp = ts};
  ApplyDerivedStatus(m);
  return m;
}

constexpr const char* kA = "111@s.whatsapp.net";
constexpr const char* kB = "222@s.whatsapp.net";

// (term, message id) of the content column, read from the index itself (not through its content
// table), and what the messages table says it should hold (lower-case ASCII words in these tests;
// revoked rows hold nothing).
using Terms = std::set<std::pair<std::string, std::string>>;

Terms Indexed(base::sqlite::Db& db) {
  EXPECT_TRUE(db.ExecScript("CREATE VIRTUAL TABLE IF NOT EXISTS temp.fts_terms USING fts5vocab(main, "
                            "'messages_fts', 'instance')"));
  Terms out;
  auto st = db.Query(
      "SELECT v.term, m.id FROM temp.fts_terms v JOIN messages m ON m.rowid = v.doc WHERE v.col = 'content'", {},
      [&](const Row& r) { out.insert({r.Text(0), r.Text(1)}); });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

Terms Stored(base::sqlite::Db& db) {
  Terms out;
  auto st = db.Query("SELECT id, content FROM messages WHERE type != 'revoked'", {}, [&](const Row& r) {
    std::istringstream words(r.Text(1));
    for (std::string w; words >> w;) out.insert({w, r.Text(0)});
  });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

void ExpectInStep(base::sqlite::Db& db, const std::string& step) {
  EXPECT_EQ(Indexed(db), Stored(db)) << "after " << step;
  // FTS5's own check of the index against its content (every column, positions included).
  auto ok = db.Exec("INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 1)");
  EXPECT_TRUE(ok) << "after " << step << ": " << ok.error().Message();
  // Rows queued inside a transaction are indexed before it commits: nothing is left queued.
  int64_t queued = -1;
  EXPECT_TRUE(db.QueryRow("SELECT COUNT(*) FROM search_pending", {}, [&](const Row& r) { queued = r.Int(0); }));
  EXPECT_EQ(queued, 0) << "after " << step;
}

std::vector<std::string> Find(base::sqlite::Db& db, std::string_view text, const SearchFilter& f = {}) {
  auto hits = SearchMessages(db, SearchMatchQuery(text), f, std::nullopt, 100);
  EXPECT_TRUE(hits) << text << ": " << hits.error().Message();
  std::vector<std::string> ids;
  if (hits)
    for (const auto& h : *hits) ids.push_back(h.ID);
  return ids;
}

void Build(base::sqlite::Db& db) {
  auto st = BuildSearchIndex(base::Context::Background(), db, 7, nullptr);
  ASSERT_TRUE(st) << st.error().Message();
}

class SearchIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    store_.reset();
    if (db_) (void)db_->Close();
    auto db = OpenChatDB(dir_.Path());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    Build(db_->Raw());
    store_ = NewChatStore(db_);
  }
  base::sqlite::Db& Raw() { return db_->Raw(); }

  testutil::TempDir dir_;
  std::shared_ptr<ChatDB> db_;
  std::unique_ptr<ChatStore> store_;
};

// Every way the store and the network change messages, one after the other, each followed by a
// comparison of the whole index with the whole table.
TEST_F(SearchIndexTest, IndexFollowsEveryOperation) {
  struct Op {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Op> ops = {
      {"insert",
       [&] {
         ASSERT_TRUE(store_->AddMessage(Msg("m1", kA, 100, "endereco rua flores")));
         ASSERT_TRUE(store_->AddMessage(Msg("m2", kB, 101, "pedido numero dez")));
       }},
      {"duplicate insert",
       [&] { EXPECT_FALSE(*store_->AddMessage(Msg("m1", kA, 100, "endereco rua flores"))); }},
      {"history sync batch",
       [&] {
         ASSERT_TRUE(store_->Ingest([&](ChatStore::Batch& b) {
           for (int i = 0; i < 40; ++i)
             b.AddMessage(Msg("h" + std::to_string(i), i % 2 ? kA : kB, 10 + i, "historico item" + std::to_string(i)));
         }));
       }},
      {"edit", [&] {
         auto m = *store_->GetMessage(kA, "m1");
         m.Content = "endereco avenida paulista";
         m.IsEdited = true;
         ASSERT_TRUE(db_->SaveMessage(m));
       }},
      {"status change without new text", [&] { store_->AdvanceMessageStatus(kB, "m2", "read"); }},
      {"media file name", [&] {
         ASSERT_TRUE(store_->AddMessage(Msg("d1", kB, 102, "contrato")));
         store_->UpdateMessageMedia(kB, "d1", {.MediaFileName = "contrato final.pdf"});
         EXPECT_EQ(Find(Raw(), "final"), std::vector<std::string>{"d1"});
       }},
      {"insert, edit and delete inside one transaction", [&] {
         // Rows stored in a transaction wait in its queue; edits and deletions meet them there.
         auto tx = db_->Begin();
         ASSERT_TRUE(tx);
         ASSERT_TRUE(db_->SaveMessage(Msg("t1", kB, 104, "primeiro rascunho")));
         ASSERT_TRUE(db_->SaveMessage(Msg("t2", kB, 105, "segundo rascunho")));
         ASSERT_TRUE(db_->SaveMessage(Msg("t1", kB, 104, "texto corrigido")));
         ASSERT_TRUE(tx->Exec("DELETE FROM messages WHERE id = 't2'"));
         // A row indexed before the transaction, edited inside it.
         ASSERT_TRUE(tx->Exec("UPDATE messages SET content = 'contrato assinado' WHERE id = 'd1'"));
         ASSERT_TRUE(tx->Commit());
         EXPECT_EQ(Find(Raw(), "corrigido"), std::vector<std::string>{"t1"});
         EXPECT_TRUE(Find(Raw(), "rascunho").empty());
         EXPECT_EQ(Find(Raw(), "assinado"), std::vector<std::string>{"d1"});
       }},
      {"transaction rolled back", [&] {
         {
           auto tx = db_->Begin();
           ASSERT_TRUE(tx);
           ASSERT_TRUE(db_->SaveMessage(Msg("r1", kB, 106, "desfeito")));
           ASSERT_TRUE(tx->Exec("UPDATE messages SET content = 'outro' WHERE id = 't1'"));
         }
         EXPECT_TRUE(Find(Raw(), "desfeito").empty());
         EXPECT_EQ(Find(Raw(), "corrigido"), std::vector<std::string>{"t1"});
       }},
      {"revoke", [&] {
         // What a revocation leaves: the row's kind changes (its text may or may not).
         ASSERT_TRUE(Raw().Exec("UPDATE messages SET type = 'revoked' WHERE id = 'm2'"));
         EXPECT_TRUE(Find(Raw(), "pedido").empty());
       }},
      {"insert outside a transaction, then inside one", [&] {
         // The first is indexed by its trigger; the transaction's commit indexes only what came after.
         ASSERT_TRUE(db_->SaveMessage(Msg("o1", kB, 107, "avulsa")));
         ASSERT_TRUE(store_->Ingest([&](ChatStore::Batch& b) { b.AddMessage(Msg("o2", kB, 108, "lote")); }));
         EXPECT_EQ(Find(Raw(), "avulsa"), std::vector<std::string>{"o1"});
         EXPECT_EQ(Find(Raw(), "lote"), std::vector<std::string>{"o2"});
       }},
      {"newest row deleted and its place taken inside a transaction", [&] {
         ASSERT_TRUE(Raw().Exec("DELETE FROM messages WHERE id = 'o2'"));
         ASSERT_TRUE(store_->Ingest([&](ChatStore::Batch& b) { b.AddMessage(Msg("o3", kB, 109, "substituta")); }));
         EXPECT_TRUE(Find(Raw(), "lote").empty());
         EXPECT_EQ(Find(Raw(), "substituta"), std::vector<std::string>{"o3"});
       }},
      {"delete chat", [&] { ASSERT_TRUE(store_->DeleteChat(kA)); }},
      {"insert after delete", [&] { ASSERT_TRUE(store_->AddMessage(Msg("m3", kA, 103, "rua nova"))); }},
      {"reopen", [&] { Open(); }},
  };
  for (const auto& op : ops) {
    op.run();
    ExpectInStep(Raw(), op.name);
  }
  EXPECT_EQ(Find(Raw(), "rua"), std::vector<std::string>{"m3"});
  EXPECT_TRUE(Find(Raw(), "paulista").empty());
  EXPECT_EQ(Find(Raw(), "historico").size(), 20u);
}

// A file without the index (or with an older one) is indexed behind the program's back while the
// store keeps writing: rows below the build's cursor are kept by the triggers, the rest by the
// build, none twice.
TEST_F(SearchIndexTest, BuildCatchesUpWithWritesMadeMeanwhile) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(store_->AddMessage(Msg("a" + std::to_string(i), kA, i, "alfa" + std::to_string(i))));
  // An index of another version is replaced at the next open by an empty one, left to the build.
  ASSERT_TRUE(Raw().Exec("UPDATE search_index_state SET version = version - 1"));
  store_.reset();
  (void)db_->Close();
  auto db = OpenChatDB(dir_.Path());
  ASSERT_TRUE(db);
  db_ = std::move(*db);
  store_ = NewChatStore(db_);
  auto state = GetSearchIndexState(Raw());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->ready);
  EXPECT_EQ(state->pending, 30);
  EXPECT_TRUE(Find(Raw(), "alfa3").empty());

  auto step = BuildSearchIndexStep(Raw(), 10);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, 10);
  // Below the cursor (indexed), above it (not yet), and new rows.
  auto low = *store_->GetMessage(kA, "a2");
  low.Content = "beta";
  ASSERT_TRUE(db_->SaveMessage(low));
  auto high = *store_->GetMessage(kA, "a25");
  high.Content = "gama";
  ASSERT_TRUE(db_->SaveMessage(high));
  ASSERT_TRUE(Raw().Exec("DELETE FROM messages WHERE id IN ('a3', 'a27')"));
  ASSERT_TRUE(store_->AddMessage(Msg("n1", kB, 50, "delta")));
  EXPECT_EQ(Find(Raw(), "beta"), std::vector<std::string>{"a2"});
  EXPECT_TRUE(Find(Raw(), "gama").empty());

  std::vector<std::tuple<int64_t, int64_t, bool>> progress;
  ASSERT_TRUE(BuildSearchIndex(base::Context::Background(), Raw(), 4,
                               [&](int64_t done, int64_t total, bool ready) { progress.emplace_back(done, total, ready); }));
  ExpectInStep(Raw(), "build");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_tuple(int64_t{20}, int64_t{20}, true));
  EXPECT_EQ(Find(Raw(), "gama"), std::vector<std::string>{"a25"});
  EXPECT_EQ(Find(Raw(), "delta"), std::vector<std::string>{"n1"});
  EXPECT_TRUE(GetSearchIndexState(Raw())->ready);
  // Built: nothing more to do, no progress.
  progress.clear();
  ASSERT_TRUE(BuildSearchIndex(base::Context::Background(), Raw(), 4,
                               [&](int64_t done, int64_t total, bool ready) { progress.emplace_back(done, total, ready); }));
  EXPECT_TRUE(progress.empty());
}

TEST_F(SearchIndexTest, AccentsAndCaseAreIgnoredBothWays) {
  ASSERT_TRUE(store_->AddMessage(Msg("p1", kA, 1, "Ação rápida no CORAÇÃO", "José")));
  ASSERT_TRUE(store_->AddMessage(Msg("p2", kA, 2, "acao simples", "Maria")));
  struct Case {
    std::string query;
    std::vector<std::string> want;  // newest first
  };
  const std::vector<Case> cases = {
      {"acao", {"p2", "p1"}},       {"AÇÃO", {"p2", "p1"}}, {"JOSE", {"p1"}},  {"jose acao", {"p1"}},
      {"rapi", {"p1"}},             {"rapi ", {}},          {"coracao", {"p1"}}, {"maria simples", {"p2"}},
      {"acao rapida", {"p1"}},      {"cora", {"p1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(Raw(), c.query), c.want) << c.query;
}

TEST_F(SearchIndexTest, FiltersAndPagesNewestFirst) {
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(store_->AddMessage(Msg("x" + std::to_string(i), i % 3 ? kA : kB, 100 + i / 2, "boleto")));
  std::vector<std::string> all;
  std::optional<SearchCursor> after;
  for (;;) {
    auto page = SearchMessages(Raw(), SearchMatchQuery("boleto"), {}, after, 4);
    ASSERT_TRUE(page);
    for (const auto& h : *page) all.push_back(h.ID);
    if (page->size() < 4) break;
    after = SearchCursor{page->back().Timestamp, page->back().rowid};
  }
  // Equal times in reverse storage order.
  EXPECT_EQ(all, (std::vector<std::string>{"x8", "x7", "x6", "x5", "x4", "x3", "x2", "x1", "x0"}));
  EXPECT_EQ(Find(Raw(), "boleto", {.chatJID = kB}), (std::vector<std::string>{"x6", "x3", "x0"}));
  EXPECT_EQ(Find(Raw(), "boleto", {.since = 102, .until = 103}), (std::vector<std::string>{"x7", "x6", "x5", "x4"}));
  auto hit = SearchMessages(Raw(), SearchMatchQuery("bol"), {}, std::nullopt, 1);
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->size(), 1u);
  EXPECT_EQ((*hit)[0].Snippet, std::string(kMarkOpen) + "boleto" + std::string(kMarkClose));
  EXPECT_EQ((*hit)[0].SenderName, "Ana");
}

// A hit shows the excerpt of where the user will look: the text when the message has one, else the
// caption or the file name; a match on the sender's name alone still shows the text.
TEST_F(SearchIndexTest, TheSnippetIsTakenFromTheTextOrElseWhatTheMessageShows) {
  const std::string o(kMarkOpen), c(kMarkClose);
  struct Case {
    std::string id, content, caption, fileName, query, snippet;
  };
  const std::vector<Case> cases = {
      {"s1", "boleto pago", "", "", "boleto", o + "boleto" + c + " pago"},
      {"s2", "", "foto do boleto", "", "foto", o + "foto" + c + " do boleto"},
      {"s3", "", "", "nota fiscal.pdf", "fiscal", "nota " + o + "fiscal" + c + ".pdf"},
      {"s4", "bom dia", "", "", "Beatriz", "bom dia"},
  };
  int64_t ts = 1;
  for (const auto& k : cases) {
    Message m = Msg(k.id, kA, ts++, k.content, "Beatriz");
    m.Caption = k.caption;
    m.MediaFileName = k.fileName;
    if (k.content.empty()) m.Type = "image";
    ASSERT_TRUE(store_->AddMessage(m));
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    auto hits = SearchMessages(Raw(), SearchMatchQuery(k.query + " "), {.chatJID = kA}, std::nullopt, 10);
    ASSERT_TRUE(hits) << hits.error().Message();
    auto it = std::find_if(hits->begin(), hits->end(), [&](const SearchHit& h) { return h.ID == k.id; });
    ASSERT_NE(it, hits->end());
    EXPECT_EQ(it->Snippet, k.snippet);
  }
}

TEST(SearchMatchQuery, EveryWordIsQuotedTextAndTheLastAPrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {"rua", "\"rua\"*"},
      {"rua flores", "\"rua\" \"flores\"*"},
      {"rua flores ", "\"rua\" \"flores\""},
      {"\"", "\"\"\"\"*"},
      {"*", "\"*\"*"},
      {"NEAR(a b)", "\"NEAR(a\" \"b)\"*"},
      {"a OR b", "\"a\" \"OR\" \"b\"*"},
      {"content:x", "\"content:x\"*"},
      {std::string("a\0b", 3), "\"a\" \"b\"*"},
      {"tab\there", "\"tab\" \"here\"*"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SearchMatchQuery(in), want) << in;
}

// Whatever is typed, the search answers: matches or nothing, never an error.
TEST_F(SearchIndexTest, HostileQueriesAreText) {
  ASSERT_TRUE(store_->AddMessage(Msg("q1", kA, 1, "near the end - or not")));
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"\"", {}},      {"*", {}},           {"NEAR(", {"q1"}},   {"-", {}},         {"", {}},
      {"-end", {"q1"}}, {"or", {"q1"}},     {"NOT end", {"q1"}}, {"end)", {"q1"}},  {"(", {}},
      {"^near", {"q1"}}, {"content:near", {}}, {"\"\"\"", {}},  {"near\"", {"q1"}}, {"😀", {}},
      {"AND", {}},     {"n*", {"q1"}},      {"{content}: x", {}}, {"\\", {}},       {"NEAR(near end, 2)", {}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(Find(Raw(), q), want) << q;
}

}  // namespace
}  // namespace vyn::whatsapp
