// The media worker: its pieces as tables, then the worker over a real transfer store, media
// cache and chat store (with a scripted download and a fake CRM upload), and at the end a real
// image received over the simulated WhatsApp network.
#include "media/pipeline.hpp"

#include <atomic>
#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "media/opaque_id.hpp"
#include "peer.hpp"
#include "sim_fixture.hpp"
#include "testutil/tempdir.hpp"
#include "wa/client.hpp"
#include "wa/mediacrypto.hpp"

namespace vyn::media {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using base::Context;
using whatsapp::Descriptor;
using whatsapp::Message;

const std::string kChat = "5511933333333@s.whatsapp.net";
const std::string kProxy = "/api/wa-media/vyn-desktop/downloads/m-1.jpg";

// Returns exactly `size` bytes: a fixed leading header followed by 'j' padding. The `s` suffix is
// needed because the header holds zero bytes, and a plain C string would end at the first of them.
// With Jpeg(4000), FileLength is 4000, which later shows up as MediaSize and the upload request's
// Size.
std::string Jpeg(size_t size) {
  std::string s = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00"s;
  s.resize(size, 'j');
  return s;
}
// Copies the 32 digest bytes into a string one for one, so the descriptor carries the raw digest,
// not a hex form.
std::string Raw(const std::array<uint8_t, 32>& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// FileSHA256 and FileLength are computed from `content`, so a download that serves the same bytes
// passes verification. The other fields are fixed non-empty filler, which EligibilityOfMessages
// clears one at a time to show that each one is required.
Descriptor Describe(const std::string& content, const std::string& kind = "image", const std::string& mime = "image/jpeg") {
  return Descriptor{.Kind = kind,
                    .MIME = mime,
                    .DirectPath = "/mms/image/x",
                    .MediaKey = std::string(32, 'k'),
                    .FileSHA256 = Raw(base::Sha256(content)),
                    .FileEncSHA256 = std::string(32, 'e'),
                    .FileLength = content.size()};
}

// Sender equals the chat, and Type defaults to "image" to match Describe's default kind, since a
// type that differs from the kind makes a message ineligible.
Message Incoming(const std::string& id, const std::string& type = "image", const std::string& chat = kChat) {
  return Message{.ID = id, .ChatJID = chat, .Sender = chat, .Content = "foto", .Type = type, .Timestamp = 1700000000};
}

// ---- Pieces ----

TEST(MediaPipelinePieces, ExtensionsAndFileNames) {
  struct Ext {
    const char* mime;
    const char* kind;
    const char* ext;
  };
  // Exact known types map to their extension. Surrounding spaces and parameters after ';' are
  // ignored (" audio/mpeg " gives .mp3). Case is not folded ("image/JPEG" gives .img). Unknown or
  // empty types fall back to a per-kind default: .img, .vid or .aud.
  const std::vector<Ext> exts = {
      {"image/jpeg", "image", ".jpg"},  {"image/png", "image", ".png"},   {"image/gif", "image", ".gif"},
      {"image/webp", "image", ".webp"}, {"video/mp4", "video", ".mp4"},   {"video/3gpp", "video", ".3gp"},
      {"audio/ogg; codecs=opus", "audio", ".ogg"}, {" audio/mpeg ", "audio", ".mp3"}, {"audio/mp4", "audio", ".m4a"},
      {"audio/aac", "audio", ".aac"},   {"audio/wav", "audio", ".wav"},   {"audio/x-wav", "audio", ".wav"},
      {"image/JPEG", "image", ".img"},  {"image/heic", "image", ".img"},  {"video/webm", "video", ".vid"},
      {"audio/flac", "audio", ".aud"},  {"", "audio", ".aud"}};
  // The streamed MIME names the failing row.
  for (const auto& e : exts) EXPECT_EQ(MediaExtension(e.mime, e.kind), e.ext) << e.mime;

  struct Name {
    const char* fileName;
    const char* mime;
    const char* kind;
    const char* want;
  };
  // An empty name becomes the message ID plus an extension. A given name is kept only when it is a
  // plain base name, so ".", ".." and names with '/' or '\' also become ID1 plus an extension. The
  // "image/jpg" row gives .jpg, so the name is not just MediaExtension of the raw column.
  const std::vector<Name> names = {
      {"", "audio/ogg; codecs=opus", "audio", "ID1.ogg"},
      {"", "image/jpg", "image", "ID1.jpg"},  // the validated type decides
      {"recibo.jpg", "image/jpeg", "image", "recibo.jpg"},
      {".", "image/jpeg", "image", "ID1.jpg"},
      {"..", "image/jpeg", "image", "ID1.jpg"},
      {"a/b.jpg", "image/jpeg", "image", "ID1.jpg"},
      {"a\\b.jpg", "image/jpeg", "image", "ID1.jpg"},
      {"", "video/quicktime", "video", "ID1.vid"}};
  // Each row fills only the fields the name depends on, in an otherwise default Transfer.
  for (const auto& n : names) {
    Transfer t;
    t.Key.MessageID = "ID1";
    t.FileName = n.fileName;
    t.MIME = n.mime;
    t.Kind = n.kind;
    EXPECT_EQ(MediaTransferFileName(t), n.want) << n.fileName << " " << n.mime;
  }
}

TEST(MediaPipelinePieces, ClassifiedErrorsAndTransientCategories) {
  // A download 404 wrapped with context; it is the cause the classification below must keep
  // reachable.
  base::Error gone = base::Wrap("download WhatsApp media", wa::MediaDownloadHTTPError(404));
  // Marks the error with category media_expired and not retryable. The 404 status and the
  // kMediaDownloadHTTP identity stay visible through the classification.
  base::Error e = ClassifiedMediaError("media_expired", false, gone);
  EXPECT_TRUE(IsClassifiedMediaError(e));
  EXPECT_TRUE(e.Message().starts_with("media transfer failed: media_expired")) << e.Message();
  EXPECT_EQ(e.Category(), "media_expired");
  EXPECT_FALSE(e.Retryable());
  EXPECT_EQ(wa::MediaDownloadHTTPStatus(e), 404);
  EXPECT_TRUE(e.Is(wa::kMediaDownloadHTTP));
  // Classification is a mark added by ClassifiedMediaError, not something read from the cause.
  EXPECT_FALSE(IsClassifiedMediaError(gone));

  struct Case {
    const char* name;
    base::Error err;
    const char* category;
  };
  // Cancellation and deadlines, wrapped or not, count as cdn_timeout. A retryable upload error is
  // storage_timeout. A final upload error and a plain error both give cdn_5xx.
  const std::vector<Case> cases = {
      {"cancelled", base::Wrap("download", base::Error("context canceled", std::string(base::kCanceled))), "cdn_timeout"},
      {"deadline", base::Error("x", std::string(base::kDeadlineExceeded)), "cdn_timeout"},
      {"retryable upload", crm::MediaUploadError("put_unavailable", true), "storage_timeout"},
      {"final upload", crm::MediaUploadError("put_rejected", false), "cdn_5xx"},
      {"network", base::Error("connection reset"), "cdn_5xx"}};
  for (const auto& c : cases) EXPECT_EQ(TransientCategory(c.err), c.category) << c.name;
}

// ---- The worker over real stores ----

struct FakeUploader : crm::MediaUploader {
  // Guards all three containers. In the simulated test the worker thread calls Upload, so readers
  // take this lock too.
  std::mutex mu;
  std::vector<crm::MediaUploadRequest> requests;
  std::vector<std::string> paths;
  std::deque<base::Error> failures;  // handed out first, one per call
  // Every call records its request and path before deciding the result, so failed attempts are
  // counted: two queued failures plus one success give three requests.
  base::Result<crm::MediaUploadResult> Upload(const Context&, const crm::MediaUploadRequest& r, const std::string& path) override {
    std::lock_guard lk(mu);
    requests.push_back(r);
    paths.push_back(path);
    if (!failures.empty()) {
      base::Error e = failures.front();
      failures.pop_front();
      return e;
    }
    return crm::MediaUploadResult{kProxy};
  }
};

// Gives each test a real sqlite TransferStore, metrics, a media cache and a WhatsApp service in a
// temporary directory. The pipeline itself is built lazily by Pipeline(), so a test can first set
// download_, linked_ or queued upload failures.
class MediaPipelineTest : public ::testing::Test {
 protected:
  // The store is initialised before metrics or the pipeline use it. The service and the downloader
  // share one cache, so CachedPath and DownloadMedia resolve to the same files.
  void SetUp() override {
    auto db = base::sqlite::Db::Open(dir_.Join("contacts.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    store_ = std::make_shared<TransferStore>(db_.get());
    ASSERT_TRUE(store_->Init(Context::Background()));
    metrics_ = std::make_shared<Metrics>(store_.get());
    auto cache = NewCache(dir_.Path());
    ASSERT_TRUE(cache) << cache.error().Message();
    svc_ = whatsapp::NewService(dir_.Path(), *cache);
    svc_->SetEmitter(emits_.Fn());
    svc_->OnStartup(Context::Background());
    // The lambda calls through the download_ member at call time, so tests can swap download_
    // after the pipeline exists. downloads_ counts every attempt, which proves that a transfer
    // that is not due is left alone.
    downloader_ = std::make_shared<Downloader>(*cache, [this](const Context& ctx, const DownloadDescriptor& d, wa::DownloadFile& f) {
      ++downloads_;
      return download_(ctx, d, f);
    });
    // The default serves 4000 bytes; tests that need a matching digest set their own content.
    download_ = Serves(Jpeg(4000));
  }
  // The service is detached first because it was given a no-op-deleter pointer and does not keep
  // the pipeline alive. The worker is stopped next, then the pipeline, downloader and service are
  // released in that order.
  void TearDown() override {
    if (svc_) svc_->SetMediaPipeline(nullptr);
    if (pipeline_) pipeline_->Stop();
    pipeline_.reset();
    downloader_.reset();
    svc_.reset();
  }

  // Writes the whole content in one Write and passes any write error back as the status.
  static DownloadToFile Serves(std::string content) {
    return [content = std::move(content)](const Context&, const DownloadDescriptor&, wa::DownloadFile& f) -> base::Status {
      auto w = f.Write(content);
      if (!w) return std::move(w).error();
      return base::Ok();
    };
  }
  // Returns the same error on every call without writing anything.
  static DownloadToFile Fails(base::Error err) {
    return [err](const Context&, const DownloadDescriptor&, wa::DownloadFile&) -> base::Status { return err; };
  }

  // Built on the first call and reused after that. The config copies the store, metrics,
  // downloader and uploader pointers as they are at that moment.
  MediaPipeline& Pipeline() {
    if (!pipeline_) {
      MediaPipelineConfig cfg;
      cfg.Store = store_;
      cfg.Metrics = metrics_;
      cfg.Downloader = downloader_;
      cfg.Uploader = uploader_;
      // Records each published message instead of sending it, under syncMu_ because a worker
      // thread may publish.
      cfg.Sync = [this](const crm::SyncMessage& m) -> base::Status {
        std::lock_guard lk(syncMu_);
        syncs_.push_back(m);
        return base::Ok();
      };
      cfg.BuildSync = [](const Message& m, const std::string& kind) {
        return crm::SyncMessage{.ID = m.ID, .ChatJID = m.ChatJID, .Content = m.Content, .Type = m.Type, .SyncKind = kind};
      };
      // Read on every call, so setting linked_ later takes effect at the next pass. 0 means not
      // linked, and the request carries the number as text ("7").
      cfg.InstanceID = [this] { return linked_.load(); };
      // Delays start at 5s and double per attempt (5, 10, 20, 40 s), with a 15min cap.
      cfg.Retry = RetryPolicy{5s, 15min, nullptr};
      // skew_ moves the pipeline's clock forward without sleeping, which lets the backoff tests
      // reach due times.
      cfg.Now = [this] { return std::chrono::system_clock::now() + skew_; };
      pipeline_ = std::make_unique<MediaPipeline>(cfg);
      // The wiring runs both ways; the no-op deleter is used because pipeline_ owns the object.
      pipeline_->SetService(&svc_->MediaLink());
      svc_->SetMediaPipeline(std::shared_ptr<whatsapp::MediaPipelineLink>(pipeline_.get(), [](auto*) {}));
    }
    return *pipeline_;
  }

  // Stores an incoming message the way the service does and registers its media.
  void Receive(const Message& m, const Descriptor& d, const std::string& source = "whatsapp") {
    // Pipeline() runs first, so the pipeline is attached to the service before the message is
    // stored.
    Pipeline();
    ASSERT_TRUE(svc_->Intake().StoreMessageWithMedia("received", source, d, m));
  }
  // Account 1 and kChat are fixed. A missing transfer fails the test, and a default Transfer is
  // returned so later checks fail instead of dereferencing nothing.
  Transfer Get(const std::string& id) {
    auto t = store_->Get(Context::Background(), TransferKey{1, kChat, id});
    EXPECT_TRUE(t && *t) << id;
    return t && *t ? **t : Transfer{};
  }
  // A failed lookup yields an empty Message, so field checks fail plainly.
  Message Stored(const std::string& id) { return svc_->StoredChats().GetMessage(kChat, id).value_or(Message{}); }
  // Returns a copy taken under the lock, so callers never read while the worker appends.
  std::vector<crm::SyncMessage> Syncs() {
    std::lock_guard lk(syncMu_);
    return syncs_;
  }
  // Sums the counts of all snapshot rows with this phase and outcome.
  int64_t Outcomes(const std::string& phase, const std::string& outcome) {
    auto snap = metrics_->Snapshot(Context::Background(), std::chrono::system_clock::now());
    int64_t n = 0;
    for (const auto& o : snap->Outcomes)
      if (o.Phase == phase && o.Outcome == outcome) n += o.Count;
    return n;
  }

  // Members are destroyed in reverse order. dir_ goes last, after everything that uses its files,
  // and db_ outlives store_, which holds its raw pointer.
  testutil::TempDir dir_;
  std::unique_ptr<base::sqlite::Db> db_;
  std::shared_ptr<TransferStore> store_;
  std::shared_ptr<Metrics> metrics_;
  std::unique_ptr<whatsapp::Service> svc_;
  whatsapp::testing::Emits emits_;
  DownloadToFile download_;
  // Atomic because a started worker calls the downloader from its own thread.
  std::atomic<int> downloads_{0};
  std::shared_ptr<Downloader> downloader_;
  std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>();
  std::atomic<int64_t> linked_{0};
  // Not atomic: it only changes between synchronous passes.
  std::chrono::nanoseconds skew_{0};
  std::mutex syncMu_;
  std::vector<crm::SyncMessage> syncs_;
  // Declared last so it is destroyed first, before anything it points into.
  std::unique_ptr<MediaPipeline> pipeline_;
};

// Status and broadcast-list chats are refused, while one-to-one, hidden-identity and group chats
// are accepted. The message type must equal the descriptor kind, stickers are refused, and every
// descriptor field must be non-empty or non-zero.
TEST_F(MediaPipelineTest, EligibilityOfMessages) {
  const Descriptor d = Describe(Jpeg(100));
  struct Case {
    const char* name;
    Message m;
    std::function<void(Descriptor&)> change;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"one-to-one image", Incoming("A"), nullptr, true},
      {"hidden identity chat", Incoming("A", "image", "123456@lid"), nullptr, true},
      {"group", Incoming("A", "image", "120363@g.us"), nullptr, true},
      {"status", Incoming("A", "image", "status@broadcast"), nullptr, false},
      {"broadcast list", Incoming("A", "image", "1700000000@broadcast"), nullptr, false},
      {"type differs from kind", Incoming("A", "video"), nullptr, false},
      {"document", Incoming("A", "document"), [](Descriptor& x) { x.Kind = "document"; }, true},
      {"sticker", Incoming("A", "sticker"), [](Descriptor& x) { x.Kind = "sticker"; }, false},
      {"no MIME", Incoming("A"), [](Descriptor& x) { x.MIME.clear(); }, false},
      {"no direct path", Incoming("A"), [](Descriptor& x) { x.DirectPath.clear(); }, false},
      {"no media key", Incoming("A"), [](Descriptor& x) { x.MediaKey.clear(); }, false},
      {"no digest", Incoming("A"), [](Descriptor& x) { x.FileSHA256.clear(); }, false},
      {"no encrypted digest", Incoming("A"), [](Descriptor& x) { x.FileEncSHA256.clear(); }, false},
      {"no length", Incoming("A"), [](Descriptor& x) { x.FileLength = 0; }, false}};
  // Not linked to the CRM: media is still taken care of.
  ASSERT_EQ(linked_, 0);
  // Each case changes a fresh copy of d, so each row tests a single change.
  for (const auto& c : cases) {
    Descriptor x = d;
    if (c.change) c.change(x);
    EXPECT_EQ(Pipeline().Eligible(c.m, x), c.eligible) << c.name;
  }
  // Without a store nothing is eligible.
  MediaPipeline bare(MediaPipelineConfig{});
  // A default config has no store, so nothing is eligible.
  EXPECT_FALSE(bare.Eligible(Incoming("A"), d));
}

// Group media and documents are kept for the page, linked or not, and never go to the CRM: once
// cached they leave the due set, so a crowd of them cannot hold up a chat's photo.
TEST_F(MediaPipelineTest, GroupMediaAndDocumentsAreKeptButNeverGoToTheCRM) {
  // The download picks the content by descriptor kind, so both the photo and PDF digests match
  // what is served.
  const std::string photo = Jpeg(1500), pdfBytes = "%PDF-1.7\n" + std::string(3000, 'x');
  download_ = [photo, pdfBytes](const Context& ctx, const DownloadDescriptor& d, wa::DownloadFile& f) {
    return Serves(d.Kind == "document" ? pdfBytes : photo)(ctx, d, f);
  };
  // Linked on purpose: even with an instance, group media and documents do not upload.
  linked_ = 7;
  Pipeline();
  const std::string group = "120363000000000001@g.us";
  // 26 group images, one more than the 25-item batch queried below, so the two passes that follow
  // are needed to cache them all.
  for (int i = 0; i < 26; ++i) {
    Message m = Incoming("G" + std::to_string(100 + i), "image", group);
    // In a group the sender differs from the chat JID.
    m.Sender = kChat;
    ASSERT_TRUE(svc_->Intake().StoreMessageWithMedia("received", "whatsapp", Describe(photo), m));
  }
  Descriptor pdf = Describe(pdfBytes, "document", "application/pdf");
  pdf.FileName = "pedido.pdf";
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("D1", "document"), pdf));
  Pipeline().ProcessDue(Context::Background());
  Pipeline().ProcessDue(Context::Background());

  // Group transfers are keyed by the group JID, so Get(), which fixes kChat, cannot be used.
  auto g = store_->Get(Context::Background(), TransferKey{1, group, "G100"});
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->State, "cached");
  EXPECT_EQ(svc_->StoredChats().GetMessage(group, "G100")->MediaURL, "/media/" + OpaqueID(1, group, "G100"));
  EXPECT_EQ(Get("D1").State, "cached");
  EXPECT_EQ(Stored("D1").MediaURL, "/media/" + OpaqueID(1, kChat, "D1"));
  EXPECT_EQ(Stored("D1").MediaFileName, "pedido.pdf");
  EXPECT_TRUE(uploader_->requests.empty());
  EXPECT_TRUE(Syncs().empty());
  // With a limit of 25 at the current time, an empty result means cached kept-only transfers are
  // no longer picked at all.
  auto due = store_->Due(Context::Background(), std::chrono::system_clock::now(), 25);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty()) << due->size() << " kept-only transfers are still due";

  // A chat's photo arriving after them goes through at once.
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("P1"), Describe(photo)));
  // A single pass takes P1 through download, caching and upload.
  Pipeline().ProcessDue(Context::Background());
  EXPECT_EQ(Get("P1").State, "uploaded");
  EXPECT_EQ(uploader_->requests.size(), 1u);
}

