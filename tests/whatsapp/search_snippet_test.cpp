/*
 * Checks that SearchSnippet builds the same excerpt that SQLite FTS5's own snippet() gives for the
 * same row, column and query, and that SearchPhrases turns a match expression into folded token
 * phrases, each with a prefix flag. Each snippet case inserts its own row into an in-memory fts5
 * table and asks snippet() for the expected text. It then opens a SearchTokenizer on the same
 * connection, parses the query into phrases and compares the excerpt it builds.
 */
#include "whatsapp/search_snippet.hpp"

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "whatsapp/search_index.hpp"

namespace vyn::whatsapp {
namespace {

using base::sqlite::Row;

// Our excerpts against the index's own snippet() for the same row and query: the index is the
// oracle, so a difference in tokenizing, folding, window choice or marking shows here.
TEST(SearchSnippet, MatchesTheIndexsOwnSnippet) {
  auto db = base::sqlite::Db::Open(":memory:");
  ASSERT_TRUE(db) << db.error().Message();
  // The column order here is the order of each case's columns vector, so column 0 is content and
  // the four strings go in by position.
  ASSERT_TRUE((*db)->ExecScript("CREATE VIRTUAL TABLE t USING fts5(content, caption, media_file_name, sender_name, "
                                "tokenize = 'unicode61 remove_diacritics 2')"));
  // More than 16 tokens, so a 16-token window has to be chosen: "boleto" sits mid-text, "um" is
  // the first token and "fim" is the last.
  const std::string longText =
      "um dois tres quatro cinco seis sete oito nove dez onze doze treze catorze quinze dezesseis dezessete "
      "boleto dezoito dezenove vinte vinte-e-um vinte-e-dois vinte-e-tres vinte-e-quatro vinte-e-cinco fim";
  struct Case {
    std::vector<std::string> columns;  // content, caption, file name, sender
    std::string typed;                 // as the user typed it
    // Passed to snippet() as its column index; -1 lets FTS5 pick the column, as the caption,
    // file-name and sender cases need.
    int column;
  };
  const std::vector<Case> cases = {
      {{"boleto pago", "", "", "Ana"}, "boleto", 0},
      {{"Ação rápida no CORAÇÃO", "", "", "José"}, "acao coracao ", 0},
      {{longText, "", "", "Ana"}, "boleto ", 0},
      {{longText, "", "", "Ana"}, "fim ", 0},
      {{longText, "", "", "Ana"}, "um ", 0},
      {{longText, "", "", "Ana"}, "vinte", 0},
      {{"Primeira frase sem nada de util. Segunda frase tem o pedido aqui e mais palavras depois para encher "
        "o espaco todo ate o fim da linha",
        "", "", "Ana"},
       "pedido ", 0},
      {{"pedido pedra pe pa", "", "", "Ana"}, "pe", 0},
      {{"a nota-fiscal enviada", "", "", "Ana"}, "nota-fiscal ", 0},
      {{"rua flores azuis", "", "", "Ana"}, "\"rua flores\" \"flores azuis\"", 0},
      {{"boleto pago hoje", "", "", "Ana"}, "boleto pago ", 0},
      {{"  ...oi, boleto!", "", "", "Ana"}, "boleto", 0},
      {{"bom dia", "", "", "Beatriz"}, "beatriz ", 0},
      {{"", "foto do boleto", "nota fiscal.pdf", "Ana"}, "fiscal ", -1},
      {{"", "foto do boleto", "boleto foto.pdf", "Ana"}, "boleto foto ", -1},
      {{"", "", "", "Ana Maria"}, "maria", -1},
      {{"oi 😀 boleto 😀 pago", "", "", "Ana"}, "pago", 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.typed);
    // Rowids start at 1 and follow the case index, so every query is pinned to its own case's row
    // even though earlier rows stay in the table.
    const int64_t row = static_cast<int64_t>(i) + 1;
    ASSERT_TRUE((*db)->Exec("INSERT INTO t (rowid, content, caption, media_file_name, sender_name) "
                            "VALUES (?, ?, ?, ?, ?)",
                            {row, k.columns[0], k.columns[1], k.columns[2], k.columns[3]}));
    // Phrases written by hand pass as they are; the rest as the search box builds them.
    const std::string match = k.typed.find('"') == 0 ? k.typed : SearchMatchQuery(k.typed);
    std::string want;
    bool matched = false;
    // char(2)/char(3) mark the hits, '…' marks cut ends, and 16 is the token budget, the same one
    // given to SearchSnippet below.
    ASSERT_TRUE((*db)->Query("SELECT snippet(t, ?, char(2), char(3), '…', 16) FROM t WHERE t MATCH ? AND rowid = ?",
                             {k.column, match, row}, [&](const Row& r) {
                               want = r.Text(0);
                               matched = true;
                             }));
    // Without a match, want would stay empty and the comparison would prove nothing.
    ASSERT_TRUE(matched) << "the case's row must match its query";

    auto held = (*db)->Hold();
    ASSERT_TRUE(held);
    // The tokenizer is opened on the raw handle of the held connection, the database that owns the
    // table above.
    auto tok = SearchTokenizer::Open(held->C().Raw());
    ASSERT_TRUE(tok) << tok.error().Message();
    auto phrases = SearchPhrases(*tok, match);
    ASSERT_TRUE(phrases);
    // The views point into k.columns, which lives until the end of this iteration.
    const std::vector<std::string_view> columns(k.columns.begin(), k.columns.end());
    auto got = SearchSnippet(*tok, *phrases, columns, k.column, 16);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

// Cases cover empty input, accent and case folding, a hyphenated word split into one multi-token
// phrase, FTS5 syntax characters and a trailing asterisk; a last word typed without a trailing
// space comes back as a prefix.
TEST(SearchSnippet, PhrasesAreTheQuotedWordsFolded) {
  auto db = base::sqlite::Db::Open(":memory:");
  ASSERT_TRUE(db);
  auto held = (*db)->Hold();
  ASSERT_TRUE(held);
  auto tok = SearchTokenizer::Open(held->C().Raw());
  ASSERT_TRUE(tok) << tok.error().Message();
  struct Case {
    std::string match;
    std::vector<std::pair<std::vector<std::string>, bool>> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {SearchMatchQuery("Ação JOSÉ"), {{{"acao"}, false}, {{"jose"}, true}}},
      {SearchMatchQuery("nota-fiscal "), {{{"nota", "fiscal"}, false}}},
      {SearchMatchQuery("\" * NEAR("), {{{"near"}, true}}},
      {SearchMatchQuery("diz \"oi\""), {{{"diz"}, false}, {{"oi"}, true}}},
      {"rua flores*", {{{"rua"}, false}, {{"flores"}, true}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.match);
    auto got = SearchPhrases(*tok, k.match);
    ASSERT_TRUE(got);
    std::vector<std::pair<std::vector<std::string>, bool>> seen;
    // Each phrase is reduced to its tokens and prefix flag so the whole list compares with a
    // single EXPECT_EQ.
    for (const auto& p : *got) seen.push_back({p.tokens, p.prefix});
    EXPECT_EQ(seen, k.want);
  }
}

}  // namespace
}  // namespace vyn::whatsapp
