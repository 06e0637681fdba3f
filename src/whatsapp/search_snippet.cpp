/*
 * Builds the marked excerpt of a search hit. It opens the same unicode61 tokenizer the index uses,
 * turns an FTS5 query from SearchMatchQuery back into phrases of folded tokens, and tokenizes the
 * hit's columns. It then finds where each phrase occurs, scores windows of a fixed number of
 * tokens, and copies the best window with kMarkOpen/kMarkClose around the matches. A caller opens
 * one SearchTokenizer, parses the query once with SearchPhrases, and calls SearchSnippet for each
 * hit with both.
 */
#include "whatsapp/search_snippet.hpp"

#include <algorithm>

#include <sqlite3.h>

#include "whatsapp/search_index.hpp"

namespace vyn::whatsapp {

// The index's tokenize clause, word for word (see the schema in search_index.cpp).
constexpr const char* kTokenizer = "unicode61";
// These arguments must match the schema's tokenize clause: otherwise the folded tokens differ from
// the indexed ones, and a row the index matched gets no marks.
constexpr const char* kTokenizerArgs[] = {"remove_diacritics", "2"};

// Owns the tokenizer instance created through the copied function table; it is freed with xDelete
// only when xCreate succeeded.
struct SearchTokenizer::Impl {
  fts5_tokenizer api{};
  Fts5Tokenizer* tok = nullptr;
  ~Impl() {
    if (tok) api.xDelete(tok);
  }
};

SearchTokenizer::SearchTokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SearchTokenizer::SearchTokenizer(SearchTokenizer&&) noexcept = default;
SearchTokenizer& SearchTokenizer::operator=(SearchTokenizer&&) noexcept = default;
SearchTokenizer::~SearchTokenizer() = default;

// The FTS5 API pointer comes from binding a pointer of type "fts5_api_ptr" to SELECT fts5(?1). It
// stays null when the engine is absent, and finalize reports any error the step raised.
base::Result<SearchTokenizer> SearchTokenizer::Open(sqlite3* db) {
  fts5_api* fts = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&fts), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    rc = sqlite3_finalize(st);
  }
  if (rc != SQLITE_OK || !fts) return base::Errorf("search tokenizer: no full-text engine ({})", sqlite3_errstr(rc));
  auto impl = std::make_unique<Impl>();
  void* user = nullptr;
  // If this or xCreate fails, impl is dropped with tok still null, so its destructor frees
  // nothing.
  rc = fts->xFindTokenizer(fts, kTokenizer, &user, &impl->api);
  if (rc == SQLITE_OK)
    rc = impl->api.xCreate(user, const_cast<const char**>(kTokenizerArgs), std::size(kTokenizerArgs), &impl->tok);
  if (rc != SQLITE_OK) return base::Errorf("search tokenizer: {}", sqlite3_errstr(rc));
  return SearchTokenizer(std::move(impl));
}

base::Result<std::vector<SearchTokenizer::Token>> SearchTokenizer::Tokenize(std::string_view text, bool query) const {
  std::vector<Token> out;
  if (text.empty()) return out;
  // Colocated tokens (alternatives at the same position) are skipped, so there is one entry per
  // position and the token index lines up with phrase positions. Start and end are byte offsets
  // into text.
  auto cb = [](void* ctx, int flags, const char* token, int n, int start, int end) -> int {
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    static_cast<std::vector<Token>*>(ctx)->push_back({std::string(token, static_cast<size_t>(n)), start, end});
    return SQLITE_OK;
  };
  int rc = impl_->api.xTokenize(impl_->tok, &out, query ? FTS5_TOKENIZE_QUERY : FTS5_TOKENIZE_DOCUMENT, text.data(),
                                static_cast<int>(text.size()), cb);
  if (rc != SQLITE_OK) return base::Errorf("search tokenizer: {}", sqlite3_errstr(rc));
  return out;
}

