/*
 * Tests the media downloader and the pieces around it: a file writer with a size limit, the
 * encrypted temporary allowance, MIME categorizing and validation, failure classification, and the
 * Downloader itself. The Downloader gives a DownloadToFile function a wa::DownloadFile to fill. It
 * then checks the length, the SHA-256 and the sniffed type before placing the file in the Cache,
 * under a name built from the route key's digest and the content hash. Tests supply that function
 * either as a lambda that writes known bytes or as ClientDownloadToFile over a simulated network
 * client. Failing paths are checked to leave no temporary entry in the cache directory.
 */
#include "media/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "testutil/tempdir.hpp"
#include "wa/device_store.hpp"
#include "wa/mediacrypto.hpp"
#include "wa/message.hpp"
#include "wa/sim/client.hpp"
#include "simnet/server.hpp"
#include "simnet/http_ws_server.hpp"

namespace vyn::media {
namespace {

using base::Context;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Shared by calls that need no cancellation from the caller. The timeouts tested below come from
// the AttemptDeadline given to each Downloader.
const Context kCtx = Context::Background();
// 16 MiB, which is 16,777,216 bytes. The expected error messages quote this value directly
// (limit=16777216) and also the 16777242-byte allowance derived from it.
constexpr int64_t kImageLimit = 16 * 1024 * 1024;

// Returns exactly size bytes: a header that the validation table below shows is sniffed as
// image/jpeg, padded with 'j'. resize also shortens the string if size is below the header length.
std::string Jpeg(size_t size) {
  std::string s = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00"s;
  s.resize(size, 'j');
  return s;
}
// Same scheme for an Ogg stream, which the table shows is sniffed as application/ogg. The s suffix
// and the std::string(20, '\0') piece keep the embedded zero bytes, which a plain C string would
// cut off.
std::string OggOpus(size_t size) {
  std::string s = "OggS\x00\x02"s + std::string(20, '\0') + "\x01\x13OpusHead"s;
  s.resize(size, 'o');
  return s;
}
// Same scheme for an MP4 file, which is sniffed as video/mp4. Adjacent literals are joined before
// the s suffix applies, so the leading zero bytes stay in the string.
std::string Mp4(size_t size) {
  std::string s = "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s;
  s.resize(size, 'm');
  return s;
}
// Raw 32-byte digest, the form FileSHA256 takes. Result paths and SHA256 fields use the hex string
// from base::Sha256Hex instead.
std::string Sha(std::string_view data) {
  auto d = base::Sha256(data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The descriptor matches content only through FileSHA256 and FileLength. The lambda download
// functions never read DirectPath, MediaKey or FileEncSHA256, and the simulated-network tests
// overwrite them with real values.
DownloadDescriptor Describe(const std::string& kind, const std::string& mime, const std::string& content) {
  DownloadDescriptor d;
  d.Kind = kind;
  d.MIME = mime;
  d.DirectPath = "/mms/image/x";
  d.MediaKey = std::string(32, 'k');
  d.FileSHA256 = Sha(content);
  d.FileEncSHA256 = std::string(32, 'e');
  d.FileLength = content.size();
  return d;
}

// Writes content through the file in pieces, as the library does.
DownloadToFile Writes(std::string content, std::atomic<int>* calls = nullptr) {
  // Writes in 64 KiB slices, so a limit can be crossed in the middle of the stream. The first
  // failing write ends the function with that write's error. When calls is given, it counts
  // invocations.
  return [content = std::move(content), calls](const Context&, const DownloadDescriptor&, wa::DownloadFile& f) {
    if (calls) ++*calls;
    for (size_t off = 0; off < content.size(); off += 64 * 1024) {
      auto w = f.Write(std::string_view(content).substr(off, 64 * 1024));
      if (!w) return base::Status(std::move(w).error());
    }
    return base::Ok();
  };
}

class DownloadTest : public ::testing::Test {
 protected:
  // Each test gets a fresh cache in a fresh temp directory. A failed ASSERT here stops the test
  // before its body runs.
  void SetUp() override {
    auto c = NewCache(tmp_.Path());
    ASSERT_TRUE(c) << c.error().Message();
    cache_ = *c;
  }

  // Every entry of the cache directory that is not a finished download.
  std::vector<std::string> Leftovers() const {
    // Finished files are named from the key digest and the content hash, so only temporary files
    // carry the .download- prefix. If the directory cannot be listed, a sentinel entry is
    // returned; it makes every comparison with an empty vector fail instead of passing by default.
    std::vector<std::string> out;
    DIR* d = ::opendir(cache_.Dir().c_str());
    if (d == nullptr) return {"<cannot list cache>"};
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with(".download-")) out.push_back(name);
    }
    ::closedir(d);
    return out;
  }

  // Declared before cache_, so it is destroyed after it and the directory outlives the cache
  // during teardown.
  testutil::TempDir tmp_;
  Cache cache_;
};

// Each case opens a new 100-byte-limit writer over the same emptied descriptor and runs one
// operation. It then checks the result, the ExceededLimit flag and how many bytes reached the
// file.
TEST(BoundedWriter, StopsAtItsLimit) {
  testutil::TempDir tmp;
  int fd = ::open(tmp.Join("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr int64_t kLimit = 100;
  struct Case {
    const char* name;
    std::function<base::Status(BoundedWriteSeeker&)> op;
    bool ok;
    bool exceeded;
    int64_t fileSize;
  };
  auto write = [](size_t n) {
    return [n](BoundedWriteSeeker& w) -> base::Status {
      auto r = w.Write(std::string(n, 'x'));
      if (!r) return std::move(r).error();
      return base::Ok();
    };
  };
  auto writeAt = [](size_t n, int64_t off) {
    return [n, off](BoundedWriteSeeker& w) -> base::Status {
      auto r = w.WriteAt(std::string(n, 'x'), off);
      if (!r) return std::move(r).error();
      return base::Ok();
    };
  };
  auto seek = [](int64_t off, int whence) {
    return [off, whence](BoundedWriteSeeker& w) -> base::Status {
      auto r = w.Seek(off, whence);
      if (!r) return std::move(r).error();
      return base::Ok();
    };
  };
  // Whence values 0, 1 and 2 are start-, current- and end-relative. Writes that cross the limit
  // keep the bytes below it: 101 bytes leave 100, and two bytes at offset 99 keep only the one at
  // 99, so the file is 100 long. A write starting at offset 100 keeps nothing. Seeking to exactly
  // 100 is allowed. Offset -1 and whence 3 fail without setting the flag.
  const std::vector<Case> cases = {
      {"write limit-1", write(kLimit - 1), true, false, kLimit - 1},
      {"write limit", write(kLimit), true, false, kLimit},
      {"write limit+1 keeps limit bytes", write(kLimit + 1), false, true, kLimit},
      {"empty write", write(0), true, false, 0},
      {"write at limit-1, one byte", writeAt(1, kLimit - 1), true, false, kLimit},
      {"write at limit", writeAt(1, kLimit), false, true, 0},
      {"write across the limit", writeAt(2, kLimit - 1), false, true, kLimit},
      {"write at a negative offset", writeAt(1, -1), false, false, 0},
      {"seek to limit", seek(kLimit, 0), true, false, 0},
      {"seek to limit+1", seek(kLimit + 1, 0), false, true, 0},
      {"seek before the start", seek(-1, 0), false, false, 0},
      {"seek with an unknown whence", seek(0, 3), false, false, 0},
      {"seek past the limit from the current position", seek(kLimit + 1, 1), false, true, 0},
  };
  for (const auto& c : cases) {
    // Every case must start from an empty file at offset 0, whatever the previous case wrote or
    // where it left the offset.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    BoundedWriteSeeker w(fd, kLimit);
    auto st = c.op(w);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name << (st ? "" : ": " + st.error().Message());
    // Only failures caused by the limit carry this message; argument errors have their own
    // messages.
    if (!st && c.exceeded) {
      EXPECT_EQ(st.error().Message(), "media exceeds allowed size") << c.name;
    }
    EXPECT_EQ(w.ExceededLimit(), c.exceeded) << c.name;
    struct stat sb {};
    ASSERT_EQ(::fstat(fd, &sb), 0);
    EXPECT_EQ(sb.st_size, c.fileSize) << c.name;
  }

  // Seek from the end, read back, truncate, then seal.
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  BoundedWriteSeeker w(fd, kLimit);
  ASSERT_TRUE(w.Write("hello world"));
  // Eleven bytes were written, so -5 from the end lands at 11 - 5 = 6. Read continues from there
  // and returns only the five bytes left, 'world', even though the buffer holds 16.
  auto end = w.Seek(-5, 2);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 6);
  char buf[16] = {};
  auto n = w.Read(std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "world");
  n = w.ReadAt(std::span<char>(buf, 5), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
  // A truncate past the limit fails and sets the flag, but the writer stays usable: Truncate(5)
  // then succeeds and Stat reports 5.
  EXPECT_FALSE(w.Truncate(kLimit + 1));
  EXPECT_TRUE(w.ExceededLimit());
  ASSERT_TRUE(w.Truncate(5));
  auto size = w.Stat();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 5);
  // After Seal, every operation fails with the closed message, reads and Stat included.
  w.Seal();
  // Each ternary calls the operation once to test it, then again to get its error; on a sealed
  // writer both calls fail. Truncate already returns a Status.
  std::vector<std::pair<const char*, base::Status>> after = {
      {"Write", w.Write("x") ? base::Ok() : base::Status(w.Write("x").error())},
      {"WriteAt", w.WriteAt("x", 0) ? base::Ok() : base::Status(w.WriteAt("x", 0).error())},
      {"Seek", w.Seek(0, 0) ? base::Ok() : base::Status(w.Seek(0, 0).error())},
      {"Read", w.Read(std::span<char>(buf, 1)) ? base::Ok() : base::Status(w.Read(std::span<char>(buf, 1)).error())},
      {"ReadAt",
       w.ReadAt(std::span<char>(buf, 1), 0) ? base::Ok() : base::Status(w.ReadAt(std::span<char>(buf, 1), 0).error())},
      {"Truncate", w.Truncate(0)},
      {"Stat", w.Stat() ? base::Ok() : base::Status(w.Stat().error())},
  };
  for (const auto& [name, st] : after) {
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(), "media download writer is closed") << name;
  }
  ::close(fd);
}

TEST(DownloadChecks, AllowanceAndValidation) {
  // The expected values follow one pattern: the limit is rounded up to the next whole 16-byte
  // block, adding a full block when it is already aligned, plus 10 bytes. So 1 and 15 both give 16
  // + 10 = 26, 16 gives 32 + 10 = 42, and 16,777,216 gives 16,777,232 + 10 = 16,777,242.
  auto img = EncryptedTempAllowance(kImageLimit);
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, 16'777'242);
  EXPECT_EQ(*EncryptedTempAllowance(64 * 1024 * 1024), 67'108'890);
  EXPECT_EQ(*EncryptedTempAllowance(1), 26);
  EXPECT_EQ(*EncryptedTempAllowance(15), 26);
  EXPECT_EQ(*EncryptedTempAllowance(16), 42);
  // Zero and negative limits are refused. So is max - 25, one above the largest accepted limit
  // checked below.
  for (int64_t bad : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::max() - 25}) {
    auto r = EncryptedTempAllowance(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(kErrExceedsAllowedSize));
  }
  // The largest valid limit still fits, padding and MAC included.
  auto edge = EncryptedTempAllowance(std::numeric_limits<int64_t>::max() - 26);
  ASSERT_TRUE(edge);
  // max - 26 leaves 5 bytes in its last block, so 11 bytes of padding plus 10 more reach max - 5.
  EXPECT_EQ(*edge, std::numeric_limits<int64_t>::max() - 5);

