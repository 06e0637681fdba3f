/*
 * Searches messages across instances and merges the results into one page. SearchMessages turns
 * the manager's instances into SearchSource entries and hands them to SearchSources. SearchSources
 * queries each source's index for one row more than a page, merges all rows newest first and keeps
 * one page. It then fetches snippets and names for the kept rows only. The page's end becomes a
 * text cursor of timestamp, row and instance, which CursorFor turns back into a starting point for
 * each instance on the next call.
 */
#include "instance/search.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <unordered_map>

#include "whatsapp/search_index.hpp"

namespace vyn::instance {
namespace {

// Row bounds that place a per-instance cursor before or after every row sharing the cursor's
// timestamp.
constexpr int64_t kMaxRow = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinRow = std::numeric_limits<int64_t>::min();

// A page's end over all instances, in their merged order (timestamp descending, instance name
// ascending, row descending): "<timestamp>:<row>:<instance>".
struct Cursor {
  int64_t timestamp = 0;
  int64_t rowid = 0;
  std::string instance;
};

std::string EncodeCursor(const Cursor& c) { return fmt::format("{}:{}:{}", c.timestamp, c.rowid, c.instance); }

// Parses the two numbers up to their colons and keeps the whole rest as the instance name, so a
// name may itself hold colons: "100:7:a:b" gives timestamp 100, row 7, instance "a:b". An empty
// number, a number with other characters before its colon, or an empty name gives nullopt.
std::optional<Cursor> DecodeCursor(std::string_view s) {
  Cursor c;
  auto num = [&](int64_t& out) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + colon, out);
    if (ec != std::errc() || p != s.data() + colon) return false;
    s.remove_prefix(colon + 1);
    return true;
  };
  if (!num(c.timestamp) || !num(c.rowid) || s.empty()) return std::nullopt;
  c.instance = std::string(s);
  return c;
}

// The same position as seen from one instance: its hits that come after the cursor in the merged
// order. Instances named before the cursor's one continue below its timestamp, those after it
// from its timestamp on.
whatsapp::SearchCursor CursorFor(const Cursor& c, const std::string& name) {
  if (name == c.instance) return {c.timestamp, c.rowid};
  // With cursor "100:7:b", instance "a" gets (100, kMinRow) because all its hits at time 100 sort
  // ahead of b's and were already shown. Instance "c" gets (100, kMaxRow), so all its hits at time
  // 100 still follow.
  if (name < c.instance) return {c.timestamp, kMinRow};
  return {c.timestamp, kMaxRow};
}

}  // namespace

void to_json(base::Json& j, const SearchFilters& f) { base::WriteFields(j, f); }

void from_json(const base::Json& j, SearchFilters& f) {
  // A non-object is rejected with a JSON type error before ReadFields sees it.
  if (!j.is_object()) throw base::Json::type_error::create(302, "filters must be an object", &j);
  base::ReadFields(j, f);
}

void to_json(base::Json& j, const SearchResult& r) { base::WriteFields(j, r); }
void from_json(const base::Json& j, SearchResult& r) { base::ReadFields(j, r); }
void to_json(base::Json& j, const SearchIndexing& i) { base::WriteFields(j, i); }
void from_json(const base::Json& j, SearchIndexing& i) { base::ReadFields(j, i); }
void to_json(base::Json& j, const SearchInstanceError& e) { base::WriteFields(j, e); }
void from_json(const base::Json& j, SearchInstanceError& e) { base::ReadFields(j, e); }
void to_json(base::Json& j, const SearchPage& p) { base::WriteFields(j, p); }
void from_json(const base::Json& j, SearchPage& p) { base::ReadFields(j, p); }

