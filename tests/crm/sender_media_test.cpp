// The CRM sender's media path against a real HTTPS media host (tests/peers/media_peer.js with a
// throwaway CA; loopback let through by the client's test-only option): download, MIME choice,
// checksum, size limit, upload, and the failure categories with their retry hints.
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "crm/sender.hpp"
#include "media_peer.hpp"
#include "sender_fake_link.hpp"

namespace vyn::crm {
namespace {

using sendertest::FakeLink;
using testutil::MediaPeer;

// Bodies the peer serves as a.png, a.pdf, a.html and a.ogg. When a URL serves octet-stream or no
// type, the FinalMimeType cases tell these files apart by their leading bytes. kPNG's length, 16 +
// 200 = 216, is also the plain FileLength the image test expects.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(200, '\x01');
const std::string kPDF = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n" + std::string(100, ' ');
const std::string kHTML = "<!DOCTYPE html><html><body>hello</body></html>";
const std::string kOGG = std::string("OggS\0\x02", 6) + std::string(100, '\0');

// The fixture shares one media peer across the whole suite. gtest builds a fresh fixture for each
// test, so every test gets its own HTTP client and FakeLink.
class SenderMedia : public ::testing::Test {
 protected:
  // Starts the peer once for all tests and stores the four bodies, which the tests then fetch by
  // path as /file/<name>. If Start fails, peer_ stays null and each test's SetUp assertion fails
  // instead of dereferencing it.
  static void SetUpTestSuite() {
    // release() hands ownership to the raw static pointer, which TearDownTestSuite deletes and
    // resets to null.
    peer_ = MediaPeer::Start().release();
    if (!peer_) return;
    peer_->Put("a.png", kPNG);
    peer_->Put("a.pdf", kPDF);
    peer_->Put("a.html", kHTML);
    peer_->Put("a.ogg", kOGG);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    // An ASSERT in SetUp ends the test before any use of peer_, such as the CA file below or the
    // URLs the tests build.
    ASSERT_NE(peer_, nullptr);
    platform::SafeHttpOptions o;
    // Loopback has to be let through because the peer listens locally, and the extra CA file makes
    // the peer's throwaway certificate verify.
    o.allowLoopback = true;
    o.extraCAFile = peer_->CAFile();
    http_ = std::make_unique<platform::SafeHttpClient>(o);
    // This is the account that Item's destination resolves to; without it, every send would stop
    // at recipient lookup before any download.
    link_.AddAccount("5531987654321");
  }
  // Content holds the JSON as text because the sender decodes the item's Content string itself.
  OutboundItem Item(const base::Json& content) const {
    OutboundItem it;
    it.ClientMessageID = "cm-1";
    it.Destination = "5531987654321";
    it.Content = content.dump();
    return it;
  }
  // Builds a new sender for each call with the given byte limit (0 means the default, as SizeLimit
  // shows). The stable id it passes is what the tests expect back as both the message id and the
  // sent id.
  base::Result<SentCRMItem> Send(const base::Json& content, int64_t limit = 0) {
    CRMSender sender(*http_, limit);
    return sender.Send(base::Context::Background(), &link_, Item(content), "STABLEID0123456789AB");
  }