// Parses only what SearchMatchQuery produces: spaces and stars separate words, and a star straight
// after a word's closing quote makes it a prefix. For example, "pe""d" "ped"* gives pe"d, then ped
// as a prefix, and each word is tokenized in query mode.
base::Result<std::vector<SearchPhrase>> SearchPhrases(const SearchTokenizer& tok, std::string_view match) {
  std::vector<SearchPhrase> phrases;
  size_t i = 0;
  while (i < match.size()) {
    if (match[i] == ' ' || match[i] == '*') {
      ++i;
      continue;
    }
    std::string word;
    if (match[i] == '"') {
      // A quoted string; a doubled quote stands for one.
      for (++i; i < match.size(); ++i) {
        if (match[i] != '"') word += match[i];
        else if (i + 1 < match.size() && match[i + 1] == '"') word += match[++i];
        else break;
      }
      // Steps past the closing quote, so the check below sees a following star.
      ++i;
    } else {
      while (i < match.size() && match[i] != ' ' && match[i] != '"' && match[i] != '*') word += match[i++];
    }
    SearchPhrase p;
    p.prefix = i < match.size() && match[i] == '*';
    auto tokens = tok.Tokenize(word, true);
    if (!tokens) return std::move(tokens).error();
    for (auto& t : *tokens) p.tokens.push_back(std::move(t.folded));
    // A word of symbols alone has no tokens and marks nothing.
    if (!p.tokens.empty()) phrases.push_back(std::move(p));
  }
  return phrases;
}

namespace {

using Token = SearchTokenizer::Token;

// A phrase found at a token position.
struct Instance {
  size_t phrase;
  int pos;
  int size;
};

// Checks whether the phrase's tokens equal consecutive tokens from at on; the last one only has to
// start with the phrase token when it is a prefix. For example, the prefix phrase ped matches
// pedro.
bool PhraseAt(const SearchPhrase& p, const std::vector<Token>& tokens, size_t at) {
  if (at + p.tokens.size() > tokens.size()) return false;
  for (size_t k = 0; k < p.tokens.size(); ++k) {
    const std::string& want = p.tokens[k];
    const std::string& have = tokens[at + k].folded;
    const bool last = k + 1 == p.tokens.size();
    if (last && p.prefix ? have.compare(0, want.size(), want) != 0 : have != want) return false;
  }
  return true;
}

// Every phrase found in the column, by position (then phrase), as the index lists them.
std::vector<Instance> FindInstances(const std::vector<SearchPhrase>& phrases, const std::vector<Token>& tokens) {
  std::vector<Instance> found;
  // The loop runs over positions, then phrases, so instances come out sorted by position; the
  // marking loop in SearchSnippet relies on that order to merge overlapping runs.
  for (size_t at = 0; at < tokens.size(); ++at) {
    for (size_t p = 0; p < phrases.size(); ++p) {
      if (PhraseAt(phrases[p], tokens, at))
        found.push_back({p, static_cast<int>(at), static_cast<int>(phrases[p].tokens.size())});
    }
  }
  return found;
}

// The first token of each sentence: the first one, and any after ".", ":" and white space.
std::vector<int> SentenceStarts(std::string_view text, const std::vector<Token>& tokens) {
  std::vector<int> starts;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i == 0) {
      starts.push_back(0);
      continue;
    }
    // Walks back over white space. A token starts a sentence only when some white space precedes
    // it and a '.' or ':' comes before that, so "Oi. Tudo" splits but "3.5" does not.
    int j = tokens[i].start - 1;
    while (j >= 0 && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) --j;
    if (j != tokens[i].start - 1 && j >= 0 && (text[j] == '.' || text[j] == ':')) starts.push_back(static_cast<int>(i));
  }
  return starts;
}

// A window of `words` tokens from `from`: 1000 for each phrase first seen in it, 1 for each
// repeat; and where a window of that size is best placed around what it holds.
struct Scored {
  int score = 0;
  int start = 0;
};
// Counts the instances whose first token lies in [from, from + words), then centres a window on
// the span they cover and clamps it to the text. For example, words 16 with a span from 10 to 12
// gives start 10 - (16 - 2) / 2 = 3; in a 17-token text that start is moved back to 1.
Scored ScoreWindow(const std::vector<Instance>& insts, size_t phrases, int docSize, int from, int words) {
  std::vector<bool> seen(phrases);
  int score = 0, first = -1, last = 0;
  for (const auto& in : insts) {
    if (in.pos < from || in.pos >= static_cast<int64_t>(from) + words) continue;
    score += seen[in.phrase] ? 1 : 1000;
    seen[in.phrase] = true;
    if (first < 0) first = in.pos;
    last = in.pos + in.size;
  }
  int start = first - (words - (last - first)) / 2;
  if (start + words > docSize) start = docSize - words;
  return {score, std::max(start, 0)};
}

}  // namespace