TEST_F(MediaPipelineTest, RegisteringTwiceKeepsTheFirstTransfer) {
  const std::string photo = Jpeg(3000);
  Pipeline();
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("R1"), Describe(photo)));
  Transfer first = Get("R1");
  EXPECT_EQ(first.State, "pending_download");
  EXPECT_EQ(Stored("R1").MediaTransferStatus, "pending");
  Descriptor other = Describe(Jpeg(5000));
  other.FileName = "outro.jpg";
  // The second registration for the same key reports success but changes nothing: the descriptor,
  // an ExpectedSize of 3000 (not 5000) and the empty file name all stay.
  ASSERT_TRUE(Pipeline().Register(Incoming("R1"), other, "history_sync"));
  Transfer again = Get("R1");
  EXPECT_EQ(again.DescriptorJSON, first.DescriptorJSON);
  EXPECT_EQ(again.ExpectedSize, 3000);
  EXPECT_EQ(again.FileName, "");
}

TEST_F(MediaPipelineTest, UnlinkedInstanceCachesAndUploadsOnceLinked) {
  const std::string photo = Jpeg(4000);
  download_ = Serves(photo);
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("U1"), Describe(photo)));

  // Not linked: downloaded, verified, cached and shown; nothing goes to the CRM.
  Pipeline().ProcessDue(Context::Background());
  Transfer t = Get("U1");
  EXPECT_EQ(t.State, "cached");
  EXPECT_EQ(*base::ReadFile(t.CachePath), photo);
  Message m = Stored("U1");
  EXPECT_EQ(m.MediaURL, "/media/" + OpaqueID(1, kChat, "U1"));
  // The message stays "pending" until the upload, even though it is already shown from the cache.
  EXPECT_EQ(m.MediaTransferStatus, "pending");
  EXPECT_EQ(m.MediaSize, 4000);
  EXPECT_EQ(m.MediaSHA256, base::Sha256Hex(photo));
  EXPECT_EQ(m.MediaFileName, "U1.jpg");
  EXPECT_EQ(Pipeline().CachedPath(kChat, "U1"), t.CachePath);
  // The service's DownloadMedia resolves to the same cache file as CachedPath.
  EXPECT_EQ(svc_->DownloadMedia("U1", kChat).value_or(""), t.CachePath);
  EXPECT_TRUE(uploader_->requests.empty());
  EXPECT_TRUE(Syncs().empty());
  EXPECT_GE(emits_.Count("wa:message"), 1);

  // Later passes leave it waiting, and newer downloads are not held up behind it.
  const std::string photo2 = Jpeg(5000);
  download_ = Serves(photo2);
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("U2"), Describe(photo2)));
  Pipeline().ProcessDue(Context::Background());
  EXPECT_EQ(Get("U1").State, "cached");
  EXPECT_EQ(Get("U2").State, "cached");
  // Two downloads in total: U1 was not fetched again on the second pass.
  EXPECT_EQ(downloads_, 2);

  // Linked: both go on from "cached" to the CRM, with the CRM's number in the request.
  linked_ = 7;
  // Linking takes effect at this pass, and both cached transfers upload without another download.
  Pipeline().ProcessDue(Context::Background());
  ASSERT_EQ(uploader_->requests.size(), 2u);
  const auto& req = uploader_->requests[0];
  EXPECT_EQ(req.InstanceID, "7");
  EXPECT_EQ(req.MessageID, "U1");
  EXPECT_EQ(req.MediaType, "image");
  EXPECT_EQ(req.MIMEType, "image/jpeg");
  EXPECT_EQ(req.Size, 4000);
  EXPECT_EQ(req.SHA256, base::Sha256Hex(photo));
  EXPECT_EQ(req.FileName, "U1.jpg");
  // The upload reads the file from the cache path.
  EXPECT_EQ(uploader_->paths[0], t.CachePath);
  t = Get("U1");
  EXPECT_EQ(t.State, "uploaded");
  EXPECT_EQ(t.CRMURL, kProxy);
  EXPECT_EQ(Stored("U1").MediaTransferStatus, "uploaded");
  EXPECT_EQ(Stored("U1").MediaURL, "/media/" + OpaqueID(1, kChat, "U1"));  // the local address stays
  auto syncs = Syncs();
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].ID, "U1");
  EXPECT_EQ(syncs[0].MediaTransferStatus, "uploaded");
  EXPECT_EQ(syncs[0].MediaURL, kProxy);
  EXPECT_EQ(syncs[0].MediaFileName, "U1.jpg");
  EXPECT_EQ(syncs[0].MediaSize, 4000);
  EXPECT_EQ(syncs[0].MediaSHA256, base::Sha256Hex(photo));
  EXPECT_EQ(syncs[0].MediaMime, "image/jpeg");
  // PTT is sent as an explicit false for media that is not a voice note.
  EXPECT_EQ(syncs[0].PTT, std::optional<bool>(false));
  // "live" comes from the "whatsapp" source; history_sync gives "historical".
  EXPECT_EQ(syncs[0].SyncKind, "live");

  // Not published again while the acknowledgement is awaited; the acknowledgement ends it.
  Pipeline().ProcessDue(Context::Background());
  EXPECT_EQ(Syncs().size(), 2u);
  EXPECT_EQ(uploader_->requests.size(), 2u);
  // Only the listed IDs under instance 7 move to "synchronized".
  Pipeline().MarkSynchronized(7, {"U1"});
  EXPECT_EQ(Get("U1").State, "synchronized");
  EXPECT_EQ(Get("U2").State, "uploaded");
  EXPECT_EQ(Outcomes("upload", "success"), 2);
  EXPECT_EQ(Outcomes("download", "success"), 2);
}

