/*
 * Uploads one local media file through a grant issued by the relay. Upload checks the request,
 * opens the file without blocking and hashes it once in CheckLocalFile. It then asks the relay for
 * a grant and either returns the proxy URL of an earlier upload, or checks the grant, streams the
 * file in a single curl PUT and asks the relay to complete it. During the PUT, ReadBody hashes and
 * counts the bytes again through a BodyReader, so a file that changed after the first check is
 * caught. OnProgress aborts the transfer when the context ends or StallWatch sees no progress.
 * Every failure leaves as a MediaUploadError built by Code, with a fixed code and retry flag.
 */
#include "crm/media_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <fmt/format.h>

#include "base/crypto.hpp"
#include "platform/safe_http.hpp"
#include "platform/tls_trust.hpp"

namespace vyn::crm {

namespace {

using base::Error;

// Accepts letters, digits and the listed symbols, which together make the HTTP token alphabet;
// spaces, separators such as "/" or ";" and quotes are refused.
bool TokenChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// An empty string is not a token. This rule is what rejects "image/" and empty header names or
// parameter values.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!TokenChar(c)) return false;
  return true;
}
// Used for MessageID and for each segment of an UploadID.
bool IDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
// ASCII controls 0 to 31 and DEL; callers pass unsigned char, so bytes of 128 and above never
// count as control.
bool IsControl(unsigned char c) { return c < 32 || c == 127; }

// Dot-separated non-empty segments of [A-Za-z0-9_-].
bool DottedID(std::string_view s) {
  // Examples: "a.b-1" passes; "", ".a", "a..b" and "a." fail because one of their segments is
  // empty.
  if (s.empty()) return false;
  bool segmentEmpty = true;
  for (char c : s) {
    if (c == '.') {
      // A dot that follows the start or another dot closes an empty segment.
      if (segmentEmpty) return false;
      segmentEmpty = true;
    } else if (IDChar(c)) {
      segmentEmpty = false;
    } else {
      return false;
    }
  }
  // A trailing dot leaves the last segment empty.
  return !segmentEmpty;
}

// Strips every character found in set from both ends. The result is a view into s, so s must
// outlive it.
std::string_view Trim(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Attaches cause, when given, as the underlying error of the coded MediaUploadError.
Error Code(std::string_view code, bool retryable, std::optional<Error> cause = std::nullopt) {
  return MediaUploadError(code, retryable, std::move(cause));
}

// A running SHA-256 over OpenSSL's EVP interface.
class Hasher {
 public:
  // Each Hasher hashes one stream; Hex finalises the digest, so it yields one result per instance.
  Hasher() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(const char* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string Hex() {
    std::array<unsigned char, 32> d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Closes the descriptor when it goes out of scope, so every early return in Upload releases the
// file.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Regular file of the stated size and digest, read from the start.
base::Status CheckLocalFile(int fd, const MediaUploadRequest& r) {
  struct stat st {};
  // A FIFO, device or directory, or a size other than the declared one, fails before any byte is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != r.Size) return Code("local_media_integrity", false);
  Hasher h;
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  for (;;) {
    // pread takes an explicit offset and leaves the file offset alone, so Put can later read the
    // same descriptor from byte 0 without a seek.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Code("local_media_unavailable", false, Error(std::string("read local media: ") + strerror(errno)));
    }
    if (n == 0) break;
    h.Add(buf.data(), size_t(n));
    total += n;
  }
  // Checked again after reading because the file may have grown or shrunk since fstat, e.g. a file
  // appended to after fstat gives total > Size.
  if (total != r.Size || h.Hex() != r.SHA256) return Code("local_media_integrity", false);
  return base::Ok();
}

// The body of the PUT: the file from its start, hashed and counted as it goes, never more than
// size bytes.
struct BodyReader {
  // sent is both the bytes already handed to curl and the offset of the next read; hash only sees
  // bytes that went into the body.
  BodyReader(int f, int64_t n) : fd(f), size(n) {}
  int fd;
  int64_t size;
  int64_t sent = 0;
  Hasher hash;
  bool shortFile = false;
  std::optional<Error> readError;
};

// The curl read callback. Each chunk is capped to the remaining declared size, so the body never
// exceeds Size. Example: Size 10, sent 8, and curl offering 16384 bytes of room gives a read of at
// most 2.
size_t ReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* b = static_cast<BodyReader*>(user);
  size_t room = size * n;
  int64_t left = b->size - b->sent;
  // Returning 0 tells curl the body is complete.
  if (left <= 0) return 0;
  if (int64_t(room) > left) room = size_t(left);
  for (;;) {
    ssize_t got = ::pread(b->fd, buf, room, b->sent);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      b->readError = Error(std::string("read local media: ") + strerror(errno));
      return CURL_READFUNC_ABORT;
    }
    // An end of file before Size bytes means the file shrank after its length went out as
    // Content-Length.
    if (got == 0) {
      // The file became shorter than the length already announced.
      b->shortFile = true;
      return CURL_READFUNC_ABORT;
    }
    b->hash.Add(buf, size_t(got));
    b->sent += got;
    return size_t(got);
  }
}

// The answer's body is not wanted: the first byte of it ends the transfer.
size_t DropBody(char*, size_t size, size_t n, void* user) {
  // Returning fewer bytes than offered makes curl fail with CURLE_WRITE_ERROR. The flag lets Put
  // tell this deliberate stop apart from a real write error.
  if (size * n == 0) return 0;
  *static_cast<bool*>(user) = true;
  return 0;
}

struct Progress {
  const base::Context* ctx;
  StallWatch watch;
  bool stalled = false;
};

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. stalled records which of
// the two reasons applied, so Put can report it.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* p = static_cast<Progress*>(user);
  if (p->ctx->Done()) return 1;
  if (p->watch.Stalled(StallWatch::Clock::now(), int64_t(ulnow), int64_t(dlnow))) {
    p->stalled = true;
    return 1;
  }
  return 0;
}

// Adds the extra PEM certificates to the TLS context; an empty file name adds nothing. A failure
// to add them fails the transfer with CURLE_SSL_CACERT_BADFILE.
CURLcode OnSslCtx(CURL*, void* sslCtx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  if (file->empty()) return CURLE_OK;
  return platform::AddPEMCertificates(static_cast<SSL_CTX*>(sslCtx), *file) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// curl_global_init is not safe to run concurrently, and Upload may run on several threads, so
// call_once runs it exactly once per process.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Headers curl would otherwise add on its own, removed so that only what is asked goes out.
constexpr std::array<const char*, 3> kSuppressed = {"User-Agent:", "Accept:", "Expect:"};

// Builds and performs the PUT, then maps the outcome in a fixed order: local read problems first,
// then cancellation or stall, then curl errors, then the HTTP status.
base::Status Put(const base::Context& ctx, const MediaUploadOptions& o, const MediaUploadRequest& r,
           const MediaUploadGrant& g, int fd) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Code("invalid_upload_grant", false, Error("cannot create a transfer"));
  CURL* c = curl.get();
  curl_slist* list = nullptr;
  // A bare "Name:" entry makes curl drop its own header of that name.
  for (const char* h : kSuppressed) list = curl_slist_append(list, h);
  for (const auto& [name, value] : g.RequiredHeaders) {
    // An empty value needs curl's "Name;" form, "Name:" would remove the header.
    std::string line = value.empty() ? CanonicalHeaderName(name) + ";" : CanonicalHeaderName(name) + ": " + value;
    // curl_slist_append copies the string, so the temporary line may die after this call.
    list = curl_slist_append(list, line.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  // Lives on this stack frame for the whole perform, since curl holds its address as READDATA.
  BodyReader body(fd, r.Size);
  bool bodyDropped = false;
  // Example: a stallTimeout of 0 ms becomes 30000 ms.
  auto stall = o.stallTimeout < std::chrono::milliseconds(1) ? std::chrono::milliseconds(30000) : o.stallTimeout;
  Progress progress{&ctx, StallWatch(stall, StallWatch::Clock::now())};
  // Must stay alive until perform returns, because OnSslCtx reads it through the SSL_CTX_DATA
  // pointer.
  const std::string caFile = o.extraCAFile ? *o.extraCAFile : platform::ExtraCACertsFile();

  // Limiting the protocols to http and https makes any other scheme fail with
  // CURLE_UNSUPPORTED_PROTOCOL, which maps to invalid_upload_grant.
  bool built = curl_easy_setopt(c, CURLOPT_URL, g.PutURL.c_str()) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  if (!built) return Code("invalid_upload_grant", false, Error("cannot build the PUT request"));
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  // A known length makes curl send Content-Length rather than a chunked body.
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.Size));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DropBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &bodyDropped);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Redirects are not followed, so any 3xx ends as put_redirect.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off proxying, including proxies set in the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &caFile);
  // Without NOSIGNAL, curl's timeouts may use signals, which is not allowed on a multi-threaded
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // At least 1 ms, because 0 would make curl use its own default connect timeout.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(o.connectTimeout.count(), 1)));
  // Progress callbacks only run with NOPROGRESS off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);

  CURLcode rc = curl_easy_perform(c);
  // DropBody stops at the first byte of the answer, after the status line has arrived, so that
  // stop counts as success and the status is read below.
  if (rc == CURLE_WRITE_ERROR && bodyDropped) rc = CURLE_OK;
  // An abort started by ReadBody is reported as the local cause rather than as a curl error.
  if (body.readError) return Code("local_media_unavailable", false, *body.readError);
  if (body.shortFile) return Code("local_media_changed", false);
  // The context's own error wins; a stall comes next. A callback abort with neither falls through
  // to put_unavailable.
  if (rc != CURLE_OK && (rc == CURLE_ABORTED_BY_CALLBACK || ctx.Done())) {
    if (auto err = ctx.Err()) return Code("put_timeout", true, *err);
    if (progress.stalled)
      return Code("put_timeout", true,
                  Error(fmt::format("PUT made no progress for {} ms", stall.count()), std::string(base::kDeadlineExceeded)));
  }
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
    return Code("invalid_upload_grant", false, Error(curl_easy_strerror(rc)));
  if (rc != CURLE_OK) return Code("put_unavailable", true, Error(curl_easy_strerror(rc)));

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) {
    // A 2xx still fails when the streamed bytes differ from the checked file. Example: content
    // rewritten at the same length passes the size check but changes the hash.
    if (body.sent != r.Size || body.hash.Hex() != r.SHA256) return Code("local_media_changed", false);
    return base::Ok();
  }
  if (status == 401 || status == 403) return Code("put_unauthorized", false);
  // 412 is retryable, unlike the other 4xx answers, which end as put_rejected.
  if (status == 412) return Code("put_precondition", true);
  if (status == 429 || status >= 500) return Code("put_retryable_status", true);
  if (status >= 300 && status <= 399) return Code("put_redirect", false);
  return Code("put_rejected", false);
}

}  // namespace

