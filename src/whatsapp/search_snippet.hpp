#pragma once
// Excerpts of search hits made from a row's stored texts and the query, without running the MATCH
// again: finding the shown rows by a second MATCH cost as much as the whole search. Words are cut
// and folded by the index's own tokenizer, and the excerpt is chosen and marked the way the index's
// snippet() does it, so a hit reads the same either way.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct sqlite3;

namespace vyn::whatsapp {

// The index's tokenizer ("unicode61 remove_diacritics 2") on one connection: words folded to
// lower case without diacritics. Used only while the connection is held by the caller.
class SearchTokenizer {
 public:
  struct Token {
    std::string folded;
    int start = 0;  // byte offsets of the word in the text
    int end = 0;
  };

  static base::Result<SearchTokenizer> Open(sqlite3* db);
  SearchTokenizer(SearchTokenizer&&) noexcept;
  SearchTokenizer& operator=(SearchTokenizer&&) noexcept;
  ~SearchTokenizer();

  // query: fold as a term of a MATCH query rather than a stored text.
  base::Result<std::vector<Token>> Tokenize(std::string_view text, bool query) const;

 private:
  struct Impl;
  explicit SearchTokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One quoted word of a query from SearchMatchQuery: its folded tokens, the last of them matching
// any token it begins when the word is a prefix.
struct SearchPhrase {
  std::vector<std::string> tokens;
  bool prefix = false;
};

// The phrases of a query made by SearchMatchQuery. Words outside quotes count as phrases too, so a
// hand-written query still marks its words.
base::Result<std::vector<SearchPhrase>> SearchPhrases(const SearchTokenizer& tok, std::string_view match);

// Up to `words` words of columns[column] (or, with column -1, of the column where the phrases
// score best) around the phrases, each found phrase between kMarkOpen and kMarkClose, "…" where the
// text goes on.
base::Result<std::string> SearchSnippet(const SearchTokenizer& tok, const std::vector<SearchPhrase>& phrases,
                                        const std::vector<std::string_view>& columns, int column, int words);

}  // namespace vyn::whatsapp
