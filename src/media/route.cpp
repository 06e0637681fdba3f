/*
 * Answers GET and HEAD of "/media/<id>": the identifier is resolved to a transfer and its cache,
 * the cached file is opened through that cache and checked against the record, and a window of it
 * is served. Request headers are reduced to a ConditionalRequest, and DecideServe turns that plus
 * the file's size, cache time and SHA-256 into status, window and validator headers. Every failed
 * check before DecideServe ends in the same plain 404, except a wrong method, which gets 405.
 */
#include "media/route.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "media/range.hpp"

namespace vyn::media {

namespace {

constexpr std::string_view kPrefix = "/media/";

// Plain-text error bodies carry nosniff so clients keep the declared text type; a newline is
// appended, so NotFound's body is "404 page not found\n".
platform::HttpResponse PlainError(int status, std::string_view text) {
  platform::HttpResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

platform::HttpResponse NotFound() { return PlainError(404, "404 page not found"); }

// Names are compared after lowering both sides, so "range" and "RANGE" both count; values keep
// their request order.
std::vector<std::string> Values(const platform::HttpRequest& req, std::string_view name) {
  std::vector<std::string> out;
  std::string want = base::ToLowerASCII(name);
  for (const auto& [k, v] : req.headers) {
    if (base::ToLowerASCII(k) == want) out.push_back(v);
  }
  return out;
}

// A header that must come once; repeated, it is ambiguous and counts as absent.
std::string Single(const platform::HttpRequest& req, std::string_view name) {
  auto v = Values(req, name);
  // Example: two Range lines give "", and the request is treated as having no Range at all, so the
  // whole file is served.
  return v.size() == 1 ? v.front() : std::string();
}

// A list header may be split over several lines; they read as one joined with ", ".
std::string Joined(const platform::HttpRequest& req, std::string_view name) {
  std::string out;
  for (const auto& v : Values(req, name)) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

ConditionalRequest ConditionsOf(const platform::HttpRequest& req) {
  ConditionalRequest c;
  c.method = req.method;
  c.range = Single(req, "Range");
  c.if_range = Single(req, "If-Range");
  c.if_match = Joined(req, "If-Match");
  c.if_none_match = Joined(req, "If-None-Match");
  c.if_modified_since = Single(req, "If-Modified-Since");
  c.if_unmodified_since = Single(req, "If-Unmodified-Since");
  return c;
}

}  // namespace

// Exact, case-sensitive comparison; any other state, the empty string included, leaves the file
// unserved.
bool ServedState(std::string_view state) {
  return state == "cached" || state == "pending_upload" || state == "uploaded" || state == "synchronized";
}

std::string LocalMediaContentType(const ServedTransfer& t) {
  std::string_view m = t.mime;
  // find returns npos when there is no ';', and substr then keeps the whole string: "image/png;
  // x=y" becomes "image/png", and "image/png" stays as it is.
  m = m.substr(0, m.find(';'));
  std::string trimmed = base::TrimSpace(m);
  if (!trimmed.empty() &&
      (trimmed.starts_with("image/") || trimmed.starts_with("video/") || trimmed.starts_with("audio/"))) {
    return trimmed;
  }
  return "application/octet-stream";
}

base::Result<std::optional<ResolvedTransfer>> MultiInstanceResolver::GetByOpaqueID(const base::Context& ctx,
                                                                                   const std::string& id) const {
  if (!sources_) return std::optional<ResolvedTransfer>();
  for (auto& src : sources_()) {
    if (src.cache.IsNull() || !src.lookup) continue;
    auto found = src.lookup(ctx, id);
    if (!found) {
      base::Logf("[MEDIA] resolve {} on instance {}: {}", id, src.instance, found.error().Message());
      continue;
    }
    if (*found) {
      // src is an element of the vector sources_() returned for this call, so its cache can be
      // moved into the result.
      return std::optional<ResolvedTransfer>(ResolvedTransfer{std::move(**found), std::move(src.cache), src.instance});
    }
  }
  return std::optional<ResolvedTransfer>();
}

platform::HttpResponse Handler::ServeHTTP(const platform::HttpRequest& req, const base::Context& ctx) const {
  if (!resolver_) return NotFound();
  if (req.method != "GET" && req.method != "HEAD") {
    auto r = PlainError(405, "method not allowed");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  if (!req.path.starts_with(kPrefix)) return NotFound();
  std::string id = req.path.substr(kPrefix.size());
  if (!ValidOpaqueID(id)) return NotFound();

  auto resolved = resolver_->GetByOpaqueID(ctx, id);
  if (!resolved || !*resolved) return NotFound();
  const ServedTransfer& t = (*resolved)->transfer;
  if (t.cache_path.empty() || !ServedState(t.state)) return NotFound();

  auto file = (*resolved)->cache.OpenCachedFile(t.cache_path);
  if (!file) {
    // Only kUnsafeCachePath refusals are logged; other open failures answer 404 silently.
    if (file.error().Is(kUnsafeCachePath)) {
      base::Logf("[MEDIA] refused {} on instance {}: {}", id, (*resolved)->instance, file.error().Message());
    }
    return NotFound();
  }
  struct stat st{};
  // fstat runs on the opened descriptor, so the checks describe the very file that is served;
  // directories and other non-regular files are refused.
  if (::fstat(file->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return NotFound();
  // A file of another size than the one verified at download is not this transfer's content.
  if (t.actual_size > 0 && st.st_size != t.actual_size) {
    base::Logf("[MEDIA] refused {} on instance {}: cached file is {} bytes, {} recorded", id,
               (*resolved)->instance, static_cast<int64_t>(st.st_size), t.actual_size);
    return NotFound();
  }

  ContentInfo info;
  info.size = st.st_size;
  // Floored to whole seconds because HTTP dates carry no fraction: 08:49:37.700 becomes 08:49:37,
  // so a client echoing Last-Modified compares equal.
  if (t.cached_at) info.modified = std::chrono::floor<std::chrono::seconds>(*t.cached_at);
  // Only a full 32-byte digest gives a validator, 64 hex digits in quotes as a strong tag;
  // anything else leaves no ETag.
  if (t.actual_sha256.size() == 32) info.etag = "\"" + base::HexEncode(t.actual_sha256) + "\"";
  ServeDecision d = DecideServe(ConditionsOf(req), info);

  platform::HttpResponse r;
  r.status = d.status;
  // These two headers go on every status from the decision, 304 and 412 included, ahead of the
  // decision's own headers.
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Cache-Control", "private, no-store");
  for (auto& h : d.headers) r.headers.push_back(std::move(h));
  switch (d.status) {
    case 200:
    case 206:
      r.content_type = LocalMediaContentType(t);
      // Anything not shown inline (documents of any type) is only ever a download, never a page
      // of this origin.
      if (r.content_type == "application/octet-stream") r.headers.emplace_back("Content-Disposition", "attachment");
      // The server reads the window on its connection thread: ask the kernel to read ahead of it.
      ::posix_fadvise(file->Get(), d.window.start, d.window.length, POSIX_FADV_SEQUENTIAL);
      // Release hands the descriptor to the region, so it stays open after file goes out of scope;
      // the region covers only the decided window.
      r.file = std::make_shared<const platform::FileRegion>(file->Release(), d.window.start, d.window.length);
      break;
    case 416:
      r.content_type = "text/plain; charset=utf-8";
      r.body = "requested range not satisfiable\n";
      break;
    default:  // 304 and 412 carry no body
      break;
  }
  return r;
}

Handler NewHandler(std::shared_ptr<const TransferResolver> resolver) { return Handler(std::move(resolver)); }

}  // namespace vyn::media
