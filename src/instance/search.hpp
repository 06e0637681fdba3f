#pragma once
// Message search over every started instance at once: each instance's chats.db index is queried
// and the pages are merged newest first.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "instance/manager.hpp"
#include "whatsapp/chatdb.hpp"

namespace vyn::instance {

// The search index build's progress, emitted by each instance (in its envelope) while it builds.
inline constexpr const char* kSearchProgressEvent = "search:index-progress";

struct SearchFilters {
  std::string Instance;  // empty: every instance
  std::string ChatJID;   // empty: every chat (only with an instance)
  int64_t Since = 0;     // Unix seconds, inclusive; 0: no bound
  int64_t Until = 0;     // Unix seconds, inclusive; 0: no bound
};
// Keys "instance", "chat_jid", "since", "until", each optional; a key of the wrong type throws.
constexpr auto JsonFields(base::RecordOf<SearchFilters>) {
  using R = SearchFilters;
  using base::kOmitEmpty;
  return base::Fields("SearchFilters", base::Field("instance", &R::Instance, kOmitEmpty),
                      base::Field("chat_jid", &R::ChatJID, kOmitEmpty), base::Field("since", &R::Since, kOmitEmpty),
                      base::Field("until", &R::Until, kOmitEmpty));
}
void to_json(base::Json& j, const SearchFilters& f);
void from_json(const base::Json& j, SearchFilters& f);

struct SearchResult {
  std::string Instance;
  std::string ChatJID;
  std::string ChatName;  // the chat's stored name; empty when it has none
  std::string MessageID;
  std::string Sender;
  std::string SenderName;
  bool FromMe = false;
  int64_t Timestamp = 0;
  std::string Type;
  std::string Snippet;  // the matched words between "\x02" and "\x03"
};
constexpr auto JsonFields(base::RecordOf<SearchResult>) {
  using R = SearchResult;
  return base::Fields("SearchResult", base::Field("instance", &R::Instance), base::Field("chat_jid", &R::ChatJID),
                      base::Field("chat_name", &R::ChatName), base::Field("message_id", &R::MessageID),
                      base::Field("sender", &R::Sender), base::Field("sender_name", &R::SenderName, base::kOmitEmpty),
                      base::Field("from_me", &R::FromMe), base::Field("timestamp", &R::Timestamp),
                      base::Field("type", &R::Type),
                      base::Field("snippet", &R::Snippet, base::Emit::Always,
                                  "The matched words between \"\\u0002\" and \"\\u0003\"."));
}
void to_json(base::Json& j, const SearchResult& r);
void from_json(const base::Json& j, SearchResult& r);

struct SearchIndexing {
  std::string Instance;
  int64_t Pending = 0;  // messages not indexed yet: their matches are missing from the results
};

struct SearchInstanceError {
  std::string Instance;
  std::string Error;
};

constexpr auto JsonFields(base::RecordOf<SearchIndexing>) {
  return base::Fields("SearchIndexing", base::Field("instance", &SearchIndexing::Instance),
                      base::Field("pending", &SearchIndexing::Pending));
}
constexpr auto JsonFields(base::RecordOf<SearchInstanceError>) {
  return base::Fields("SearchInstanceError", base::Field("instance", &SearchInstanceError::Instance),
                      base::Field("error", &SearchInstanceError::Error));
}
void to_json(base::Json& j, const SearchIndexing& i);
void from_json(const base::Json& j, SearchIndexing& i);
void to_json(base::Json& j, const SearchInstanceError& e);
void from_json(const base::Json& j, SearchInstanceError& e);

struct SearchPage {
  std::vector<SearchResult> Results;
  std::string NextCursor;             // empty when there is nothing older
  std::vector<std::string> Stopped;   // registered instances not searched: they are not running
  std::vector<SearchIndexing> Indexing;
  std::vector<SearchInstanceError> Errors;  // instances whose search failed; the others still answer
};
constexpr auto JsonFields(base::RecordOf<SearchPage>) {
  using R = SearchPage;
  return base::Fields(
      "SearchPage", base::Field("results", &R::Results), base::Field("next_cursor", &R::NextCursor),
      base::Field("stopped", &R::Stopped, base::Emit::Always, "Accounts not searched because they are stopped."),
      base::Field("indexing", &R::Indexing, base::Emit::Always,
                  "Accounts whose index is still being built: matches among `pending` messages are missing."),
      base::Field("errors", &R::Errors));
}
void to_json(base::Json& j, const SearchPage& p);
void from_json(const base::Json& j, SearchPage& p);

inline constexpr int kSearchMaxLimit = 200;

// Up to limit (clamped to 1…kSearchMaxLimit) messages matching what the user typed, newest first
// (then instance name, then storage order), after cursor (a page's NextCursor; empty: from the
// newest). Every running instance is searched, or only filters.Instance. Errors: "unknown
// instance" for an unregistered filter instance, "invalid cursor" for a cursor no page gave.
// Syntax characters in text are plain text: no input makes the search fail.
// One account's chats.db as the search sees it.
struct SearchSource {
  std::string Name;
  std::shared_ptr<whatsapp::ChatDB> DB;  // null: not running, reported in Stopped
  std::function<bool()> Running;         // asked when a query fails (a stop closes DB under it)
};
// The search itself over the given databases; SearchMessages gives it the running instances.
base::Result<SearchPage> SearchSources(std::vector<SearchSource> sources, const std::string& text,
                                       const SearchFilters& filters, int limit, const std::string& cursor);

base::Result<SearchPage> SearchMessages(const Manager& m, const std::string& text, const SearchFilters& filters,
                                        int limit, const std::string& cursor);

}  // namespace vyn::instance