TEST_F(MediaPipelineTest, CachedTransfersWaitingForALinkDoNotHoldUpNewOnes) {
  const std::string photo = Jpeg(1500);
  download_ = Serves(photo);
  // More cached transfers than one pass takes.
  for (int i = 0; i < 26; ++i) ASSERT_NO_FATAL_FAILURE(Receive(Incoming("C" + std::to_string(100 + i)), Describe(photo)));
  // Two passes cover the 26 transfers.
  Pipeline().ProcessDue(Context::Background());
  Pipeline().ProcessDue(Context::Background());
  for (int i = 0; i < 26; ++i) ASSERT_EQ(Get("C" + std::to_string(100 + i)).State, "cached") << i;
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("C999"), Describe(photo)));
  // C999 reaches "cached" in one pass, so transfers cached and waiting for a link do not fill the
  // batch.
  Pipeline().ProcessDue(Context::Background());
  EXPECT_EQ(Get("C999").State, "cached");
}

TEST_F(MediaPipelineTest, UploadedTransfersAwaitingTheCRMDoNotHoldUpDownloads) {
  const std::string photo = Jpeg(1500);
  download_ = Serves(photo);
  linked_ = 7;
  // A full batch uploaded and published, the CRM's acknowledgement still to come.
  for (int i = 0; i < 25; ++i) ASSERT_NO_FATAL_FAILURE(Receive(Incoming("K" + std::to_string(100 + i)), Describe(photo)));
  // One pass takes all 25 through to "uploaded" and publishes each one.
  Pipeline().ProcessDue(Context::Background());
  for (int i = 0; i < 25; ++i) ASSERT_EQ(Get("K" + std::to_string(100 + i)).State, "uploaded") << i;
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("K999"), Describe(photo)));
  Pipeline().ProcessDue(Context::Background());
  // Taken in the downloads' own batch, and walked on from there in the same pass.
  EXPECT_EQ(Get("K999").State, "uploaded");
  EXPECT_EQ(Stored("K999").MediaURL, "/media/" + OpaqueID(1, kChat, "K999"));
  EXPECT_EQ(Get("K100").State, "uploaded");
  // 26 publications is 25 plus K999, so none of the awaiting transfers was published twice.
  EXPECT_EQ(Syncs().size(), 26u);
}

