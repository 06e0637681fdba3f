#pragma once
// Full-text search over the messages of chats.db: an FTS5 index (unicode61, diacritics removed)
// kept in step with the messages table by triggers, so every write the store does (inside its
// own transactions) updates the index atomically with the row.
//
// A file whose index is missing or of another version gets a fresh, empty one at open; it is
// filled by BuildSearchIndexStep in short transactions while the program runs. Until then the
// triggers index only rows at or below the build cursor, and the build takes the rest, so no row
// is indexed twice or missed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace vyn::whatsapp {

// Raised whenever the indexed columns, the tokenizer or the triggers change: a file with another
// version is indexed again.
inline constexpr int64_t kSearchIndexVersion = 3;

// Snippet marks around matched words: control characters, so that no message text can forge one
// and the page needs no HTML to show them.
inline constexpr std::string_view kMarkOpen = "\x02";
inline constexpr std::string_view kMarkClose = "\x03";

// The schema step, run by the chat database's migration: creates the index, its triggers and its
// state when missing, or replaces them (empty, to be built) when their version differs. Also sets
// up the connection: rows written inside a transaction are indexed together just before it
// commits, so every connection that writes messages must have run this.
base::Status EnsureSearchIndex(base::sqlite::Db& db);

struct SearchIndexState {
  bool ready = false;  // every message is indexed; the triggers keep it so
  int64_t pending = 0; // messages not indexed yet (0 when ready)
};
base::Result<SearchIndexState> GetSearchIndexState(base::sqlite::Db& db);

// Indexes up to maxRows messages past the build cursor in one transaction and moves the cursor;
// once none is left the index is marked ready. Returns how many were indexed.
base::Result<int64_t> BuildSearchIndexStep(base::sqlite::Db& db, int64_t maxRows);

// Builds the index to the end in transactions of stepRows messages, so the store's writes get
// the connection between them; progress(indexed so far, total, ready) follows every step. Returns early,
// without error, once ctx ends; the next run goes on from where this one stopped. An index that is
// ready already, or one with nothing to index, gives no progress at all.
using SearchBuildProgress = std::function<void(int64_t indexed, int64_t total, bool ready)>;
base::Status BuildSearchIndex(const base::Context& ctx, base::sqlite::Db& db, int64_t stepRows,
                              const SearchBuildProgress& progress);

// The FTS5 query for what the user typed: every word a quoted string (quotes doubled), so no
// operator, column filter or syntax character of the input ever acts as such; the last word a
// prefix unless the text ends in white space. Empty when the text holds no word.
std::string SearchMatchQuery(std::string_view text);

struct SearchFilter {
  std::string chatJID;  // empty: every chat
  int64_t since = 0;    // Unix seconds, inclusive; 0: no bound
  int64_t until = 0;    // Unix seconds, inclusive; 0: no bound
};

// Where a page ends: hits strictly older than (timestamp, rowid) in newest-first order.
struct SearchCursor {
  int64_t timestamp = 0;
  int64_t rowid = 0;
};

struct SearchHit {
  int64_t rowid = 0;
  std::string ID;
  std::string ChatJID;
  std::string ChatName;  // the chat's stored name, empty when it has none
  std::string Sender;
  std::string SenderName;
  bool FromMe = false;
  int64_t Timestamp = 0;
  std::string Type;
  std::string Snippet;  // matched words between kMarkOpen and kMarkClose
};

// The page only: up to limit (timestamp, row) of the hits for an FTS5 query, newest first, after
// the cursor when given. An empty query gives none.
base::Result<std::vector<SearchCursor>> SearchMessageRows(base::sqlite::Db& db, std::string_view match,
                                                         const SearchFilter& filter,
                                                         const std::optional<SearchCursor>& after, int limit);
// The hits of those rows (in the order given) with their chats' names and snippets; a row gone
// meanwhile is left out. Kept apart from the page so that snippets are made only for the rows
// shown, not for every match the sort goes through.
base::Result<std::vector<SearchHit>> SearchHitDetails(base::sqlite::Db& db, std::string_view match,
                                                      const std::vector<int64_t>& rowids);

// Both: up to limit hits for an FTS5 query (from SearchMatchQuery), newest first (timestamp, then row
// order, descending), after the cursor when given. An empty query gives no hits.
base::Result<std::vector<SearchHit>> SearchMessages(base::sqlite::Db& db, std::string_view match,
                                                    const SearchFilter& filter,
                                                    const std::optional<SearchCursor>& after, int limit);

}  // namespace vyn::whatsapp
