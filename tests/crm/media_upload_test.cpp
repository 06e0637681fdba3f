// The CRM media upload: request, MIME and grant checks as tables, the stall rule, then the PUT
// against a real storage end (tests/peers/upload_peer.js, HTTPS with a throwaway CA).
#include "crm/media_upload.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "peer.hpp"
#include "testutil/child.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::crm {
namespace {

using namespace std::chrono_literals;
using testutil::Certs;
using testutil::Child;

const std::string kProxy = "/api/wa-media/vyn-desktop/downloads/up-1.jpg";

// The media proxy URL that the fake relay returns from every completion, and that an
// already-uploaded grant carries. Tests compare Upload's result against it, which shows the value
// came back from the relay.
MediaUploadRequest Request(const std::string& data, const std::string& type = "image",
                           const std::string& mime = "image/jpeg") {
  // Size and SHA256 are computed from data itself, so a local file written with the same bytes
  // matches both. Type and MIME default to an image, so a caller that wants video must pass both
  // of them together.
  return MediaUploadRequest{.InstanceID = "7",
                            .MessageID = "3EB0ABCDEF",
                            .MediaType = type,
                            .MIMEType = mime,
                            .Size = int64_t(data.size()),
                            .SHA256 = base::Sha256Hex(data),
                            .FileName = "3EB0ABCDEF.jpg"};
}

// Reduces a status to "ok" or to its error category, so a table case can compare a single string.
// The Result overload below does the same for calls that return a value.
std::string CodeOf(const base::Status& st) { return st ? "ok" : st.error().Category(); }
template <typename T>
std::string CodeOf(const base::Result<T>& r) {
  // A result that holds a value counts as "ok" whatever the value is. Only the category of an
  // error is compared.
  return r ? "ok" : r.error().Category();
}

// Each case starts from a valid request and changes one field. The boundaries are tested on both
// sides: a 256-byte message id passes and 257 fails, and a 255-byte file name (251 'f' plus
// ".jpg") passes while 256 bytes fails.
TEST(MediaUploadChecks, Requests) {
  const MediaUploadRequest ok = Request("x");
  struct Case {
    const char* name;
    std::function<void(MediaUploadRequest&)> change;
    const char* code;
  };
  // The size limits as the cases fix them: image and audio allow 16 << 20 = 16,777,216 bytes and
  // fail at 16,777,217 with media_too_large, while video allows 64 << 20 = 67,108,864. The
  // instance id must be a plain positive decimal no larger than 9223372036854775807, the largest
  // signed 64-bit value. So leading zeros, a sign, zero and one more than that limit are all
  // refused.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"instance 007", [](auto& r) { r.InstanceID = "007"; }, "invalid_metadata"},
      {"instance 0", [](auto& r) { r.InstanceID = "0"; }, "invalid_metadata"},
      {"instance -7", [](auto& r) { r.InstanceID = "-7"; }, "invalid_metadata"},
      {"instance +7", [](auto& r) { r.InstanceID = "+7"; }, "invalid_metadata"},
      {"instance 7a", [](auto& r) { r.InstanceID = "7a"; }, "invalid_metadata"},
      {"instance empty", [](auto& r) { r.InstanceID = ""; }, "invalid_metadata"},
      {"instance past 64 bits", [](auto& r) { r.InstanceID = "9223372036854775808"; }, "invalid_metadata"},
      {"instance at 64 bits", [](auto& r) { r.InstanceID = "9223372036854775807"; }, "ok"},
      {"message id empty", [](auto& r) { r.MessageID = ""; }, "invalid_metadata"},
      {"message id 256", [](auto& r) { r.MessageID = std::string(256, 'A'); }, "ok"},
      {"message id 257", [](auto& r) { r.MessageID = std::string(257, 'A'); }, "invalid_metadata"},
      {"message id dot", [](auto& r) { r.MessageID = "a.b"; }, "invalid_metadata"},
      {"file name empty", [](auto& r) { r.FileName = ""; }, "invalid_metadata"},
      {"file name blank", [](auto& r) { r.FileName = "  "; }, "invalid_metadata"},
      {"file name dot", [](auto& r) { r.FileName = "."; }, "invalid_metadata"},
      {"file name dot dot", [](auto& r) { r.FileName = ".."; }, "invalid_metadata"},
      {"file name slash", [](auto& r) { r.FileName = "a/b.jpg"; }, "invalid_metadata"},
      {"file name backslash", [](auto& r) { r.FileName = "a\\b.jpg"; }, "invalid_metadata"},
      {"file name control", [](auto& r) { r.FileName = "a\x01.jpg"; }, "invalid_metadata"},
      {"file name DEL", [](auto& r) { r.FileName = "a\x7f.jpg"; }, "invalid_metadata"},
      {"file name 255 bytes", [](auto& r) { r.FileName = std::string(251, 'f') + ".jpg"; }, "ok"},
      {"file name 256 bytes", [](auto& r) { r.FileName = std::string(252, 'f') + ".jpg"; }, "invalid_metadata"},
      {"size 0", [](auto& r) { r.Size = 0; }, "invalid_metadata"},
      {"sha upper case", [](auto& r) { r.SHA256 = std::string(64, 'A'); }, "invalid_metadata"},
      {"sha 63", [](auto& r) { r.SHA256 = std::string(63, 'a'); }, "invalid_metadata"},
      {"token parameter", [](auto& r) { r.MIMEType = "image/jpeg; q=1"; }, "ok"},
      {"quoted parameter", [](auto& r) { r.MIMEType = "image/jpeg; q=\"1\""; }, "invalid_media_mime"},
      {"capital type", [](auto& r) { r.MIMEType = "Image/jpeg"; }, "invalid_media_mime"},
      {"video type for image", [](auto& r) { r.MIMEType = "video/mp4"; }, "invalid_media_mime"},
      {"document", [](auto& r) { r.MediaType = "document"; r.MIMEType = "document/pdf"; }, "invalid_media_mime"},
      {"empty parameter", [](auto& r) { r.MIMEType = "image/jpeg;"; }, "invalid_media_mime"},
      {"two equals", [](auto& r) { r.MIMEType = "image/jpeg; a=b=c"; }, "invalid_media_mime"},
      {"space in type", [](auto& r) { r.MIMEType = "image/ jpeg"; }, "invalid_media_mime"},
      {"no subtype", [](auto& r) { r.MIMEType = "image/"; }, "invalid_media_mime"},
      {"parameter name 65", [](auto& r) { r.MIMEType = "image/jpeg; " + std::string(65, 'n') + "=v"; }, "invalid_media_mime"},
      {"parameter value 128", [](auto& r) { r.MIMEType = "image/jpeg; n=" + std::string(128, 'v'); }, "ok"},
      {"parameter value 129", [](auto& r) { r.MIMEType = "image/jpeg; n=" + std::string(129, 'v'); }, "invalid_media_mime"},
      {"voice note codec", [](auto& r) { r.MediaType = "audio"; r.MIMEType = "audio/ogg; codecs=opus"; }, "ok"},
      {"audio of 16 MiB", [](auto& r) { r.MediaType = "audio"; r.MIMEType = "audio/ogg"; r.Size = 16 << 20; }, "ok"},
      {"audio one byte more", [](auto& r) { r.MediaType = "audio"; r.MIMEType = "audio/ogg"; r.Size = (16 << 20) + 1; }, "media_too_large"},
      {"image one byte more", [](auto& r) { r.Size = (16 << 20) + 1; }, "media_too_large"},
      {"video of 64 MiB", [](auto& r) { r.MediaType = "video"; r.MIMEType = "video/mp4"; r.Size = 64 << 20; }, "ok"},
      {"video one byte more", [](auto& r) { r.MediaType = "video"; r.MIMEType = "video/mp4"; r.Size = (64 << 20) + 1; }, "media_too_large"},
  };
  for (const auto& c : cases) {
    // Each case gets its own copy of the valid request, so a change made by one case never leaks
    // into the next.
    MediaUploadRequest r = ok;
    c.change(r);
    auto st = ValidateMediaUploadRequest(r);
    EXPECT_EQ(CodeOf(st), c.code) << c.name;
    // Every rejection here must be non-retryable. Its message is the fixed prefix followed by the
    // category, for example "media upload failed: invalid_metadata".
    if (!st) {
      EXPECT_FALSE(IsRetryableMediaUpload(st.error())) << c.name;
      EXPECT_EQ(st.error().Message(), std::string("media upload failed: ") + c.code) << c.name;
    }
  }
}