  // The extension is matched regardless of case: .WEBP makes a webp a sticker, and with no
  // extension it counts as an image.
  EXPECT_EQ(CategorizeByMime("image/webp", ".WEBP"), "sticker");
  EXPECT_EQ(CategorizeByMime("image/webp", ""), "image");
  EXPECT_EQ(CategorizeByMime("application/pdf", ""), "document");
  // Surrounding spaces, letter case and the jpg alias are tolerated. However, audio/ogg and
  // application/ogg are not treated as compatible.
  EXPECT_TRUE(CompatibleMediaMIME(" Image/JPG ", "image/jpeg"));
  EXPECT_FALSE(CompatibleMediaMIME("audio/ogg", "application/ogg"));

  struct Case {
    const char* kind;
    const char* declared;
    std::string header;
    const char* result;  // validated MIME, or the error message
  };
  // On success, declared types come back normalized: jpg becomes jpeg and parameters are dropped.
  // The audio kind accepts an MP4 header as audio/mp4 although it is sniffed as video/mp4, and
  // accepts audio/ogg over an application/ogg sniff. Each refusal carries kErrMIMEMismatch with
  // its reason after the common prefix.
  const std::vector<Case> cases = {
      {"image", "image/jpg", Jpeg(64), "image/jpeg"},
      {"audio", "audio/ogg; codecs=opus", OggOpus(64), "audio/ogg"},
      {"audio", "audio/mp4", Mp4(64), "audio/mp4"},
      {"video", "video/mp4", Mp4(64), "video/mp4"},
      {"audio", "audio/mpeg", Mp4(64), "media MIME does not match kind: declared=audio/mpeg sniffed=video/mp4 kind=audio"},
      {"video", "video/ogg", OggOpus(64), "media MIME does not match kind: declared=video/ogg sniffed=application/ogg kind=video"},
      {"image", "image/png", Jpeg(64), "media MIME does not match kind: declared=image/png sniffed=image/jpeg kind=image"},
      {"image", "image/jpeg", "just text", "media MIME does not match kind: declared=image/jpeg sniffed=text/plain kind=image"},
      {"image", "video/mp4", Mp4(64), "media MIME does not match kind: kind image does not allow video/mp4"},
      // A document may hold anything: it is kept under its declared type and only served as a download.
      {"document", "application/pdf", "%PDF-1.4", "application/pdf"},
      {"document", "text/html", "<html><script>", "text/html"},
      {"sticker", "image/webp", "RIFF", "media MIME does not match kind: unsupported kind \"sticker\""},
      {"image", "not a mime", Jpeg(64), "media MIME does not match kind: invalid declared MIME \"not a mime\""},
  };
  for (const auto& c : cases) {
    auto r = ValidateDownloadedMIME(c.kind, c.declared, c.header);
    // Comparing either the value or the error text lets one column hold both outcomes.
    EXPECT_EQ(r ? *r : r.error().Message(), c.result) << c.kind << " " << c.declared;
    if (!r) {
      EXPECT_TRUE(r.error().Is(kErrMIMEMismatch));
    }
  }
}

