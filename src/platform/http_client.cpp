#include "platform/http_client.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace vyn::platform {

namespace {

struct Sink {
  std::string* out;
  size_t cap;
  bool capped = false;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = sink->cap - sink->out->size();
  if (len > room) {
    // The cap is reached: keep what fits and end the transfer (a short count stops curl).
    sink->out->append(data, room);
    sink->capped = true;
    return room;
  }
  sink->out->append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* ctx = static_cast<const base::Context*>(user);
  return ctx->Done() ? 1 : 0;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

base::Result<HttpBody> HttpGet(const base::Context& ctx, const std::string& url, size_t maxBytes) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Error("http get: cannot create a transfer");
  HttpBody res;
  Sink sink{&res.body, maxBytes};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && sink.capped) rc = CURLE_OK;
  if (rc == CURLE_ABORTED_BY_CALLBACK) return base::Errorf("http get: {}", ctx.Err() ? ctx.Err()->Message() : "cancelled");
  if (rc != CURLE_OK) return base::Errorf("http get: {}", curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  res.status = static_cast<int>(status);
  return res;
}

}  // namespace vyn::platform