TEST(MediaUploadChecks, Grants) {
  const MediaUploadGrant ok{.UploadID = "up-1.part_2", .PutURL = "https://storage.example/b/k?sig=1"};
  struct Case {
    const char* name;
    std::function<void(MediaUploadGrant&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, true},
      {"upload id empty", [](auto& g) { g.UploadID = ""; }, false},
      {"upload id double dot", [](auto& g) { g.UploadID = "a..b"; }, false},
      {"upload id leading dot", [](auto& g) { g.UploadID = ".a"; }, false},
      {"upload id trailing dot", [](auto& g) { g.UploadID = "a."; }, false},
      {"upload id slash", [](auto& g) { g.UploadID = "a/b"; }, false},
      {"http to a public host", [](auto& g) { g.PutURL = "http://storage.example/k"; }, false},
      {"http to localhost", [](auto& g) { g.PutURL = "http://localhost:9000/k"; }, true},
      {"http to LOCALHOST", [](auto& g) { g.PutURL = "http://LOCALHOST/k"; }, true},
      {"http to 127.0.0.1", [](auto& g) { g.PutURL = "http://127.0.0.1:9000/k"; }, true},
      {"http to ::1", [](auto& g) { g.PutURL = "http://[::1]:9000/k"; }, true},
      {"http to 10.0.0.1", [](auto& g) { g.PutURL = "http://10.0.0.1/k"; }, false},
      {"user information", [](auto& g) { g.PutURL = "https://u:p@storage.example/k"; }, false},
      {"user alone", [](auto& g) { g.PutURL = "https://u@storage.example/k"; }, false},
      {"fragment", [](auto& g) { g.PutURL = "https://storage.example/k#f"; }, false},
      {"empty fragment", [](auto& g) { g.PutURL = "https://storage.example/k#"; }, false},
      {"no host", [](auto& g) { g.PutURL = "https:///k"; }, false},
      {"other scheme", [](auto& g) { g.PutURL = "ftp://storage.example/k"; }, false},
      {"not a URL", [](auto& g) { g.PutURL = "storage.example/k"; }, false},
      {"header", [](auto& g) { g.RequiredHeaders = {{"x-amz-meta-id", "1"}, {"Content-Type", "image/jpeg"}}; }, true},
      {"header value with LF", [](auto& g) { g.RequiredHeaders = {{"x-a", "1\nX-B: 2"}}; }, false},
      {"header value with CR", [](auto& g) { g.RequiredHeaders = {{"x-a", "1\r"}}; }, false},
      {"header name with LF", [](auto& g) { g.RequiredHeaders = {{"x-a\n", "1"}}; }, false},
      {"header name empty", [](auto& g) { g.RequiredHeaders = {{"", "1"}}; }, false},
      {"header name with space", [](auto& g) { g.RequiredHeaders = {{"x a", "1"}}; }, false},
      {"names differing in case", [](auto& g) { g.RequiredHeaders = {{"x-a", "1"}, {"X-A", "2"}}; }, false},
      {"content length", [](auto& g) { g.RequiredHeaders = {{"content-length", "1"}}; }, false},
      {"transfer encoding", [](auto& g) { g.RequiredHeaders = {{"Transfer-Encoding", "chunked"}}; }, false},
  };
  for (const auto& c : cases) {
    MediaUploadGrant g = ok;
    c.change(g);
    auto st = ValidateMediaUploadGrant(g);
    // Every refused grant shares the one category invalid_upload_grant, so the table only records
    // whether a grant is valid.
    EXPECT_EQ(CodeOf(st), c.valid ? "ok" : "invalid_upload_grant") << c.name;
  }
}