// Any change in either count restarts the clock. Example: with a limit of 30000 ms and no change
// since t=0, t=30000 ms is not yet stalled but t=30001 ms is.
bool StallWatch::Stalled(Clock::time_point now, int64_t sent, int64_t received) {
  if (sent != sent_ || received != received_) {
    sent_ = sent;
    received_ = received;
    last_ = now;
    return false;
  }
  return now - last_ > limit_;
}

// Uppercases the first letter and every letter after a hyphen and lowercases the rest, e.g.
// "x-API-key" becomes "X-Api-Key". A letter after a digit stays lower, as in "Content-Md5".
std::string CanonicalHeaderName(std::string_view name) {
  if (!IsToken(name)) return "";
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    else if (!upper && ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    upper = ch == '-';
  }
  return out;
}

// Trace for "audio/ogg; codecs=opus": the type "audio/ogg" has both parts as tokens; the parameter
// "codecs=opus" is trimmed and split at its single "=". Quoted values, empty parameters such as a
// trailing ";" and a second "=" all fail.
bool ValidUploadMIME(std::string_view mediaType, std::string_view mime) {
  if (mediaType != "image" && mediaType != "video" && mediaType != "audio") return false;
  if (mime.empty() || mime.size() > 255) return false;
  for (unsigned char c : mime)
    if (IsControl(c)) return false;
  size_t semi = mime.find(';');
  std::string_view type = mime.substr(0, semi);
  // The prefix match is case-sensitive, so "IMAGE/png" fails for mediaType "image".
  if (!type.starts_with(std::string(mediaType) + "/")) return false;
  if (!IsToken(type.substr(0, mediaType.size())) || !IsToken(type.substr(mediaType.size() + 1))) return false;
  while (semi != std::string_view::npos) {
    std::string_view rest = mime.substr(semi + 1);
    size_t next = rest.find(';');
    std::string_view param = Trim(rest.substr(0, next), " \t");
    // semi moves to the absolute index of the next ";" in mime, or npos after the last parameter.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || eq == 0 || param.find('=', eq + 1) != std::string_view::npos) return false;
    std::string_view name = param.substr(0, eq), value = param.substr(eq + 1);
    if (name.size() > 64 || !IsToken(name)) return false;
    if (value.empty() || value.size() > 128 || !IsToken(value)) return false;
  }
  return true;
}