base::Result<std::string> SearchSnippet(const SearchTokenizer& tok, const std::vector<SearchPhrase>& phrases,
                                        const std::vector<std::string_view>& columns, int column, int words) {
  if (columns.empty() || column >= static_cast<int>(columns.size())) return std::string();
  // A column of -1 scans every column. bestCol then stays 0 when nothing scores.
  int bestCol = std::max(column, 0), bestStart = 0, bestScore = 0;
  std::vector<std::vector<Token>> tokens(columns.size());
  std::vector<std::vector<Instance>> insts(columns.size());
  for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
    if (column >= 0 && c != column) continue;
    auto t = tok.Tokenize(columns[c], false);
    if (!t) return std::move(t).error();
    tokens[c] = std::move(*t);
    insts[c] = FindInstances(phrases, tokens[c]);
    const int docSize = static_cast<int>(tokens[c].size());
    const auto sentences = SentenceStarts(columns[c], tokens[c]);
    // Only a strictly higher score replaces the best, so the earliest window wins ties. A start of
    // -1 keeps the centred start.
    auto consider = [&](Scored s, int bonus, int start) {
      if (s.score + bonus > bestScore) {
        bestScore = s.score + bonus;
        bestCol = c;
        bestStart = start < 0 ? s.start : start;
      }
    };
    for (const auto& in : insts[c]) {
      consider(ScoreWindow(insts[c], phrases.size(), docSize, in.pos, words), 0, -1);
      // Or from the start of its sentence, when the text is longer than the excerpt.
      if (docSize <= words) continue;
      size_t s = 0;
      while (s + 1 < sentences.size() && sentences[s + 1] <= in.pos) ++s;
      if (sentences[s] < in.pos) {
        // The bonus, 120 at the text's beginning and 100 at a later sentence, is far below the
        // 1000 for a new phrase. A window aligned to a sentence therefore wins over the centred
        // one unless that one holds another distinct phrase or at least 100 more repeats.
        consider(ScoreWindow(insts[c], phrases.size(), docSize, sentences[s], words), sentences[s] == 0 ? 120 : 100,
                 sentences[s]);
      }
    }
  }

  const std::string_view text = columns[bestCol];
  const auto& toks = tokens[bestCol];
  const int n = static_cast<int>(toks.size());
  // A column with no tokens (empty, or symbols only) is returned whole and unmarked.
  if (n == 0) return std::string(text);
  const int last = std::min(bestStart + words - 1, n - 1);
  std::string out;
  if (bestStart > 0) out += "…";
  // A window at token 0 copies from byte 0, keeping leading punctuation; a later window starts at
  // its first token, after the ellipsis.
  size_t copied = bestStart > 0 ? static_cast<size_t>(toks[bestStart].start) : 0;
  auto copyTo = [&](size_t upto) {
    out.append(text.substr(copied, upto - copied));
    copied = upto;
  };
  // Overlapping phrases are marked as one; a run cut by the window is marked up to its edge.
  const auto& in = insts[bestCol];
  // Instances that start inside the current run extend it: size 2 at position 3 plus size 1 at
  // position 4 make one run over tokens 3 to 4. The run is then clipped to the window, and a run
  // wholly outside it is skipped.
  for (size_t i = 0; i < in.size();) {
    int from = in[i].pos, to = in[i].pos + in[i].size - 1;
    for (++i; i < in.size() && in[i].pos <= to; ++i) to = std::max(to, in[i].pos + in[i].size - 1);
    from = std::max(from, bestStart);
    to = std::min(to, last);
    if (from > to) continue;
    copyTo(static_cast<size_t>(toks[from].start));
    out += kMarkOpen;
    copyTo(static_cast<size_t>(toks[to].end));
    out += kMarkClose;
  }
  // A window that reaches the last token copies the rest of the text, including trailing
  // punctuation. Otherwise copying stops at the last shown token and an ellipsis follows.
  if (bestStart + words - 1 >= n - 1) {
    copyTo(text.size());
  } else {
    copyTo(static_cast<size_t>(toks[last].end));
    out += "…";
  }
  return out;
}

}  // namespace vyn::whatsapp