// Each dash-separated word is upper-cased in its first letter and lower-cased in the rest. An
// empty name, a name with a space or a name with a non-ASCII byte gives an empty string.
TEST(MediaUploadChecks, CanonicalHeaderNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"}, {"X-AMZ-META-ID", "X-Amz-Meta-Id"}, {"x", "X"}, {"a b", ""}, {"", ""}, {"é", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderName(in), want) << in;
}

// A StallWatch takes a limit and a start time. Each Stalled call passes the current time and the
// running totals of bytes sent and received. It reports a stall only when more than the limit has
// passed since the last call in which either total grew. In "moving, then stuck" the last growth
// is at 900 ms, so 1500 is fine, and 1901 is 1001 ms later and stalls.
TEST(MediaUploadChecks, OnlyAStallEndsAPut) {
  using Clock = StallWatch::Clock;
  // A default time point is the start, so each step's time is just its millisecond offset.
  const Clock::time_point t0{};
  struct Step {
    int atMs;
    int64_t sent, received;
    bool stalled;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The limit is inclusive: 1000 ms of silence is not yet a stall, 1001 is. In "answer bytes count
  // as progress" the received total grows at 1800, so 2800 is exactly 1000 ms later and passes,
  // while 2801 stalls.
  const std::vector<Case> cases = {
      {"silence up to the limit", {{500, 0, 0, false}, {1000, 0, 0, false}}},
      {"silence past the limit", {{1001, 0, 0, true}}},
      // Ten times the limit in all, never a second without a byte: a slow link is not cut.
      {"slow but moving", {{900, 10, 0, false}, {1800, 20, 0, false}, {2700, 30, 0, false}, {3600, 40, 0, false},
                           {4500, 50, 0, false}, {5400, 60, 0, false}, {6300, 70, 0, false}, {7200, 80, 0, false},
                           {8100, 90, 0, false}, {9000, 100, 0, false}, {9900, 110, 0, false}}},
      {"answer bytes count as progress", {{900, 5, 0, false}, {1800, 5, 3, false}, {2700, 5, 3, false}, {2800, 5, 3, false},
                                          {2801, 5, 3, true}}},
      {"moving, then stuck", {{900, 10, 0, false}, {1500, 10, 0, false}, {1901, 10, 0, true}}},
  };
  for (const auto& c : cases) {
    // A fresh watch for each case, started at t0 with a one-second limit, so no progress carries
    // over between cases.
    StallWatch w(1000ms, t0);
    for (const auto& s : c.steps)
      EXPECT_EQ(w.Stalled(t0 + std::chrono::milliseconds(s.atMs), s.sent, s.received), s.stalled)
          << c.name << " at " << s.atMs;
  }
}

// ---- Against the storage peer ----

// A relay that hands out a configured grant and records what it was asked.
struct FakeRelay : MediaUploadRelay {
  // The grant is returned unchanged by every init, so it is the uploader's own grant checks that
  // decide whether a PUT is made.
  MediaUploadGrant grant;
  std::function<void()> onInit;  // runs inside InitMediaUpload (after the local checks)
  // These lists hold each request given to the relay, in order. An empty inits list shows the
  // uploader stopped before asking the relay for anything.
  std::vector<MediaUploadRequest> inits;
  std::vector<MediaUploadCompleteRequest> completes;
  base::Result<MediaUploadGrant> InitMediaUpload(const base::Context&, const MediaUploadRequest& r) override {
    inits.push_back(r);
    // The hook runs after the request is recorded and before the grant is returned, so a change it
    // makes lands between the uploader's local checks and its PUT.
    if (onInit) onInit();
    return grant;
  }
  // Always succeeds with kProxy. So when a failed Upload leaves completes empty, the uploader
  // never asked for completion.
  base::Result<MediaUploadResult> CompleteMediaUpload(const base::Context&, const MediaUploadCompleteRequest& r) override {
    completes.push_back(r);
    return MediaUploadResult{kProxy};
  }
};

// One peer process serves the whole suite. The certificates are made once, node runs the peer
// script with the localhost certificate and key, and the peer's first output line gives its HTTPS
// and HTTP ports. Every later line is a JSON record of one request, read by NextRecord.
class UploadPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = Certs::Make().release();
    // With no CA certificate the peer is not started and both ports stay 0. SetUp then fails each
    // test instead of running it.
    if (certs_->caCert.empty()) return;
    child_ = new Child("/usr/bin/env",
                       {"node", std::string(VYN_PEERS_DIR) + "/upload_peer.js", "--cert", certs_->localhostCert, "--key",
                        certs_->localhostKey},
                       testutil::EnvironmentWithout({}));
    // Waits up to 60 seconds for the startup line. Anything other than "listening" followed by two
    // numbers fails the setup with the peer's stderr attached.
    std::string line = child_->ReadLine(60s);
    unsigned a = 0, b = 0;
    if (sscanf(line.c_str(), "listening %u %u", &a, &b) != 2) {
      ADD_FAILURE() << "upload peer did not start: '" << line << "'\n" << child_->Stderr();
      return;
    }
    https_ = uint16_t(a);
    http_ = uint16_t(b);
  }
  // The pointers are nulled after deletion so that no stale object is left behind once the suite
  // ends.
  static void TearDownTestSuite() {
    delete child_;
    delete certs_;
    child_ = nullptr;
    certs_ = nullptr;
  }
  // A zero HTTPS port means the peer did not start, so each test stops here before uploading.
  void SetUp() override { ASSERT_NE(https_, 0); }

  static std::string Https(const std::string& path) { return "https://localhost:" + std::to_string(https_) + path; }
  static std::string Http(const std::string& path) { return "http://127.0.0.1:" + std::to_string(http_) + path; }

  // The peer's record of the next request that ended; records of "/stall" are passed over
  // unless asked for (a cancelled PUT may or may not have got there).
  static base::Json NextRecord(bool stalls = false) {
    for (;;) {
      // Records arrive one JSON object per line, in the order requests end. An empty line after
      // the 120-second wait fails the test and yields an empty object.
      std::string line = child_->ReadLine(120s);
      if (line.empty()) {
        ADD_FAILURE() << "no record from the upload peer\n" << child_->Stderr();
        return base::Json::object();
      }
      base::Json rec = base::Json::parse(line);
      // Stall records are skipped by default because a cancelled or timed-out PUT may leave one
      // behind at no fixed point. If it were not skipped, a later read by path could take it for
      // its own record.
      if (stalls || rec.value("path", "") != "/stall") return rec;
    }
  }

  std::string File(const std::string& data) {
    // The counter gives each call a new name in this test's temp dir, so files written within one
    // test never overwrite each other.
    std::string path = dir_.Join("media-" + std::to_string(++files_));
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  MediaUploadOptions Options() const {
    // Every uploader trusts the suite's throwaway CA through extraCAFile unless a case clears it.
    MediaUploadOptions o;
    o.extraCAFile = certs_->caCert;
    return o;
  }

  static Certs* certs_;
  static Child* child_;
  static uint16_t https_, http_;
  // These members are made fresh for each test: the temp dir, the counter for file names, and a
  // relay shared by tests that make a single upload.
  testutil::TempDir dir_;
  int files_ = 0;
  FakeRelay relay_;
};
Certs* UploadPeer::certs_ = nullptr;
Child* UploadPeer::child_ = nullptr;
uint16_t UploadPeer::https_ = 0;
uint16_t UploadPeer::http_ = 0;

