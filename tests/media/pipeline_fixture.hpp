/*
 * Builds a MediaPipeline on a TransferStore in a temporary SQLite database, with Metrics, a media
 * cache and the WhatsApp service. Downloads go through the swappable download_ and uploads go to
 * FakeUploader. Tests script download_ with Serves or Fails, set linked_ and skew_, call Receive
 * to store a message through the service intake, and call ProcessDue to run passes. Get, Stored,
 * Syncs and Outcomes read back the transfer row, the stored message, recorded CRM syncs and metric
 * counts. download_, linked_ and skew_ are read through lambdas on each use, so changing them
 * after the pipeline exists still takes effect.
 */
#pragma once
// The media worker over a real transfer store, media cache and chat store, with a scripted
// download and a fake CRM upload; and the messages and descriptors the suites feed it.
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/sqlite.hpp"
#include "media/pipeline.hpp"
#include "sim_fixture.hpp"
#include "testutil/tempdir.hpp"
#include "wa/client.hpp"

namespace vyn::media::testing {

using namespace std::chrono_literals;
using namespace std::string_literals;
using base::Context;
using whatsapp::Descriptor;
using whatsapp::Message;

inline const std::string kChat = "5511933333333@s.whatsapp.net";
// The URL every successful fake upload returns.
inline const std::string kProxy = "/api/wa-media/vyn-desktop/downloads/m-1.jpg";

// Fixed header bytes, then 'j' filler up to size. The result is exactly size bytes long, so a size
// below the header length cuts the header short.
inline std::string Jpeg(size_t size) {
  std::string s = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00"s;
  s.resize(size, 'j');
  return s;
}
// Copies the 32 digest bytes into a binary string, the form FileSHA256 is held in.
inline std::string Raw(const std::array<uint8_t, 32>& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// FileSHA256 and FileLength come from content, so serving that same content lets the download
// finish as cached. The key and encrypted digest are 32-byte filler, and DirectPath stays the same
// whatever kind is given.
inline Descriptor Describe(const std::string& content, const std::string& kind = "image",
                           const std::string& mime = "image/jpeg") {
  return Descriptor{.Kind = kind,
                    .MIME = mime,
                    .DirectPath = "/mms/image/x",
                    .MediaKey = std::string(32, 'k'),
                    .FileSHA256 = Raw(base::Sha256(content)),
                    .FileEncSHA256 = std::string(32, 'e'),
                    .FileLength = content.size()};
}

// Sender equals the chat. The type defaults to image to match Describe's default kind, which
// eligibility requires.
inline Message Incoming(const std::string& id, const std::string& type = "image", const std::string& chat = kChat) {
  return Message{.ID = id, .ChatJID = chat, .Sender = chat, .Content = "foto", .Type = type, .Timestamp = 1700000000};
}

struct FakeUploader : crm::MediaUploader {
  std::mutex mu;
  std::vector<crm::MediaUploadRequest> requests;
  std::vector<std::string> paths;
  std::deque<base::Error> failures;  // handed out first, one per call
  // Records every call under mu, so requests and paths stay aligned by index. Queued failures are
  // returned first, then the proxy URL.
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

class MediaPipelineTest : public ::testing::Test {
 protected:
  // Order matters: the store is built on the opened db and initialised before Metrics is built on
  // it. The same cache is handed to the service and to the Downloader.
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
    // Every download goes through this lambda, so downloads_ counts each attempt. A test can
    // replace download_ at any time without rebuilding.
    downloader_ = std::make_shared<Downloader>(*cache, [this](const Context& ctx, const DownloadDescriptor& d, wa::DownloadFile& f) {
      ++downloads_;
      return download_(ctx, d, f);
    });
    download_ = Serves(Jpeg(4000));
  }
  void TearDown() override {
    // The service's pointer does not own the pipeline, so it is cleared before the pipeline is
    // stopped and destroyed.
    if (svc_) svc_->SetMediaPipeline(nullptr);
    if (pipeline_) pipeline_->Stop();
    pipeline_.reset();
    downloader_.reset();
    svc_.reset();
  }

  static DownloadToFile Serves(std::string content) {
    return [content = std::move(content)](const Context&, const DownloadDescriptor&, wa::DownloadFile& f) -> base::Status {
      auto w = f.Write(content);
      // A failed write becomes the download's error status.
      if (!w) return std::move(w).error();
      return base::Ok();
    };
  }
  static DownloadToFile Fails(base::Error err) {
    return [err](const Context&, const DownloadDescriptor&, wa::DownloadFile&) -> base::Status { return err; };
  }

  // Built on first call, with the config read at that moment; later calls return the same
  // pipeline.
  MediaPipeline& Pipeline() {
    if (!pipeline_) {
      MediaPipelineConfig cfg;
      cfg.Store = store_;
      cfg.Metrics = metrics_;
      cfg.Downloader = downloader_;
      cfg.Uploader = uploader_;
      cfg.Sync = [this](const crm::SyncMessage& m) -> base::Status {
        std::lock_guard lk(syncMu_);
        syncs_.push_back(m);
        return base::Ok();
      };
      cfg.BuildSync = [](const Message& m, const std::string& kind) {
        return crm::SyncMessage{.ID = m.ID, .ChatJID = m.ChatJID, .Content = m.Content, .Type = m.Type, .SyncKind = kind};
      };
      // Read on every call, so a test may link or unlink after the pipeline exists.
      cfg.InstanceID = [this] { return linked_.load(); };
      // A 5s first delay capped at 15 minutes; the back-off test depends on these values.
      cfg.Retry = RetryPolicy{5s, 15min, nullptr};
      // Real time plus skew_, letting tests jump ahead without sleeping.
      cfg.Now = [this] { return std::chrono::system_clock::now() + skew_; };
      pipeline_ = std::make_unique<MediaPipeline>(cfg);
      pipeline_->SetService(&svc_->MediaLink());
      // The no-op deleter leaves ownership with pipeline_, which TearDown releases only after
      // clearing this link.
      svc_->SetMediaPipeline(std::shared_ptr<whatsapp::MediaPipelineLink>(pipeline_.get(), [](auto*) {}));
    }
    return *pipeline_;
  }

  // Stores an incoming message the way the service does and registers its media.
  void Receive(const Message& m, const Descriptor& d, const std::string& source = "whatsapp") {
    // Builds the pipeline first so the intake has one to register the media with.
    Pipeline();
    ASSERT_TRUE(svc_->Intake().StoreMessageWithMedia("received", source, d, m));
  }
  Transfer Get(const std::string& id) {
    // Looks only under kChat with the leading key field 1, so transfers of other chats need
    // store_->Get directly.
    auto t = store_->Get(Context::Background(), TransferKey{1, kChat, id});
    EXPECT_TRUE(t && *t) << id;
    // On a miss the test is marked failed but continues with an empty Transfer.
    return t && *t ? **t : Transfer{};
  }
  Message Stored(const std::string& id) { return svc_->StoredChats().GetMessage(kChat, id).value_or(Message{}); }
  std::vector<crm::SyncMessage> Syncs() {
    std::lock_guard lk(syncMu_);
    return syncs_;
  }
  int64_t Outcomes(const std::string& phase, const std::string& outcome) {
    auto snap = metrics_->Snapshot(Context::Background(), std::chrono::system_clock::now());
    int64_t n = 0;
    // Sums every snapshot entry with this phase and outcome.
    for (const auto& o : snap->Outcomes)
      if (o.Phase == phase && o.Outcome == outcome) n += o.Count;
    return n;
  }

  testutil::TempDir dir_;
  std::unique_ptr<base::sqlite::Db> db_;
  std::shared_ptr<TransferStore> store_;
  std::shared_ptr<Metrics> metrics_;
  std::unique_ptr<whatsapp::Service> svc_;
  whatsapp::testing::Emits emits_;
  DownloadToFile download_;
  std::atomic<int> downloads_{0};
  std::shared_ptr<Downloader> downloader_;
  std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>();
  std::atomic<int64_t> linked_{0};
  std::chrono::nanoseconds skew_{0};
  std::mutex syncMu_;
  std::vector<crm::SyncMessage> syncs_;
  std::unique_ptr<MediaPipeline> pipeline_;
};

}  // namespace vyn::media::testing