TEST_F(MediaPipelineTest, AFailingDownloadIsRetriedWithBackOff) {
  const std::string photo = Jpeg(2000);
  download_ = Fails(base::Error("connection reset by peer"));
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("F1"), Describe(photo)));
  struct Step {
    std::chrono::seconds skew;  // how far the clock has moved
    int attempts;
    std::chrono::seconds delay;
  };
  // Each skew lands just past the previous due time: 0+5=5, so 6s; 6+10=16, so 17s; 17+20=37, so
  // 38s. Then 38+40=78, so 80s below.
  const std::vector<Step> steps = {{0s, 1, 5s}, {6s, 2, 10s}, {17s, 3, 20s}, {38s, 4, 40s}};
  for (const auto& s : steps) {
    skew_ = s.skew;
    // Now is read during the pass, so before and after bracket the stored due time.
    auto before = std::chrono::system_clock::now() + skew_;
    Pipeline().ProcessDue(Context::Background());
    auto after = std::chrono::system_clock::now() + skew_;
    Transfer t = Get("F1");
    EXPECT_EQ(t.State, "pending_download") << s.attempts;
    EXPECT_EQ(t.Attempts, s.attempts);
    // A connection reset classifies as cdn_5xx, the same as TransientCategory.
    EXPECT_EQ(t.LastErrorCategory, "cdn_5xx");
    ASSERT_TRUE(t.NextAttemptAt);
    EXPECT_GE(*t.NextAttemptAt, before + s.delay - 1ms) << s.attempts;  // stored to the nanosecond
    EXPECT_LE(*t.NextAttemptAt, after + s.delay + 1ms) << s.attempts;
    // Not due again before its time: another pass now does not try.
    int n = downloads_;
    Pipeline().ProcessDue(Context::Background());
    // An immediate pass at the same skew does not download, because the transfer is not due yet.
    EXPECT_EQ(downloads_, n);
  }
  EXPECT_EQ(Outcomes("download", "transient_failure"), 4);
  EXPECT_EQ(Stored("F1").MediaTransferStatus, "pending");

  // The network is back: the next due pass caches it.
  download_ = Serves(photo);
  skew_ = 80s;
  Pipeline().ProcessDue(Context::Background());
  EXPECT_EQ(Get("F1").State, "cached");
  // Success clears the stored error category.
  EXPECT_EQ(Get("F1").LastErrorCategory, "");
}