// Three ways of reaching the peer are each checked end to end. The peer must record a complete PUT
// whose length and SHA-256 match the file, with Content-Length set and the grant's header present.
// None of the listed default client headers may appear.
TEST_F(UploadPeer, TheFileArrivesWholeWithOnlyTheHeadersAsked) {
  const std::string data = base::RandomBytes(300'000);
  const std::string path = File(data);
  const std::string ca = certs_->caCert;
  struct Case {
    const char* name;
    std::string url;
    bool optionCA;  // else VYN_EXTRA_CA_CERTS
  };
  const std::vector<Case> cases = {{"https, CA by option", Https("/ok/a"), true},
                                   {"https, CA from VYN_EXTRA_CA_CERTS", Https("/ok/b"), false},
                                   {"http to loopback", Http("/ok/c"), true}};
  for (const auto& c : cases) {
    FakeRelay relay;
    // The header name is given in lower case and is expected at the peer as X-Amz-Meta-Message.
    relay.grant = {.UploadID = "up-1", .PutURL = c.url, .RequiredHeaders = {{"x-amz-meta-message", "3EB0ABCDEF"}}};
    MediaUploadOptions o = Options();
    // In the environment case the option is cleared and the CA path is put in VYN_EXTRA_CA_CERTS
    // before the uploader is built. The variable is removed right after Upload and before the
    // ASSERT, so a failure cannot leave it set for a later case or test.
    if (!c.optionCA) {
      o.extraCAFile.reset();
      ::setenv("VYN_EXTRA_CA_CERTS", ca.c_str(), 1);
    }
    RelayMediaUploader up(&relay, o);
    auto r = up.Upload(base::Context::Background(), Request(data), path);
    ::unsetenv("VYN_EXTRA_CA_CERTS");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->MediaProxyURL, kProxy) << c.name;
    base::Json rec = NextRecord();
    EXPECT_EQ(rec["method"], "PUT") << c.name;
    EXPECT_EQ(rec["complete"], true) << c.name;
    EXPECT_EQ(rec["length"], data.size()) << c.name;
    EXPECT_EQ(rec["sha256"], base::Sha256Hex(data)) << c.name;
    const base::Json& h = rec["headers"];
    EXPECT_EQ(h.value("Content-Length", ""), std::to_string(data.size())) << c.name;
    EXPECT_EQ(h.value("X-Amz-Meta-Message", ""), "3EB0ABCDEF") << c.name << " " << h.dump();
    for (const char* absent : {"User-Agent", "Accept-Encoding", "Expect", "Transfer-Encoding", "Accept"})
      EXPECT_FALSE(h.contains(absent)) << c.name << ": " << absent << " in " << h.dump();
    // Each upload makes exactly one init and one completion. The completion carries the request's
    // instance id and the grant's upload id.
    ASSERT_EQ(relay.inits.size(), 1u);
    EXPECT_EQ(relay.inits[0].SHA256, base::Sha256Hex(data));
    ASSERT_EQ(relay.completes.size(), 1u);
    EXPECT_EQ(relay.completes[0].InstanceID, "7");
    EXPECT_EQ(relay.completes[0].UploadID, "up-1");
  }
}