  static MediaPeer* peer_;
  std::unique_ptr<platform::SafeHttpClient> http_;
  FakeLink link_;
};
MediaPeer* SenderMedia::peer_ = nullptr;

TEST_F(SenderMedia, ImageIsDownloadedUploadedAndSent) {
  // The checksum is the served body's SHA-256 in lower-case hex, and the declared type matches the
  // served one, so every check passes.
  auto r = Send(base::Json{{"kind", "media"},
                 {"mediaType", "image"},
                 {"mediaUrl", peer_->Https("/file/a.png?ct=image/png")},
                 {"mediaMimeType", "image/png"},
                 {"caption", "Nosso catálogo"},
                 {"sha256", base::ToLowerASCII(base::Sha256Hex(kPNG))}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MessageID, "STABLEID0123456789AB");
  // Exactly one upload, carrying the downloaded bytes unchanged and the image label.
  ASSERT_EQ(link_.uploads.size(), 1u);
  EXPECT_EQ(link_.uploads[0].data, kPNG);
  EXPECT_EQ(link_.uploads[0].label, "WhatsApp Image Keys");
  ASSERT_EQ(link_.sent.size(), 1u);
  EXPECT_EQ(link_.sent[0].id, "STABLEID0123456789AB");
  const auto& m = link_.sent[0].message;
  ASSERT_TRUE(m.Image);
  wa::MediaMessage want;
  want.Mimetype = "image/png";
  want.Caption = "Nosso catálogo";
  want.URL = "https://mmg.example/enc";
  want.DirectPath = "/v/t62/enc";
  want.MediaKey = std::string(32, 'k');
  want.FileEncSHA256 = std::string(32, 'e');
  want.FileSHA256 = std::string(32, 's');
  // The message carries the plain length, not the fake's encrypted one: 216 bytes here, whereas
  // the upload reports 226.
  want.FileLength = kPNG.size();
  EXPECT_EQ(*m.Image, want);
  // Only the image field may be set; a media send carries no conversation text.
  EXPECT_FALSE(m.Document || m.Audio || m.Video);
  EXPECT_TRUE(m.Conversation.empty());
}

// Which MIME type a message carries, from the declaration, the response or the content.
TEST_F(SenderMedia, FinalMimeType) {
  struct Case {
    const char* name;
    base::Json content;
    std::string wantMime;  // empty: refused with invalid_media_mime
    std::string wantFileName;
    std::optional<bool> wantPTT;  // audio only
  };
  // Each URL's ct parameter is the Content-Type these cases treat as served, and a URL without ct
  // is the case where the response names no type. In the mp3 cases the body is a.ogg but the
  // served audio/mpeg is kept, so sniffing only steps in for octet-stream or a missing type.
  // audio/opus goes out as the ogg/opus type with PTT true unless ptt says otherwise, while mp3 is
  // PTT false unless asked.
  const Case cases[] = {
      {"document takes the response's type", {{"kind", "document"}, {"url", peer_->Https("/file/a.pdf?ct=application/pdf")}, {"fileName", "tabela.pdf"}},
       "application/pdf", "tabela.pdf", std::nullopt},
      {"document sniffed when the response says octet-stream",
       {{"kind", "media"}, {"mediaType", "document"}, {"url", peer_->Https("/file/a.pdf?ct=application/octet-stream")}},
       "application/pdf", "", std::nullopt},
      {"document sniffed when the response names no type", {{"kind", "document"}, {"url", peer_->Https("/file/a.pdf")}},
       "application/pdf", "", std::nullopt},
      {"response type parameters dropped", {{"kind", "document"}, {"url", peer_->Https("/file/a.pdf?ct=Application/PDF;%20q=1")}},
       "application/pdf", "", std::nullopt},
      {"declared type kept as declared", {{"kind", "document"}, {"url", peer_->Https("/file/a.pdf?ct=application/octet-stream")}, {"mimeType", "application/x-custom"}},
       "application/x-custom", "", std::nullopt},
      {"declared and served types of one family", {{"kind", "image"}, {"url", peer_->Https("/file/a.png?ct=image/jpeg")}, {"mimeType", "image/png"}},
       "image/png", "", std::nullopt},
      {"sniffed html document refused", {{"kind", "document"}, {"url", peer_->Https("/file/a.html?ct=application/octet-stream")}},
       "", "", std::nullopt},
      {"served html document refused", {{"kind", "document"}, {"url", peer_->Https("/file/a.pdf?ct=text/html")}}, "", "",
       std::nullopt},
      {"declared html document refused", {{"kind", "document"}, {"url", peer_->Https("/file/a.pdf")}, {"mimeType", "text/html"}},
       "", "", std::nullopt},
      {"declared and served types of different families", {{"kind", "image"}, {"url", peer_->Https("/file/a.png?ct=video/mp4")}, {"mimeType", "image/png"}},
       "", "", std::nullopt},
      {"image whose content is not an image", {{"kind", "image"}, {"url", peer_->Https("/file/a.pdf?ct=application/octet-stream")}},
       "", "", std::nullopt},
      {"image served as an image", {{"kind", "image"}, {"url", peer_->Https("/file/a.png?ct=image/png")}}, "image/png", "",
       std::nullopt},
      {"opus audio goes out as a voice note", {{"kind", "audio"}, {"url", peer_->Https("/file/a.ogg?ct=audio/opus")}, {"mimeType", "audio/opus"}},
       "audio/ogg; codecs=opus", "", true},
      {"opus audio with ptt false", {{"kind", "audio"}, {"url", peer_->Https("/file/a.ogg?ct=audio/opus")}, {"mimeType", "audio/opus"}, {"ptt", false}},
       "audio/ogg; codecs=opus", "", false},
      {"mp3 audio is no voice note", {{"kind", "audio"}, {"url", peer_->Https("/file/a.ogg?ct=audio/mpeg")}}, "audio/mpeg", "",
       false},
      {"mp3 audio asked as a voice note", {{"kind", "audio"}, {"url", peer_->Https("/file/a.ogg?ct=audio/mpeg")}, {"ptt", true}},
       "audio/mpeg", "", true},
  };
  // The recorded calls are cleared rather than the link replaced, so the account from SetUp stays
  // and index 0 always refers to this case's upload and send.
  for (const auto& c : cases) {
    link_.uploads.clear();
    link_.sent.clear();
    auto r = Send(c.content);
    // Refused cases must fail before anything is uploaded: the MIME decision comes after the
    // download but ahead of the upload.
    if (c.wantMime.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Category(), kSendInvalidMediaMIME) << c.name;
      EXPECT_FALSE(RetryableSend(r.error())) << c.name;
      EXPECT_TRUE(link_.uploads.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    ASSERT_EQ(link_.sent.size(), 1u) << c.name;
    const auto& m = link_.sent[0].message;
    // Takes whichever media field the send filled; no expected outcome here is a video.
    const wa::MediaMessage* mm = m.Image ? &*m.Image : m.Document ? &*m.Document : m.Audio ? &*m.Audio : nullptr;
    ASSERT_NE(mm, nullptr) << c.name;
    EXPECT_EQ(mm->Mimetype, c.wantMime) << c.name;
    EXPECT_EQ(mm->FileName, c.wantFileName) << c.name;
    // Audio cases also check that no caption is attached and that the upload used the audio label.
    if (c.wantPTT) {
      ASSERT_TRUE(m.Audio) << c.name;
      EXPECT_EQ(m.Audio->PTT, *c.wantPTT) << c.name;
      EXPECT_TRUE(m.Audio->Caption.empty()) << c.name;
      EXPECT_EQ(link_.uploads[0].label, "WhatsApp Audio Keys");
    }
    if (m.Document) {
      EXPECT_EQ(link_.uploads[0].label, "WhatsApp Document Keys");
    }
  }
}

// Media failures: the category, the retry hint, and whether anything was uploaded or sent.
TEST_F(SenderMedia, FailureCategories) {
  // The peer's HTTPS port, used to build a plain-http URL on another host name for the
  // redirect-to-http case.
  const std::string https = std::to_string(peer_->HttpsPort());
  struct Case {
    const char* name;
    base::Json content;
    // Injects a failure into the fresh link before the send, such as an upload or send error.
    std::function<void(FakeLink&)> setup;
    std::string_view category;
    bool retryable;
    bool uploaded;
    bool sentToWhatsApp;
  };
  auto none = [](FakeLink&) {};
  // Declares application/pdf so that MIME rules never decide these cases and only the transport
  // outcome varies.
  auto doc = [](std::string url) { return base::Json{{"kind", "document"}, {"url", url}, {"mimeType", "application/pdf"}}; };
  // Statuses 404 and 410 are final, while 5xx, refused connections and short bodies are retryable.
  // By the case names, /hops/3 is four redirects and is followed to success, while /hops/4 is five
  // and is refused as an invalid URL, as are redirects to a private address or to plain http.
  const Case cases[] = {
      {"404", doc(peer_->Https("/status/404")), none, kSendMediaDownloadFailed, false, false, false},
      {"410", doc(peer_->Https("/status/410")), none, kSendMediaDownloadFailed, false, false, false},
      {"500", doc(peer_->Https("/status/500")), none, kSendMediaDownloadFailed, true, false, false},
      {"503", doc(peer_->Https("/status/503")), none, kSendMediaDownloadFailed, true, false, false},
      {"nothing listens", doc("https://localhost:1/file/a.pdf"), none, kSendMediaDownloadFailed, true, false, false},
      {"short body", doc(peer_->Https("/announce?len=5000&send=10")), none, kSendMediaDownloadFailed, true, false, false},
      {"four redirects", doc(peer_->Https("/hops/3/file/a.pdf")), none, {}, false, true, true},
      {"five redirects", doc(peer_->Https("/hops/4/file/a.pdf")), none, kSendInvalidMediaURL, false, false, false},
      {"redirect to a private address", doc(peer_->Https("/goto?url=https://192.168.0.1/a.pdf")), none, kSendInvalidMediaURL,
       false, false, false},
      {"redirect to plain http elsewhere", doc(peer_->Https("/goto?url=http://other.example:" + https + "/file/a.pdf")), none,
       kSendInvalidMediaURL, false, false, false},
      {"checksum differs", {{"kind", "document"}, {"url", peer_->Https("/file/a.pdf")}, {"sha256", std::string(64, '0')}}, none,
       kSendMediaChecksumMismatch, false, false, false},
      {"checksum in capitals", {{"kind", "document"}, {"url", peer_->Https("/file/a.pdf")}, {"sha256", [] {
         // An upper-cased digest of the served body; the case expects success, so the comparison
         // ignores hex case.
         std::string h = base::Sha256Hex(kPDF);
         for (char& ch : h) ch = char(std::toupper(static_cast<unsigned char>(ch)));
         return h;
       }()}},
       none, {}, false, true, true},
      {"upload fails", doc(peer_->Https("/file/a.pdf")), [](FakeLink& l) { l.uploadError = base::Error("cdn down"); },
       kSendMediaUploadFailed, true, true, false},
      {"send fails after the upload", doc(peer_->Https("/file/a.pdf")), [](FakeLink& l) { l.sendError = base::Error("closed"); },
       kSendWireError, true, true, true},
  };
  // The link is replaced each time so an injected error cannot leak into later cases, and the
  // account is added back because a fresh FakeLink has none.
  for (const auto& c : cases) {
    link_ = FakeLink();
    link_.AddAccount("5531987654321");
    c.setup(link_);
    auto r = Send(c.content);
    // An empty category marks a case expected to succeed.
    if (c.category.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Category(), c.category) << c.name;
      EXPECT_EQ(RetryableSend(r.error()), c.retryable) << c.name;
    }
    // The two counts show how far each case got: download failures upload nothing, an upload
    // failure uploads but does not send, and a wire error does both.
    EXPECT_EQ(link_.uploads.size(), c.uploaded ? 1u : 0u) << c.name;
    EXPECT_EQ(link_.sent.size(), c.sentToWhatsApp ? 1u : 0u) << c.name;
  }
}

// The program's own client (no loopback): local media hosts are refused whatever the scheme, and
// a host whose first address is private is refused even when a usable one follows.
TEST_F(SenderMedia, ProgramClientRefusesLocalHosts) {
  // This client has no loopback allowance. Its resolver maps media.example to a private address
  // first and fails for every other name.
  platform::SafeHttpOptions o;
  o.extraCAFile = peer_->CAFile();
  o.resolver = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "media.example") return std::vector<std::string>{"10.0.0.5", "127.0.0.1"};
    return base::Error("unknown host");
  };
  platform::SafeHttpClient strict(o);
  // Loopback stays off unless the options turn it on.
  EXPECT_FALSE(strict.Options().allowLoopback);
  CRMSender sender(strict);
  for (std::string url : {peer_->Http("/file/a.pdf"), peer_->Https("/file/a.pdf"), peer_->Https("/file/a.pdf", "127.0.0.1"),
                          peer_->Https("/file/a.pdf", "media.example")}) {
    // The last two arguments are empty here, unlike SizeLimit, which passes a declared type in the
    // first of them.
    auto r = sender.DownloadMedia(base::Context::Background(), url, "document", "", "");
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().Category(), kSendInvalidMediaURL) << url;
    EXPECT_FALSE(RetryableSend(r.error())) << url;
  }
  // A host the resolver cannot find is a transient download failure.
  auto r = sender.DownloadMedia(base::Context::Background(), "https://nowhere.example/a.pdf", "document", "", "");
  // A resolver failure differs from a refused address: it is a download failure and is retryable.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Category(), kSendMediaDownloadFailed);
  EXPECT_TRUE(RetryableSend(r.error()));
}