TEST_F(DownloadTest, PlacesAVerifiedFile) {
  const std::string content = Jpeg(70'000);
  Downloader dl(cache_, Writes(content));
  // Declared as image/jpg; the result and the .jpg name below use the normalized image/jpeg.
  auto r = dl.Download(kCtx, "route-key-1", Describe("image", "image/jpg", content));
  ASSERT_TRUE(r) << r.error().Message();
  const std::string hash = base::Sha256Hex(content);
  // The name joins the route key's digest with the content's hex SHA-256.
  EXPECT_EQ(r->Path, cache_.Dir() + "/" + CacheKeyDigest("route-key-1") + "-" + hash + ".jpg");
  EXPECT_EQ(r->MIME, "image/jpeg");
  EXPECT_EQ(r->Size, 70'000);
  EXPECT_EQ(r->SHA256, hash);
  EXPECT_EQ(cache_.Get("route-key-1"), r->Path);
  auto bytes = base::ReadFile(r->Path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, content);
  struct stat st {};
  ASSERT_EQ(::stat(r->Path.c_str(), &st), 0);
  // Permission bits are compared exactly, special bits included: 0600 and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // The same download again finds the identical file in place.
  auto again = dl.Download(kCtx, "route-key-1", Describe("image", "image/jpeg", content));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Path, r->Path);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // A voice note without a declared digest.
  const std::string voice = OggOpus(5000);
  DownloadDescriptor d = Describe("audio", "audio/ogg; codecs=opus", voice);
  // An empty FileSHA256 is accepted rather than refused as a mismatch, and the Ogg content still
  // gets its normalized type and an .ogg name.
  d.FileSHA256.clear();
  auto v = Downloader(cache_, Writes(voice)).Download(kCtx, "voice", d);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->MIME, "audio/ogg");
  EXPECT_TRUE(v->Path.ends_with(".ogg"));
}