// The peer answers a PUT to /status/<code> with that status. 301 and 307 map to put_redirect, and
// 401 and 403 to put_unauthorized. 412 maps to a retryable put_precondition, 429, 500 and 503 to
// put_retryable_status, and 404 and 409 to put_rejected, while 201 succeeds.
TEST_F(UploadPeer, AnswersMapToCodes) {
  const std::string data = base::RandomBytes(50'000);
  const std::string path = File(data);
  struct Case {
    int status;
    const char* code;
    bool retryable;
  };
  const std::vector<Case> cases = {{307, "put_redirect", false},    {301, "put_redirect", false},
                                   {401, "put_unauthorized", false}, {403, "put_unauthorized", false},
                                   {412, "put_precondition", true},  {429, "put_retryable_status", true},
                                   {500, "put_retryable_status", true}, {503, "put_retryable_status", true},
                                   {404, "put_rejected", false},     {409, "put_rejected", false},
                                   {201, "ok", false}};
  for (const auto& c : cases) {
    FakeRelay relay;
    relay.grant = {.UploadID = "up-2", .PutURL = Https("/status/" + std::to_string(c.status))};
    RelayMediaUploader up(&relay, Options());
    auto r = up.Upload(base::Context::Background(), Request(data), path);
    EXPECT_EQ(CodeOf(r), c.code) << c.status;
    if (!r) {
      EXPECT_EQ(IsRetryableMediaUpload(r.error()), c.retryable) << c.status;
    }
    // Only a successful PUT leads to CompleteMediaUpload.
    EXPECT_EQ(relay.completes.size(), r ? 1u : 0u) << c.status;
    // One request per upload: a redirect is not followed (the next record is the next case's).
    base::Json rec = NextRecord();
    EXPECT_EQ(rec["path"], "/status/" + std::to_string(c.status));
    // For every status the peer records the full body length.
    EXPECT_EQ(rec["length"], data.size()) << c.status;
  }
}

// With a 300 ms stall limit the PUT must end with a retryable put_timeout and no completion. The
// peer's /stall record is read explicitly and shows that the body never arrived whole.
TEST_F(UploadPeer, AServerThatStopsReadingEndsInAStallTimeout) {
  // Larger than what the two sockets' buffers take in, so the body itself stops moving.
  const std::string data = std::string("\x00\x00\x00\x18" "ftypmp42", 12) + base::RandomBytes(32 << 20);
  const std::string path = File(data);
  relay_.grant = {.UploadID = "up-3", .PutURL = Https("/stall")};
  MediaUploadOptions o = Options();
  o.stallTimeout = 300ms;
  RelayMediaUploader up(&relay_, o);
  // Sent as video because 33,554,444 bytes (32 << 20 plus 12) is over the 16 MiB image limit and
  // within the 64 MiB video limit.
  auto r = up.Upload(base::Context::Background(), Request(data, "video", "video/mp4"), path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Category(), "put_timeout") << r.error().Message();
  EXPECT_TRUE(IsRetryableMediaUpload(r.error()));
  EXPECT_TRUE(relay_.completes.empty());
  base::Json rec = NextRecord(true);
  EXPECT_EQ(rec["path"], "/stall");
  EXPECT_EQ(rec["complete"], false);
}

// A cancellation that comes after the grant ends the PUT with put_timeout, and the error also
// matches base::kCanceled. A context already cancelled before Upload gives the category
// "cancelled", which is retryable, and the relay is never asked.
TEST_F(UploadPeer, ACancelledContextEndsThePut) {
  const std::string data = base::RandomBytes(20 << 20);
  const std::string path = File(data);
  // The same ctx is reused for the second upload below, so it is already cancelled there.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  relay_.grant = {.UploadID = "up-4", .PutURL = Https("/stall")};
  // Cancelled once the grant is handed out: the PUT itself must notice (whether or not its
  // request got out; a record of it is left unread, as later tests read by path).
  relay_.onInit = cancel;
  RelayMediaUploader up(&relay_, Options());
  auto r = up.Upload(ctx, Request(data, "video", "video/mp4"), path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Category(), "put_timeout");
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().Message();
  EXPECT_TRUE(relay_.completes.empty());

  // Already cancelled before anything: nothing is asked of the relay.
  FakeRelay relay;
  RelayMediaUploader up2(&relay, Options());
  auto r2 = up2.Upload(ctx, Request(data, "video", "video/mp4"), path);
  EXPECT_EQ(CodeOf(r2), "cancelled");
  EXPECT_TRUE(IsRetryableMediaUpload(r2.error()));
  EXPECT_TRUE(relay.inits.empty());
}

TEST_F(UploadPeer, AlreadyUploadedSendsNothing) {
  const std::string data = base::RandomBytes(1000);
  const std::string path = File(data);
  // An already-uploaded grant carries the proxy URL and no PUT URL. Upload returns that URL
  // without making a PUT or asking for completion.
  relay_.grant = {.AlreadyUploaded = true, .MediaProxyURL = kProxy};
  RelayMediaUploader up(&relay_, Options());
  auto r = up.Upload(base::Context::Background(), Request(data), path);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MediaProxyURL, kProxy);
  EXPECT_TRUE(relay_.completes.empty());
  // The next record the peer makes is of a later upload: none was made for this one.
  FakeRelay relay;
  // A normal upload follows, so the next record read must be /ok/after. A PUT made for the first
  // upload would have been read first.
  relay.grant = {.UploadID = "up-5", .PutURL = Https("/ok/after")};
  RelayMediaUploader up2(&relay, Options());
  ASSERT_TRUE(up2.Upload(base::Context::Background(), Request(data), path));
  EXPECT_EQ(NextRecord()["path"], "/ok/after");
}

