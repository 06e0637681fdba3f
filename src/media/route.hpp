#pragma once
// The local media route: "/media/<opaque id>" answered with the cached file of the transfer behind
// the identifier, found across every instance (the active one first). Files are streamed from
// the cache, confined to its root, never read whole.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "media/cache.hpp"
#include "media/opaque_id.hpp"
#include "platform/http_types.hpp"

namespace vyn::media {

// What the route reads of a transfer record.
struct ServedTransfer {
  std::string state;  // "cached", "pending_upload", "uploaded" and "synchronized" are served
  std::string mime;   // declared MIME type
  std::string cache_path;
  std::optional<base::SysTime> cached_at;  // the file's modification time; none: no date validators
  int64_t actual_size = 0;                 // size of the cached file; 0: not recorded
  std::string actual_sha256;               // the file's SHA-256, 32 raw bytes; empty: not recorded
};

// A transfer found for an identifier, with the cache its file must be read from.
struct ResolvedTransfer {
  ServedTransfer transfer;
  Cache cache;
  std::string instance;
};

// GetByOpaqueID (context, identifier) → the transfer, none when not found, or an error.
// Implementations may be called from several threads at once.
class TransferResolver {
 public:
  virtual ~TransferResolver() = default;
  virtual base::Result<std::optional<ResolvedTransfer>> GetByOpaqueID(const base::Context& ctx,
                                                                      const std::string& id) const = 0;
};

// One instance as the resolver sees it.
struct MediaSource {
  std::string instance;  // its name, for the log
  Cache cache;           // the null cache: the instance is skipped
  // Its transfer store's lookup by opaque identifier; empty: the instance is skipped.
  std::function<base::Result<std::optional<ServedTransfer>>(const base::Context&, const std::string& id)> lookup;
};
// The instances to search, the active one first, then the others in registry order. Called once
// per request; it should copy what it needs under its own lock and return.
using MediaSourcesFn = std::function<std::vector<MediaSource>()>;

// Searches the instances in order; the first store that knows the identifier wins. A store's
// error is logged ("[MEDIA] resolve <id> on instance <name>: <error>") and the search goes on, so
// the resolver itself never fails.
class MultiInstanceResolver final : public TransferResolver {
 public:
  explicit MultiInstanceResolver(MediaSourcesFn sources) : sources_(std::move(sources)) {}
  base::Result<std::optional<ResolvedTransfer>> GetByOpaqueID(const base::Context& ctx,
                                                              const std::string& id) const override;

 private:
  MediaSourcesFn sources_;
};

// The route's view of a transfer record (any type with the transfer store's field names).
template <class T>
ServedTransfer ServedFrom(const T& t) {
  return ServedTransfer{t.State, t.MIME, t.CachePath, t.CachedAt, t.ActualSize, t.ActualSHA256};
}

// A MediaSource lookup over a transfer store's GetByOpaqueID; a null store finds nothing.
template <class Store>
auto LookupFrom(std::shared_ptr<Store> store) {
  return [store = std::move(store)](const base::Context& ctx,
                                    const std::string& id) -> base::Result<std::optional<ServedTransfer>> {
    if (!store) return std::optional<ServedTransfer>();
    auto r = store->GetByOpaqueID(ctx, id);
    if (!r) return r.error();
    if (!*r) return std::optional<ServedTransfer>();
    return std::optional<ServedTransfer>(ServedFrom(**r));
  };
}

// The states whose file may be served.
bool ServedState(std::string_view state);

// The MIME type cut at ";" and trimmed when it begins with "image/", "video/" or "audio/"
// (case-sensitive); "application/octet-stream" otherwise.
std::string LocalMediaContentType(const ServedTransfer& t);

// The route. Stateless: ServeHTTP may run on several threads at once.
class Handler {
 public:
  explicit Handler(std::shared_ptr<const TransferResolver> resolver) : resolver_(std::move(resolver)) {}

  // GET or HEAD of "/media/<id>": 200, 206, 304, 412 or 416 with the file (as a file body), or the
  // plain-text 404 ("404 page not found\n") when the identifier is malformed or unknown, the
  // transfer is not in a served state, or its file cannot be opened inside its cache. Any other
  // method: 405 with "Allow: GET, HEAD". req.path is the escaped path.
  platform::HttpResponse ServeHTTP(const platform::HttpRequest& req,
                                   const base::Context& ctx = base::Context::Background()) const;

 private:
  std::shared_ptr<const TransferResolver> resolver_;
};

Handler NewHandler(std::shared_ptr<const TransferResolver> resolver);

}  // namespace vyn::media