TEST_F(MediaPipelineTest, PermanentDownloadFailures) {
  struct Case {
    const char* name;
    base::Error err;
    const char* category;
    const char* outcome;
  };
  // 404 and 410 give media_expired with a permanent_failure outcome. A verification error gives
  // hash_mismatch as both category and outcome.
  const std::vector<Case> cases = {
      {"404", wa::MediaDownloadHTTPError(404), "media_expired", "permanent_failure"},
      {"410", wa::MediaDownloadHTTPError(410), "media_expired", "permanent_failure"},
      {"library digest", base::Error("bad mac", std::string(wa::kMediaVerification)), "hash_mismatch", "hash_mismatch"}};
  linked_ = 7;
  int i = 0;
  std::map<std::string, int64_t> outcomes;
  for (const auto& c : cases) {
    const std::string id = "P" + std::to_string(++i);
    download_ = Fails(c.err);
    ASSERT_NO_FATAL_FAILURE(Receive(Incoming(id), Describe(Jpeg(2000))));
    Pipeline().ProcessDue(Context::Background());
    Transfer t = Get(id);
    EXPECT_EQ(t.State, "permanent_failed") << c.name;
    EXPECT_EQ(t.LastErrorCategory, c.category) << c.name;
    // The map keeps a running expected count per outcome across rows.
    EXPECT_EQ(Outcomes("download", c.outcome), ++outcomes[c.outcome]) << c.name;
    EXPECT_EQ(Stored(id).MediaTransferStatus, "failed") << c.name;
    // The CRM hears of the failure once, with no media of its own.
    auto syncs = Syncs();
    ASSERT_FALSE(syncs.empty());
    EXPECT_EQ(syncs.back().ID, id);
    EXPECT_EQ(syncs.back().MediaTransferStatus, "failed");
    // A failure sync carries no media address.
    EXPECT_EQ(syncs.back().MediaURL, "");
  }
  // Content that is not the declared kind is final too.
  download_ = Serves(std::string(2000, 'x'));
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("P9"), Describe(std::string(2000, 'x'))));
  Pipeline().ProcessDue(Context::Background());
  EXPECT_EQ(Get("P9").State, "permanent_failed");
  EXPECT_EQ(Get("P9").LastErrorCategory, "mime_mismatch");
  // Although the instance is linked, no failed transfer reached the uploader.
  EXPECT_TRUE(uploader_->requests.empty());
}