TEST_F(SenderMedia, SizeLimit) {
  struct Case {
    std::string path;
    int64_t limit;
    std::string_view category;  // empty: accepted
    bool retryable;
  };
  // The default limit, which the cases below call 32 MiB.
  const int64_t mib32 = kDefaultMaxMediaBytes;
  // A body that runs past the limit while streaming is media_too_large. An announced length above
  // the limit is instead a non-retryable download failure, and a.pdf with a limit one byte under
  // its size lands in that category too.
  const Case cases[] = {
      // The default limit, 32 MiB, without an announced length: exact fits, one more does not.
      {"/stream?len=" + std::to_string(mib32), 0, {}, false},
      {"/stream?len=" + std::to_string(mib32 + 1), 0, kSendMediaTooLarge, false},
      // An announced length above the limit is refused before reading.
      {"/announce?len=" + std::to_string(mib32 + 1) + "&send=0", 0, kSendMediaDownloadFailed, false},
      // A limit of the caller's.
      {"/file/a.pdf", int64_t(kPDF.size()), {}, false},
      {"/file/a.pdf", int64_t(kPDF.size()) - 1, kSendMediaDownloadFailed, false},
      {"/stream?len=1001", 1000, kSendMediaTooLarge, false},
  };
  for (const auto& c : cases) {
    // A limit of 0 falls back to the default.
    CRMSender sender(*http_, c.limit);
    auto r = sender.DownloadMedia(base::Context::Background(), peer_->Https(c.path), "document", "application/octet-stream", "");
    if (c.category.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
      // Accepted cases read exactly the limit: the unannounced stream of mib32 bytes under limit
      // 0, or a.pdf with its own size as the limit.
      EXPECT_EQ(int64_t(r->Data.size()), c.limit > 0 ? c.limit : mib32) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Category(), c.category) << c.path;
      EXPECT_EQ(RetryableSend(r.error()), c.retryable) << c.path;
    }
  }
  // A negative limit also falls back to the default.
  EXPECT_EQ(CRMSender(*http_, -5).MaxMediaBytes(), mib32);
}

}  // namespace
}  // namespace vyn::crm