// Before the relay is asked, a missing file gives local_media_unavailable, and a directory, a
// FIFO, a wrong size or wrong bytes give local_media_integrity. The hook then changes the file
// after those checks and before the PUT. Changed bytes, or a shrink to 10 bytes, fail with
// local_media_changed once the peer has recorded the sent length. Appending "tail" leaves the
// first 100,000 bytes intact, and exactly that many are sent.
TEST_F(UploadPeer, TheLocalFileIsCheckedAndHashedAgainWhileSent) {
  const std::string data = base::RandomBytes(100'000);
  struct Case {
    const char* name;
    std::function<std::string()> makePath;       // the file handed to Upload
    std::function<void(const std::string&)> onInit;  // a change made after the local check
    const char* code;
    bool reachesPeer;
    size_t arrived;  // bytes the peer records
  };
  const std::vector<Case> cases = {
      {"missing file", [&] { return dir_.Join("missing"); }, nullptr, "local_media_unavailable", false, 0},
      {"a directory", [&] { return dir_.Path(); }, nullptr, "local_media_integrity", false, 0},
      {"a FIFO", [&] {
         std::string p = dir_.Join("fifo");
         ::mkfifo(p.c_str(), 0600);
         return p;
       }, nullptr, "local_media_integrity", false, 0},
      {"one byte short", [&] { return File(data.substr(1)); }, nullptr, "local_media_integrity", false, 0},
      {"other bytes", [&] { return File(std::string(data.size(), 'z')); }, nullptr, "local_media_integrity", false, 0},
      {"changed before the PUT", [&] { return File(data); },
       [&](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(data.size(), 'z'); },
       "local_media_changed", true, data.size()},
      {"grown before the PUT: the body stops at the size", [&] { return File(data); },
       [&](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "tail"; }, "ok", true, data.size()},
      {"shrunk before the PUT", [&] { return File(data); },
       [&](const std::string& p) { std::ofstream(p, std::ios::binary) << data.substr(0, 10); }, "local_media_changed", true, 10},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    relay.grant = {.UploadID = "up-6", .PutURL = Https("/ok/local")};
    std::string path = c.makePath();
    // The hook captures path by reference. The relay and the Upload call both end within this
    // iteration, so path is still alive whenever the hook runs.
    if (c.onInit) relay.onInit = [&] { c.onInit(path); };
    RelayMediaUploader up(&relay, Options());
    auto r = up.Upload(base::Context::Background(), Request(data), path);
    EXPECT_EQ(CodeOf(r), c.code) << c.name;
    // Every local-check failure returns before InitMediaUpload is called.
    EXPECT_EQ(relay.inits.size(), c.reachesPeer ? 1u : 0u) << c.name;
    if (c.reachesPeer) {
      base::Json rec = NextRecord();
      EXPECT_EQ(rec["length"], c.arrived) << c.name;
    }
  }
}

TEST_F(UploadPeer, AnInvalidGrantSendsNothing) {
  const std::string data = base::RandomBytes(1000);
  const std::string path = File(data);
  // A public host over plain http, so Upload fails with invalid_upload_grant and asks for no
  // completion.
  relay_.grant = {.UploadID = "up-7", .PutURL = "http://storage.example:" + std::to_string(http_) + "/ok/x"};
  RelayMediaUploader up(&relay_, Options());
  auto r = up.Upload(base::Context::Background(), Request(data), path);
  EXPECT_EQ(CodeOf(r), "invalid_upload_grant");
  EXPECT_TRUE(relay_.completes.empty());
}

}  // namespace
}  // namespace vyn::crm