TEST_F(MediaPipelineTest, UploadFailuresKeepTheLocalMediaAndRetriesSendTheValidatedType) {
  const std::string photo = Jpeg(3000);
  download_ = Serves(photo);
  linked_ = 7;
  // Declared in a form the download normalises.
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("V1"), Describe(photo, "image", "image/jpg")));
  // The first pass fails on put_timeout (storage_timeout, 1 attempt). The pass at 6s, just past
  // the 5s delay, fails on relay_unavailable. The pass at 17s, past 6+10=16, succeeds.
  uploader_->failures.push_back(crm::MediaUploadError("put_timeout", true));
  uploader_->failures.push_back(crm::MediaUploadError("relay_unavailable", true));
  Pipeline().ProcessDue(Context::Background());
  Transfer t = Get("V1");
  EXPECT_EQ(t.State, "pending_upload");
  EXPECT_EQ(t.LastErrorCategory, "storage_timeout");
  EXPECT_EQ(t.Attempts, 1);
  EXPECT_EQ(t.MIME, "image/jpg");  // the column keeps what was declared
  Message m = Stored("V1");
  EXPECT_EQ(m.MediaTransferStatus, "pending");
  EXPECT_EQ(m.MediaURL, "/media/" + OpaqueID(1, kChat, "V1"));
  EXPECT_TRUE(Syncs().empty());

  // The retries read the transfer back from the store; each still sends the validated type.
  skew_ = 6s;
  Pipeline().ProcessDue(Context::Background());
  skew_ = 17s;
  Pipeline().ProcessDue(Context::Background());
  ASSERT_EQ(uploader_->requests.size(), 3u);
  for (const auto& r : uploader_->requests) {
    // Every attempt sends "image/jpeg", although the stored column keeps "image/jpg".
    EXPECT_EQ(r.MIMEType, "image/jpeg");
    EXPECT_EQ(r.FileName, "V1.jpg");
  }
  EXPECT_EQ(Get("V1").State, "uploaded");
  EXPECT_EQ(Syncs().at(0).MediaMime, "image/jpeg");
  EXPECT_EQ(Outcomes("upload", "transient_failure"), 2);

  // A final refusal ends the transfer as "presign_failed".
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("V2"), Describe(photo)));
  // A non-retryable upload refusal ends the transfer as presign_failed rather than being retried.
  uploader_->failures.push_back(crm::MediaUploadError("put_unauthorized", false));
  Pipeline().ProcessDue(Context::Background());
  EXPECT_EQ(Get("V2").State, "permanent_failed");
  EXPECT_EQ(Get("V2").LastErrorCategory, "presign_failed");
  EXPECT_EQ(Stored("V2").MediaTransferStatus, "failed");
  // The file stays where it was cached and is still served.
  EXPECT_EQ(Pipeline().CachedPath(kChat, "V2"), Get("V2").CachePath);
}