base::Result<SearchPage> SearchSources(std::vector<SearchSource> sources, const std::string& text,
                                       const SearchFilters& filters, int limit, const std::string& cursor) {
  // A limit of 0 becomes 1 and 500 becomes kSearchMaxLimit.
  limit = std::clamp(limit, 1, kSearchMaxLimit);
  std::optional<Cursor> after;
  if (!cursor.empty()) {
    after = DecodeCursor(cursor);
    if (!after) return base::Error("invalid cursor");
  }
  // Sorting by name makes a source's index its rank by name, which the row sort and CursorFor's
  // name comparisons both rely on.
  std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });

  SearchPage page;
  const std::string match = whatsapp::SearchMatchQuery(text);
  const whatsapp::SearchFilter filter{.chatJID = filters.ChatJID, .since = filters.Since, .until = filters.Until};
  auto failed = [&](const SearchSource& src, const base::Error& e) {
    // Stopped while this call ran: its database closed under the query.
    if (src.Running && !src.Running()) page.Stopped.push_back(src.Name);
    else page.Errors.push_back({src.Name, e.Message()});
  };
  struct Row {
    size_t source;
    whatsapp::SearchCursor at;
  };
  std::vector<Row> rows;
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto& src = sources[i];
    if (!src.DB) {
      page.Stopped.push_back(src.Name);
      continue;
    }
    auto state = whatsapp::GetSearchIndexState(src.DB->Raw());
    if (!state) {
      failed(src, state.error());
      continue;
    }
    // An unfinished index is reported but still searched; its missing matches are counted in
    // pending.
    if (!state->ready) page.Indexing.push_back({src.Name, state->pending});
    std::optional<whatsapp::SearchCursor> from;
    if (after) from = CursorFor(*after, src.Name);
    // One more than a page: whether anything is left after it.
    auto found = whatsapp::SearchMessageRows(src.DB->Raw(), match, filter, from, limit + 1);
    if (!found) {
      failed(src, found.error());
      continue;
    }
    for (const auto& at : *found) rows.push_back({i, at});
  }

  // Sources are in name order, so the index orders equal times by name.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.at.timestamp != b.at.timestamp) return a.at.timestamp > b.at.timestamp;
    if (a.source != b.source) return a.source < b.source;
    return a.at.rowid > b.at.rowid;
  });
  // Each source returned at most limit + 1 rows, so the merged top limit + 1 is exact. With limit
  // 20, more than 20 rows after merging means a next page exists, and the list is cut to 20.
  const bool more = rows.size() > static_cast<size_t>(limit);
  if (more) rows.resize(static_cast<size_t>(limit));

  // Snippets and names for the rows shown only, one query per source.
  std::vector<std::vector<int64_t>> wanted(sources.size());
  for (const auto& r : rows) wanted[r.source].push_back(r.at.rowid);
  std::vector<std::unordered_map<int64_t, whatsapp::SearchHit>> details(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    // Sources with no shown rows, including stopped and failed ones, get no detail query, so their
    // null DB is never touched.
    if (wanted[i].empty()) continue;
    auto hits = whatsapp::SearchHitDetails(sources[i].DB->Raw(), match, wanted[i]);
    if (!hits) {
      // A detail failure leaves that source's map empty, so its rows are dropped below and the
      // page can hold fewer than limit results.
      failed(sources[i], hits.error());
      continue;
    }
    for (auto& h : *hits) details[i].emplace(h.rowid, std::move(h));
  }
  for (const auto& r : rows) {
    auto it = details[r.source].find(r.at.rowid);
    if (it == details[r.source].end()) continue;  // deleted between the two queries
    auto& h = it->second;
    page.Results.push_back({.Instance = sources[r.source].Name,
                            .ChatJID = std::move(h.ChatJID),
                            .ChatName = std::move(h.ChatName),
                            .MessageID = std::move(h.ID),
                            .Sender = std::move(h.Sender),
                            .SenderName = std::move(h.SenderName),
                            .FromMe = h.FromMe,
                            .Timestamp = h.Timestamp,
                            .Type = std::move(h.Type),
                            .Snippet = std::move(h.Snippet)});
  }
  // The cursor is taken from the last merged row, even if its details were dropped, so the next
  // page starts after everything this one covered.
  if (more) page.NextCursor = EncodeCursor({rows.back().at.timestamp, rows.back().at.rowid, sources[rows.back().source].Name});
  return page;
}

base::Result<SearchPage> SearchMessages(const Manager& m, const std::string& text, const SearchFilters& filters,
                                        int limit, const std::string& cursor) {
  // One named instance or all registered ones; their order does not matter since SearchSources
  // sorts by name.
  std::vector<std::shared_ptr<Instance>> targets;
  if (!filters.Instance.empty()) {
    auto in = m.Lookup(filters.Instance);
    if (!in) return base::Error("unknown instance");
    targets.push_back(std::move(in));
  } else {
    targets = m.MediaStores();
  }
  std::vector<SearchSource> sources;
  for (const auto& in : targets) {
    SearchSource src{.Name = in->Name()};
    if (in->Started()) {
      src.DB = in->WA()->ChatDatabase();
      // The lambda holds the instance, keeping it alive for the search, and tells SearchSources
      // whether a failure came from a stop.
      src.Running = [in] { return in->Started(); };
      if (!src.DB) {
        // In memory only: nothing of it can be searched.
        continue;
      }
    }
    // Instances not started enter with a null DB and are reported as stopped; started ones without
    // a chat database are left out entirely.
    sources.push_back(std::move(src));
  }
  return SearchSources(std::move(sources), text, filters, limit, cursor);
}

}  // namespace vyn::instance