base::Status ValidateMediaUploadRequest(const MediaUploadRequest& r) {
  auto invalid = [] { return base::Status(Code("invalid_metadata", false)); };
  const std::string& id = r.InstanceID;
  int64_t n = 0;
  // Only a positive decimal that fits int64, with no sign or leading zero, passes: "", "0", "007",
  // "+5" and overflowing digit strings (ec set by from_chars) all fail.
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  bool digits = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || id[0] == '0' || ec != std::errc() || end != id.data() + id.size() || n <= 0) return invalid();
  if (r.MessageID.empty() || r.MessageID.size() > 256 || !std::all_of(r.MessageID.begin(), r.MessageID.end(), IDChar))
    return invalid();
  // The whitespace trim is only used for the emptiness and dot checks. The stored name must also
  // be under 256 bytes and contain no slash or backslash, so it is a bare name.
  std::string_view trimmed = Trim(r.FileName, " \t\r\n\v\f");
  if (r.FileName.size() >= 256 || trimmed.empty() || r.FileName == "." || r.FileName == ".." || trimmed == "." ||
      trimmed == ".." || r.FileName.find_first_of("/\\") != std::string::npos)
    return invalid();
  for (unsigned char c : r.FileName)
    if (IsControl(c)) return invalid();
  // SHA256 must be exactly 64 lowercase hex digits.
  if (r.Size <= 0 || r.SHA256.size() != 64) return invalid();
  for (char c : r.SHA256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return invalid();
  if (!ValidUploadMIME(r.MediaType, r.MIMEType)) return Code("invalid_media_mime", false);
  // ValidUploadMIME has already limited MediaType to image, video or audio. Video may reach 64
  // MiB; the others reach 16 MiB.
  int64_t limit = r.MediaType == "video" ? kMaxVideoUploadBytes : kMaxImageAudioUploadBytes;
  if (r.Size > limit) return Code("media_too_large", false);
  return base::Ok();
}