TEST_F(MediaPipelineTest, VoiceNotesKeepTheirFlagAndHistoryIsHistorical) {
  // Header bytes padded with 'o' to 3000, so the content passes the audio kind check.
  std::string ogg = "OggS\x00\x02"s + std::string(20, '\0') + "\x01\x13OpusHead"s;
  ogg.resize(3000, 'o');
  Descriptor d = Describe(ogg, "audio", "audio/ogg; codecs=opus");
  d.PTT = true;
  linked_ = 7;
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("A1", "audio"), d, "history_sync"));
  download_ = Serves(ogg);
  Pipeline().ProcessDue(Context::Background());
  EXPECT_EQ(Get("A1").State, "uploaded");
  ASSERT_EQ(uploader_->requests.size(), 1u);
  EXPECT_EQ(uploader_->requests[0].FileName, "A1.ogg");
  // Parameters after ';' are dropped from the MIME type sent.
  EXPECT_EQ(uploader_->requests[0].MIMEType, "audio/ogg");
  EXPECT_TRUE(Stored("A1").PTT);
  auto syncs = Syncs();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].PTT, std::optional<bool>(true));
  // The history_sync source makes the sync historical.
  EXPECT_EQ(syncs[0].SyncKind, "historical");
}

TEST_F(MediaPipelineTest, TheWorkerWakesForARegistrationAndStops) {
  const std::string photo = Jpeg(2500);
  download_ = Serves(photo);
  // This config has no uploader, metrics or instance number, and uses its own worker instead of
  // the fixture pipeline.
  MediaPipelineConfig cfg;
  // An hour between polls: only the wake can bring the work forward.
  cfg.Store = store_;
  cfg.Downloader = downloader_;
  // With an hour between polls, reaching "cached" within Eventually shows that the registration
  // woke the worker.
  cfg.PollInterval = 1h;
  auto worker = std::make_unique<MediaPipeline>(cfg);
  worker->SetService(&svc_->MediaLink());
  svc_->SetMediaPipeline(std::shared_ptr<whatsapp::MediaPipelineLink>(worker.get(), [](auto*) {}));
  worker->Start(Context::Background());
  ASSERT_TRUE(svc_->Intake().StoreMessageWithMedia("received", "whatsapp", Describe(photo), Incoming("W1")));
  EXPECT_TRUE(testutil::Eventually([&] { return Get("W1").State == "cached"; }));
  // A second registration after the worker has gone idle again must wake it too.
  ASSERT_TRUE(svc_->Intake().StoreMessageWithMedia("received", "whatsapp", Describe(photo), Incoming("W2")));
  EXPECT_TRUE(testutil::Eventually([&] { return Get("W2").State == "cached"; }));
  worker->Stop();
  // The second Stop is a no-op.
  worker->Stop();
  // Detached before worker is destroyed at scope end.
  svc_->SetMediaPipeline(nullptr);
}

