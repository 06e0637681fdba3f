// The worker running on its own thread, woken by the service; and a real image received over the
// simulated WhatsApp network, cached, then uploaded.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/files.hpp"
#include "media/opaque_id.hpp"
#include "peer.hpp"
#include "pipeline_fixture.hpp"

namespace vyn::media {
namespace {

using namespace std::chrono_literals;
using base::Context;
using namespace testing;

// The worker polls only once an hour, so each registration that reaches "cached" within
// Eventually's wait shows the service woke the worker rather than a poll.
TEST_F(MediaPipelineTest, TheWorkerWakesForARegistrationAndStops) {
  const std::string photo = Jpeg(2500);
  download_ = Serves(photo);
  MediaPipelineConfig cfg;
  // An hour between polls: only the wake can bring the work forward.
  cfg.Store = store_;
  cfg.Downloader = downloader_;
  cfg.PollInterval = 1h;
  auto worker = std::make_unique<MediaPipeline>(cfg);
  worker->SetService(&svc_->MediaLink());
  // The no-op deleter gives the service a handle that does not own the worker, while the
  // unique_ptr keeps ownership; the handle is cleared at the end, before the worker is destroyed,
  // so the service never keeps a pointer to a freed worker.
  svc_->SetMediaPipeline(std::shared_ptr<whatsapp::MediaPipelineLink>(worker.get(), [](auto*) {}));
  worker->Start(Context::Background());
  ASSERT_TRUE(svc_->Intake().StoreMessageWithMedia("received", "whatsapp", Describe(photo), Incoming("W1")));
  EXPECT_TRUE(testutil::Eventually([&] { return Get("W1").State == "cached"; }));
  // A second registration after the first is cached checks that the worker goes back to waiting
  // and can be woken again.
  ASSERT_TRUE(svc_->Intake().StoreMessageWithMedia("received", "whatsapp", Describe(photo), Incoming("W2")));
  EXPECT_TRUE(testutil::Eventually([&] { return Get("W2").State == "cached"; }));
  worker->Stop();
  // The repeated Stop checks that stopping an already stopped worker is harmless.
  worker->Stop();
  svc_->SetMediaPipeline(nullptr);
}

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
  // InstanceID reads this at each call; the test expects the transfer to stay "cached" while it is
  // 0, and to be uploaded only after it becomes 42 and the pipeline is woken.
  std::atomic<int64_t> linked{0};
  MediaPipelineConfig cfg;
  cfg.Store = store;
  // The downloader writes into b_'s cache and fetches through b_'s own service media link.
  cfg.Downloader = std::make_shared<Downloader>(*cache, ServiceDownloadToFile(&b_.svc->MediaLink()));
  cfg.Uploader = uploader;
  cfg.InstanceID = [&] { return linked.load(); };
  cfg.PollInterval = 1h;
  auto pipeline = std::make_shared<MediaPipeline>(cfg);
  pipeline->SetService(&b_.svc->MediaLink());
  b_.svc->SetMediaPipeline(pipeline);
  pipeline->Start(Context::Background());

  const std::string photo = Jpeg(30'000);
  std::string file = a_.dir.Join("foto.jpg");
  ASSERT_TRUE(base::WriteFile(file, photo));
  ASSERT_TRUE(a_.svc->Sending().SendMedia(b_.phone, "image", file, "foto"));
  // Waits for b_ to emit one "wa:message" before looking through its stored chats.
  ASSERT_TRUE(b_.emits.WaitCount("wa:message", 1));
  std::string id;
  // Scans up to 10 stored messages of a_'s chat on b_ for an image that already has a media URL;
  // the last match found gives the id.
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
  // The stored message no longer names the message in its URL: it points at the "/media/" route
  // through the opaque identifier of the same key.
  EXPECT_EQ(b_.svc->StoredChats().GetMessage(a_.JID(), id)->MediaURL, "/media/" + OpaqueID(1, a_.JID(), id));
  // The download secrets are gone from the stored descriptor.
  EXPECT_NE((*t)->DescriptorJSON.find("\"direct_path\":\"\""), std::string::npos) << (*t)->DescriptorJSON;

  // Atomic because the pipeline thread reads it through the InstanceID lambda.
  linked = 42;
  pipeline->Wake();
  ASSERT_TRUE(testutil::Eventually([&] {
    auto m = b_.svc->StoredChats().GetMessage(a_.JID(), id);
    return m && m->MediaTransferStatus == "uploaded";
  }));
  {
    // The uploader's mutex is held because the pipeline thread appends requests.
    std::lock_guard lk(uploader->mu);
    ASSERT_EQ(uploader->requests.size(), 1u);
    // The instance number is sent as its decimal text.
    EXPECT_EQ(uploader->requests[0].InstanceID, "42");
    EXPECT_EQ(uploader->requests[0].SHA256, base::Sha256Hex(photo));
  }
  pipeline->Stop();
  // Gives b_'s service back its tap before the pipeline goes away.
  b_.svc->SetMediaPipeline(b_.tap);
}

}  // namespace
}  // namespace vyn::media