base::Status ValidateMediaUploadGrant(const MediaUploadGrant& g) {
  auto invalid = [] { return base::Status(Code("invalid_upload_grant", false)); };
  if (!DottedID(g.UploadID)) return invalid();
  // libcurl reads "https:///x" as host "x": the authority must be written.
  size_t sep = g.PutURL.find("://");
  if (sep == std::string::npos || sep + 3 >= g.PutURL.size() || g.PutURL[sep + 3] == '/') return invalid();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so the scheme check below decides what is
  // allowed.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, g.PutURL.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return invalid();
  auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return invalid();
  // part returns nullopt for an absent component, so any user, password or fragment fails.
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_FRAGMENT)) return invalid();
  // A "#" with nothing after it is still a fragment in the text.
  if (g.PutURL.find('#') != std::string::npos) return invalid();
  // Plain http is only accepted toward a loopback host.
  if (*scheme != "https" && !(*scheme == "http" && platform::IsLoopbackHost(*host))) return invalid();
  // Duplicates are found after canonicalisation, so "content-type" and "Content-Type" collide.
  std::set<std::string> seen;
  for (const auto& [name, value] : g.RequiredHeaders) {
    std::string canon = CanonicalHeaderName(name);
    if (canon.empty() || value.find_first_of("\r\n") != std::string::npos) return invalid();
    // The request's framing is ours: a grant may not replace it.
    if (canon == "Content-Length" || canon == "Transfer-Encoding" || canon == "Host" || canon == "Connection")
      return invalid();
    // A NUL would cut the header line short when Put hands its c_str to curl.
    for (unsigned char ch : value)
      if (ch == 0) return invalid();
    if (!seen.insert(canon).second) return invalid();
  }
  return base::Ok();
}

RelayMediaUploader::RelayMediaUploader(MediaUploadRelay* relay, MediaUploadOptions options)
    : relay_(relay), o_(std::move(options)) {}

// Cheap checks come before the file is touched, and local checks come before any relay call, so a
// bad or changed file never reaches the relay.
base::Result<MediaUploadResult> RelayMediaUploader::Upload(const base::Context& ctx, const MediaUploadRequest& request,
                                                           const std::string& path) {
  if (auto err = ctx.Err()) return Code("cancelled", true, *err);
  VYN_TRY(ValidateMediaUploadRequest(request));
  Fd f;
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return Code("local_media_unavailable", false, Error(std::string("open local media: ") + strerror(errno)));
  VYN_TRY(CheckLocalFile(f.fd, request));
  // A missing relay is found only after the local file passed its checks, and is retryable.
  if (relay_ == nullptr) return Code("relay_unavailable", true);
  auto grant = relay_->InitMediaUpload(ctx, request);
  if (!grant) return std::move(grant).error();
  // Nothing is PUT and no completion is sent; only the proxy URL is checked and returned.
  if (grant->AlreadyUploaded) {
    if (!ValidMediaProxyURL(grant->MediaProxyURL)) return Code("relay_init_invalid", true);
    return MediaUploadResult{grant->MediaProxyURL};
  }
  VYN_TRY(ValidateMediaUploadGrant(*grant));
  // Reuses the descriptor opened and checked above, which avoids opening the path a second time.
  VYN_TRY(Put(ctx, o_, request, *grant, f.fd));
  // The completion's result, success or error, is returned unchanged.
  return relay_->CompleteMediaUpload(ctx, MediaUploadCompleteRequest{request.InstanceID, grant->UploadID});
}

}  // namespace vyn::crm