// ---- A real image over the simulated network ----

class SimMediaPipeline : public whatsapp::testing::SimEndToEnd {};

TEST_F(SimMediaPipeline, AReceivedImageIsCachedThenUploaded) {
  Pair(a_);
  Pair(b_);
  testutil::TempDir dbDir;
  auto db = base::sqlite::Db::Open(dbDir.Join("contacts.db"));
  ASSERT_TRUE(db);
  auto store = std::make_shared<TransferStore>(db->get());
  ASSERT_TRUE(store->Init(Context::Background()));
  auto cache = NewCache(b_.dir.Path());
  ASSERT_TRUE(cache);
  auto uploader = std::make_shared<FakeUploader>();
  std::atomic<int64_t> linked{0};
  MediaPipelineConfig cfg;
  cfg.Store = store;
  // The downloader fetches through b_'s own service media link, so real network media is
  // downloaded and decrypted.
  cfg.Downloader = std::make_shared<Downloader>(*cache, ServiceDownloadToFile(&b_.svc->MediaLink()));
  cfg.Uploader = uploader;
  cfg.InstanceID = [&] { return linked.load(); };
  cfg.PollInterval = 1h;
  auto pipeline = std::make_shared<MediaPipeline>(cfg);
  pipeline->SetService(&b_.svc->MediaLink());
  // The service holds the owning pointer here; the end of the test restores b_.tap.
  b_.svc->SetMediaPipeline(pipeline);
  pipeline->Start(Context::Background());

  const std::string photo = Jpeg(30'000);
  std::string file = a_.dir.Join("foto.jpg");
  ASSERT_TRUE(base::WriteFile(file, photo));
  ASSERT_TRUE(a_.svc->Sending().SendMedia(b_.phone, "image", file, "foto"));
  ASSERT_TRUE(b_.emits.WaitCount("wa:message", 1));
  std::string id;
  // Waits for the image message to receive its media address, then takes its ID.
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const auto& m : b_.svc->StoredChats().GetMessages(a_.JID(), 10, 0))
      if (m.Type == "image" && !m.MediaURL.empty()) id = m.ID;
    return !id.empty();
  }));
  TransferKey key{1, a_.JID(), id};
  auto t = store->Get(Context::Background(), key);
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->State, "cached");
  EXPECT_EQ(*base::ReadFile((*t)->CachePath), photo);
  EXPECT_EQ(b_.svc->StoredChats().GetMessage(a_.JID(), id)->MediaURL, "/media/" + OpaqueID(1, a_.JID(), id));
  // The download secrets are gone from the stored descriptor.
  EXPECT_NE((*t)->DescriptorJSON.find("\"direct_path\":\"\""), std::string::npos) << (*t)->DescriptorJSON;

  linked = 42;
  // The poll interval is an hour, so Wake is what makes the link take effect now.
  pipeline->Wake();
  ASSERT_TRUE(testutil::Eventually([&] {
    auto m = b_.svc->StoredChats().GetMessage(a_.JID(), id);
    return m && m->MediaTransferStatus == "uploaded";
  }));
  {
    // The worker thread may still touch the uploader, so the lock is taken before reading.
    std::lock_guard lk(uploader->mu);
    ASSERT_EQ(uploader->requests.size(), 1u);
    EXPECT_EQ(uploader->requests[0].InstanceID, "42");
    EXPECT_EQ(uploader->requests[0].SHA256, base::Sha256Hex(photo));
  }
  pipeline->Stop();
  b_.svc->SetMediaPipeline(b_.tap);
}

}  // namespace
}  // namespace vyn::media