// fnCalled separates checks made on the descriptor before any download from checks made on the
// downloaded bytes. Every case must also leave no temporary file and no cache entry for key k.
TEST_F(DownloadTest, RefusalsLeaveNoFileBehind) {
  const std::string jpeg = Jpeg(1000);
  struct Case {
    const char* name;
    DownloadDescriptor desc;
    DownloadToFile fn;
    const char* message;
    std::string_view kind;
    bool fnCalled;
  };
  auto describe = [&](auto change) {
    DownloadDescriptor d = Describe("image", "image/jpeg", jpeg);
    change(d);
    return d;
  };
  // Writes a few bytes before failing, so removal of a partly written temporary file is covered
  // too.
  auto fails = [](std::string why) {
    return [why](const Context&, const DownloadDescriptor&, wa::DownloadFile& f) -> base::Status {
      (void)f.Write("partial");
      return base::Error(why);
    };
  };
  // 16,777,242 for the 16 MiB image limit: the most bytes the temporary stream may take.
  auto allowance = *EncryptedTempAllowance(kImageLimit);
  // The first three cases fail on the descriptor alone. A digest one byte short gets the same
  // message as a changed digest. A download error is wrapped with the download prefix and has no
  // kind, so its kind column is empty. In the last case the size refusal replaces the function's
  // own error.
  const std::vector<Case> cases = {
      {"kind and MIME disagree", describe([](auto& d) { d.MIME = "video/mp4"; }), Writes(jpeg),
       "media MIME does not match kind: kind image does not allow video/mp4", kErrMIMEMismatch, false},
      {"declared length zero", describe([](auto& d) { d.FileLength = 0; }), Writes(jpeg),
       "media size mismatch: declared length is zero", kErrSizeMismatch, false},
      {"declared length above the limit", describe([](auto& d) { d.FileLength = kImageLimit + 1; }), Writes(jpeg),
       "media exceeds allowed size: declared=16777217 limit=16777216", kErrExceedsAllowedSize, false},
      {"one byte shorter than declared", describe([](auto& d) { d.FileLength = 1001; }), Writes(jpeg),
       "media size mismatch: downloaded=1000 declared=1001", kErrSizeMismatch, true},
      {"digest differs", describe([](auto& d) { d.FileSHA256[0] ^= 1; }), Writes(jpeg),
       "media SHA-256 mismatch: WhatsApp digest differs", kErrSHA256Mismatch, true},
      {"digest of the wrong length", describe([](auto& d) { d.FileSHA256.pop_back(); }), Writes(jpeg),
       "media SHA-256 mismatch: WhatsApp digest differs", kErrSHA256Mismatch, true},
      {"content is not the declared type", describe([](auto& d) { d.MIME = "image/png"; }), Writes(jpeg),
       "media MIME does not match kind: declared=image/png sniffed=image/jpeg kind=image", kErrMIMEMismatch, true},
      {"download error", describe([](auto&) {}), fails("cdn said no"), "download WhatsApp media: cdn said no", "",
       true},
      {"one byte past the allowance, with an error of its own", describe([](auto&) {}),
       [&](const Context&, const DownloadDescriptor&, wa::DownloadFile& f) -> base::Status {
         (void)f.Write(std::string(static_cast<size_t>(allowance) + 1, 'x'));
         return base::Error("library failure");
       },
       "media exceeds allowed size: temporary stream crossed 16777242-byte encrypted allowance",
       kErrExceedsAllowedSize, true},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls = 0;
    // Wraps the case's function to count calls, so fnCalled can be checked; the counter parameter
    // of Writes goes unused here.
    DownloadToFile counted = [&calls, fn = c.fn](const Context& ctx, const DownloadDescriptor& d, wa::DownloadFile& f) {
      ++calls;
      return fn(ctx, d, f);
    };
    Downloader dl(cache_, counted);
    auto r = dl.Download(kCtx, "k", c.desc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    if (!c.kind.empty()) {
      EXPECT_TRUE(r.error().Is(c.kind)) << c.name;
    }
    EXPECT_EQ(calls.load() > 0, c.fnCalled) << c.name;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(cache_.Get("k"), "") << c.name;
  }
}

TEST_F(DownloadTest, PlaintextLimitBoundaries) {
  struct Case {
    int64_t written;
    const char* error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {kImageLimit - 1, ""},
      {kImageLimit, ""},
      {kImageLimit + 1, "media exceeds allowed size: downloaded=16777217 limit=16777216"},
  };
  for (const auto& c : cases) {
    const std::string content = Jpeg(static_cast<size_t>(c.written));
    DownloadDescriptor d = Describe("image", "image/jpeg", content);
    // Capping FileLength at the limit lets the declared-length check pass, so the check on the
    // downloaded size is the one reached. Writing 16,777,217 bytes stays under the 16,777,242-byte
    // encrypted allowance, so the refusal reads downloaded=16777217 rather than coming from the
    // stream cap.
    d.FileLength = static_cast<uint64_t>(std::min(c.written, kImageLimit));
    auto r = Downloader(cache_, Writes(content)).Download(kCtx, "big" + std::to_string(c.written), d);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Size, c.written);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

TEST_F(DownloadTest, AHungDownloadEndsAsATimeoutAtItsDeadline) {
  const std::string jpeg = Jpeg(1000);
  // Every function below hangs, so this 100 ms attempt deadline is what ends each Download call.
  AttemptDeadline quick{100ms, 0};

  // One that waits for its context, as a network call does.
  {
    // Writes first, so a temporary file exists when the deadline fires and its removal is checked.
    Downloader dl(cache_, [](const Context& ctx, const DownloadDescriptor&, wa::DownloadFile& f) -> base::Status {
      (void)f.Write("partial");
      ctx.Wait();
      return *ctx.Err();
    }, quick);
    auto r = dl.Download(kCtx, "hang", Describe("image", "image/jpeg", jpeg));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().Message();
    auto f = ClassifyDownloadFailure(r.error());
    EXPECT_EQ(f.category, "cdn_timeout");
    EXPECT_TRUE(f.retryable);
    EXPECT_EQ(f.outcome, "timeout");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }

  // One that ignores its context: the call still ends at the deadline; the function finds its
  // file closed when it wakes, and is joined when the downloader goes.
  std::promise<void> release;
  // The function blocks on this until the guard releases it. lateWrite then reports what its write
  // after the deadline returned.
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> lateWrite;
  {
    Downloader dl(cache_, [&](const Context&, const DownloadDescriptor&, wa::DownloadFile& f) -> base::Status {
      (void)f.Write("partial");
      released.wait();
      auto w = f.Write("late");
      lateWrite.set_value(w ? "written" : w.error().Message());
      return base::Ok();
    }, quick);
    // Declared after dl, so it is destroyed before it. This lets the blocked function finish, so
    // the join in dl's destructor can return.
    struct Release {
      std::promise<void>& p;
      ~Release() { p.set_value(); }  // before the downloader joins the function
    } guard{release};
    auto r = dl.Download(kCtx, "stuck", Describe("image", "image/jpeg", jpeg));
    ASSERT_FALSE(r);
    // The timeout arrives wrapped with the download prefix and is still classed as cdn_timeout.
    EXPECT_EQ(r.error().Message(), "download WhatsApp media: context deadline exceeded");
    EXPECT_EQ(ClassifyDownloadFailure(r.error()).category, "cdn_timeout");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
  // Read only after dl's scope has ended: the write made after the deadline is refused with the
  // closed message.
  EXPECT_EQ(lateWrite.get_future().get(), "media download writer is closed");

  // The caller's cancellation ends the wait as well.
  auto [ctx, cancel] = Context::WithCancel(kCtx);
  // The function cancels the caller's context, then waits on the context it was given, which the
  // cancellation reaches. The error is therefore kCanceled rather than a deadline.
  Downloader dl(cache_, [&](const Context& c, const DownloadDescriptor&, wa::DownloadFile&) -> base::Status {
    cancel();
    c.Wait();
    return *c.Err();
  });
  auto r = dl.Download(ctx, "cancelled", Describe("image", "image/jpeg", jpeg));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().Message();
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Classification sees through base::Wrap, as the wrapped cases show. Both size errors map to
// size_exceeded and are final. 403, 404 and 410 mean the media is gone. Deadline and cancellation
// are retryable timeouts. 500, 401 and an error with no known kind all fall into the retryable
// cdn_5xx group.
TEST(DownloadClassification, Table) {
  struct Case {
    const char* name;
    base::Error err;
    const char* category;
    bool retryable;
    const char* outcome;
  };
  auto wrap = [](base::Error e) { return base::Wrap("download WhatsApp media", std::move(e)); };
  const std::vector<Case> cases = {
      {"size", base::Error("media exceeds allowed size: x", std::string(kErrExceedsAllowedSize)), "size_exceeded", false,
       "size_exceeded"},
      {"length", base::Error("media size mismatch", std::string(kErrSizeMismatch)), "size_exceeded", false,
       "size_exceeded"},
      {"mime", base::Error("m", std::string(kErrMIMEMismatch)), "mime_mismatch", false, "mime_mismatch"},
      {"digest", base::Error("d", std::string(kErrSHA256Mismatch)), "hash_mismatch", false, "hash_mismatch"},
      {"library verification", wrap(base::Error("v", std::string(wa::kMediaVerification))), "hash_mismatch", false,
       "hash_mismatch"},
      {"403", wrap(wa::MediaDownloadHTTPError(403)), "media_expired", false, "permanent_failure"},
      {"404", wrap(wa::MediaDownloadHTTPError(404)), "media_expired", false, "permanent_failure"},
      {"410", wrap(wa::MediaDownloadHTTPError(410)), "media_expired", false, "permanent_failure"},
      {"500", wrap(wa::MediaDownloadHTTPError(500)), "cdn_5xx", true, "transient_failure"},
      {"401", wrap(wa::MediaDownloadHTTPError(401)), "cdn_5xx", true, "transient_failure"},
      {"deadline", wrap(base::Error("context deadline exceeded", std::string(base::kDeadlineExceeded))), "cdn_timeout",
       true, "timeout"},
      {"cancelled", base::Error("context canceled", std::string(base::kCanceled)), "cdn_timeout", true, "timeout"},
      {"other", base::Error("connection refused"), "cdn_5xx", true, "transient_failure"},
  };
  for (const auto& c : cases) {
    auto f = ClassifyDownloadFailure(c.err);
    EXPECT_EQ(f.category, c.category) << c.name;
    EXPECT_EQ(f.retryable, c.retryable) << c.name;
    EXPECT_EQ(f.outcome, c.outcome) << c.name;
  }
}

// ---- Against the simulated network ----

class SimDownloadTest : public DownloadTest {
 protected:
  // Each client gets its own device database, numbered by clients_, so clients in one test never
  // share a store. EXPECT is used because ASSERT cannot return from a function that returns a
  // value.
  std::unique_ptr<wa::Client> ClientFor(const std::string& networkURL) {
    auto store = wa::DeviceStore::Open(tmp_.Join("device-" + std::to_string(++clients_) + ".db"));
    EXPECT_TRUE(store) << store.error().Message();
    wa::sim::ClientOptions o;
    o.networkURL = networkURL;
    return wa::sim::NewClient(*store, o);
  }
  int clients_ = 0;
};

// Stores an encrypted blob directly in the simulated network's database, then downloads it through
// the real client path, followed by two refusals.
TEST_F(SimDownloadTest, TheNetworksMediaAndItsRefusals) {
  testutil::TempDir data;
  auto server = simnet::Server::Start(simnet::ServerOptions{0, data.Path()});
  ASSERT_TRUE(server) << server.error().Message();
  auto client = ClientFor((*server)->NetworkURL());
  // A 10 s deadline per attempt, since each download here makes real local socket round trips.
  Downloader dl(cache_, ClientDownloadToFile(client.get()), AttemptDeadline{10s, 64 * 1024});

  // A blob the network holds, encrypted the WhatsApp way.
  const std::string photo = Jpeg(20'000);
  const std::string key = base::RandomBytes(wa::kMediaKeyLen);
  auto enc = wa::EncryptMedia(photo, key, wa::kMediaImage);
  ASSERT_TRUE(enc);
  {
    // Puts the blob in the server's own store at the path the descriptor will name; the handle
    // closes with this scope before any download.
    auto db = base::sqlite::Db::Open(data.Join("network.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("INSERT INTO blobs (path, data) VALUES (?, ?)",
                            {"/mms/image/stored", base::sqlite::Blob{enc->Blob}}));
  }
  // The real key and encrypted digest replace the Describe defaults, so the client can fetch,
  // check and decrypt the blob.
  DownloadDescriptor d = Describe("image", "image/jpeg", photo);
  d.DirectPath = "/mms/image/stored";
  d.MediaKey = key;
  d.FileEncSHA256 = enc->FileEncSHA256;
  auto ok = dl.Download(kCtx, "sim-ok", d);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*base::ReadFile(ok->Path), photo);

  // A path the network does not hold: 404, the media is gone.
  DownloadDescriptor gone = d;
  gone.DirectPath = "/mms/image/expired";
  auto r = dl.Download(kCtx, "sim-404", gone);
  ASSERT_FALSE(r);
  // Although wrapped twice, the client's status error keeps its code readable through
  // MediaDownloadHTTPStatus.
  EXPECT_EQ(r.error().Message(), "download WhatsApp media: download media: status 404");
  EXPECT_EQ(wa::MediaDownloadHTTPStatus(r.error()), 404);
  auto f = ClassifyDownloadFailure(r.error());
  EXPECT_EQ(f.category, "media_expired");
  EXPECT_FALSE(f.retryable);
  EXPECT_EQ(f.outcome, "permanent_failure");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // A wrong media key fails the library's verification.
  DownloadDescriptor wrongKey = d;
  // Flipping one key bit makes the library's own verification fail, and that failure is classed
  // with the digest mismatches.
  wrongKey.MediaKey[0] ^= 1;
  r = dl.Download(kCtx, "sim-bad-key", wrongKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(ClassifyDownloadFailure(r.error()).category, "hash_mismatch") << r.error().Message();
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// No blobs are stored; every request fails with the status its path names.
TEST_F(SimDownloadTest, MediaServerStatusesAreClassified) {
  // A media server that answers each path with the status it names.
  simnet::ServerHandlers h;
  h.http = [](const wa::sim::HttpRequest& req) {
    wa::sim::HttpResponse res;
    // The last path segment is the status: /mms/image/503 answers 503.
    res.status = std::stoi(req.target.substr(req.target.rfind('/') + 1));
    res.body = "no";
    return res;
  };
  auto net = simnet::HttpWsServer::Listen(0, h);
  ASSERT_TRUE(net) << net.error().Message();
  auto client = ClientFor("ws://127.0.0.1:" + std::to_string((*net)->Port()) + "/ws");
  Downloader dl(cache_, ClientDownloadToFile(client.get()), AttemptDeadline{10s, 64 * 1024});
  struct Case {
    int status;
    const char* category;
    bool retryable;
  };
  // 429 is not a 5xx code, yet it falls into the retryable cdn_5xx group like 500 and 503.
  const std::vector<Case> cases = {{403, "media_expired", false}, {404, "media_expired", false},
                                   {410, "media_expired", false}, {500, "cdn_5xx", true},
                                   {503, "cdn_5xx", true},        {429, "cdn_5xx", true}};
  const std::string jpeg = Jpeg(1000);
  for (const auto& c : cases) {
    DownloadDescriptor d = Describe("image", "image/jpeg", jpeg);
    d.DirectPath = "/mms/image/" + std::to_string(c.status);
    auto r = dl.Download(kCtx, "status", d);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(wa::MediaDownloadHTTPStatus(r.error()), c.status) << r.error().Message();
    auto f = ClassifyDownloadFailure(r.error());
    EXPECT_EQ(f.category, c.category) << c.status;
    EXPECT_EQ(f.retryable, c.retryable) << c.status;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.status;
  }
  (*net)->Stop();
}

}  // namespace
}  // namespace vyn::media
