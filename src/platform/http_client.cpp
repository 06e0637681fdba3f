/*
 * Runs single GET or POST exchanges through libcurl's easy interface, with OnData collecting the
 * body into the caller's HttpBody up to a byte cap. Each call makes its own transfer handle, freed
 * on return, after GlobalInit has run curl_global_init once per process. OnProgress lets the
 * context abort a running transfer, and a cut at the cap is turned back into success so the
 * shortened body is still returned. HttpPost also picks the cap from the status and adds the extra
 * CA file to the trust store through OnSslCtx.
 */
#include "platform/http_client.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "platform/tls_trust.hpp"

namespace vyn::platform {

namespace {

// Shared by a transfer and OnData: out is the body being filled and cap is its current limit. Only
// HttpPost sets curl, so HttpGet keeps one cap for every status.
struct Sink {
  std::string* out;
  size_t cap;
  bool capped = false;
  // With a transfer: the cap of a non-2xx answer, chosen once the status is known.
  CURL* curl = nullptr;
  size_t capNon2xx = 0;
  // Set on the first body chunk, so the status is read only once; an answer with no body never
  // switches the cap.
  bool statusSeen = false;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->curl && !sink->statusSeen) {
    sink->statusSeen = true;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    // With maxBytes 4096 and capNon2xx 512, a 404 answer keeps at most 512 bytes from its first
    // chunk on.
    if (status < 200 || status > 299) sink->cap = sink->capNon2xx;
  }
  size_t len = size * n;
  // This cannot wrap: the cap only changes while out is still empty, and the append below never
  // goes past cap.
  size_t room = sink->cap - sink->out->size();
  if (len > room) {
    // The cap is reached: keep what fits and end the transfer (a short count stops curl).
    sink->out->append(data, room);
    sink->capped = true;
    // capped tells the caller that the CURLE_WRITE_ERROR it gets back means a cut body, not a
    // failed transfer.
    return room;
  }
  sink->out->append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* ctx = static_cast<const base::Context*>(user);
  // Any nonzero return aborts with CURLE_ABORTED_BY_CALLBACK, so a cancellation takes effect at
  // curl's next progress call.
  return ctx->Done() ? 1 : 0;
}

// Called once the system store is loaded: VYN_EXTRA_CA_CERTS adds to it.
CURLcode OnSslCtx(CURL*, void* sslCtx, void*) {
  std::string extra = ExtraCACertsFile();
  // With no extra file named, the system store is used unchanged; a file that cannot be added
  // fails the transfer with CURLE_SSL_CACERT_BADFILE.
  if (extra.empty()) return CURLE_OK;
  return AddPEMCertificates(static_cast<SSL_CTX*>(sslCtx), extra) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

void GlobalInit() {
  static std::once_flag once;
  // call_once runs the process-wide setup exactly once, even when the first requests start on
  // several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

base::Result<HttpBody> HttpGet(const base::Context& ctx, const std::string& url, size_t maxBytes) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Error("http get: cannot create a transfer");
  HttpBody res;
  // curl stays null here, so OnData never reads the status and maxBytes applies to every answer.
  Sink sink{&res.body, maxBytes};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Both the first address and every redirect target are held to http and https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Progress callbacks are off by default; without this, OnProgress never runs and a cancellation
  // waits for the timeout.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
    // A deadline that has already passed gives a negative remainder; the 1 ms floor still sets a
    // limit, since 0 would mean none.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  }
  CURLcode rc = curl_easy_perform(c);
  // A write error with capped set only means the body was cut at the cap, so the status is still
  // read below.
  if (rc == CURLE_WRITE_ERROR && sink.capped) rc = CURLE_OK;
  if (rc == CURLE_ABORTED_BY_CALLBACK) return base::Errorf("http get: {}", ctx.Err() ? ctx.Err()->Message() : "cancelled");
  if (rc != CURLE_OK) return base::Errorf("http get: {}", curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  res.status = static_cast<int>(status);
  return res;
}

base::Result<HttpBody> HttpPost(const base::Context& ctx, const HttpPostRequest& req) {
  GlobalInit();
  if (auto err = ctx.Err()) return base::Wrap("http post", *err);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Error("http post: cannot create a transfer");
  CURL* c = curl.get();
  HttpBody res;
  // Passing the handle lets OnData read the status on the first chunk and switch to
  // maxBytesNon2xx.
  Sink sink{&res.body, req.maxBytes, false, c, req.maxBytesNon2xx};
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS, so req.body must stay alive and unchanged until
  // curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  auto limit = req.timeout;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    // The shorter limit wins: a 5000 ms timeout with 300 ms left on the deadline gives 300, and a
    // timeout of 0 takes the remainder alone.
    if (limit.count() == 0 || left < limit) limit = left;
  }
  // With neither a timeout nor a deadline no limit is set, and only cancellation can end a stalled
  // exchange.
  if (limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && sink.capped) rc = CURLE_OK;
  if (rc == CURLE_ABORTED_BY_CALLBACK) return base::Errorf("http post: {}", ctx.Err() ? ctx.Err()->Message() : "cancelled");
  if (rc != CURLE_OK) return base::Errorf("http post: {}", curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  res.status = static_cast<int>(status);
  return res;
}

}  // namespace vyn::platform
