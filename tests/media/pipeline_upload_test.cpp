// The upload leg: cached media goes to the CRM once the instance is linked, is published once,
// and keeps its local copy when the upload fails.
#include <optional>
#include <string>

#include "base/files.hpp"
#include "media/opaque_id.hpp"
#include "pipeline_fixture.hpp"

namespace vyn::media {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using base::Context;
using whatsapp::Descriptor;
using whatsapp::Message;
using namespace testing;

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
  EXPECT_EQ(m.MediaTransferStatus, "pending");
  EXPECT_EQ(m.MediaSize, 4000);
  EXPECT_EQ(m.MediaSHA256, base::Sha256Hex(photo));
  EXPECT_EQ(m.MediaFileName, "U1.jpg");
  EXPECT_EQ(Pipeline().CachedPath(kChat, "U1"), t.CachePath);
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
  EXPECT_EQ(downloads_, 2);

  // Linked: both go on from "cached" to the CRM, with the CRM's number in the request.
  linked_ = 7;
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
  EXPECT_EQ(syncs[0].PTT, std::optional<bool>(false));
  EXPECT_EQ(syncs[0].SyncKind, "live");

  // Not published again while the acknowledgement is awaited; the acknowledgement ends it.
  Pipeline().ProcessDue(Context::Background());
  EXPECT_EQ(Syncs().size(), 2u);
  EXPECT_EQ(uploader_->requests.size(), 2u);
  Pipeline().MarkSynchronized(7, {"U1"});
  EXPECT_EQ(Get("U1").State, "synchronized");
  EXPECT_EQ(Get("U2").State, "uploaded");
  EXPECT_EQ(Outcomes("upload", "success"), 2);
  EXPECT_EQ(Outcomes("download", "success"), 2);
}

TEST_F(MediaPipelineTest, UploadedTransfersAwaitingTheCRMDoNotHoldUpDownloads) {
  const std::string photo = Jpeg(1500);
  download_ = Serves(photo);
  linked_ = 7;
  // A full batch uploaded and published, the CRM's acknowledgement still to come.
  for (int i = 0; i < 25; ++i) ASSERT_NO_FATAL_FAILURE(Receive(Incoming("K" + std::to_string(100 + i)), Describe(photo)));
  Pipeline().ProcessDue(Context::Background());
  for (int i = 0; i < 25; ++i) ASSERT_EQ(Get("K" + std::to_string(100 + i)).State, "uploaded") << i;
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("K999"), Describe(photo)));
  Pipeline().ProcessDue(Context::Background());
  // Taken in the downloads' own batch, and walked on from there in the same pass.
  EXPECT_EQ(Get("K999").State, "uploaded");
  EXPECT_EQ(Stored("K999").MediaURL, "/media/" + OpaqueID(1, kChat, "K999"));
  EXPECT_EQ(Get("K100").State, "uploaded");
  EXPECT_EQ(Syncs().size(), 26u);
}

TEST_F(MediaPipelineTest, UploadFailuresKeepTheLocalMediaAndRetriesSendTheValidatedType) {
  const std::string photo = Jpeg(3000);
  download_ = Serves(photo);
  linked_ = 7;
  // Declared in a form the download normalises.
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("V1"), Describe(photo, "image", "image/jpg")));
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
    EXPECT_EQ(r.MIMEType, "image/jpeg");
    EXPECT_EQ(r.FileName, "V1.jpg");
  }
  EXPECT_EQ(Get("V1").State, "uploaded");
  EXPECT_EQ(Syncs().at(0).MediaMime, "image/jpeg");
  EXPECT_EQ(Outcomes("upload", "transient_failure"), 2);

  // A final refusal ends the transfer as "presign_failed".
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("V2"), Describe(photo)));
  uploader_->failures.push_back(crm::MediaUploadError("put_unauthorized", false));
  Pipeline().ProcessDue(Context::Background());
  EXPECT_EQ(Get("V2").State, "permanent_failed");
  EXPECT_EQ(Get("V2").LastErrorCategory, "presign_failed");
  EXPECT_EQ(Stored("V2").MediaTransferStatus, "failed");
  // The file stays where it was cached and is still served.
  EXPECT_EQ(Pipeline().CachedPath(kChat, "V2"), Get("V2").CachePath);
}

TEST_F(MediaPipelineTest, VoiceNotesKeepTheirFlagAndHistoryIsHistorical) {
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
  EXPECT_EQ(uploader_->requests[0].MIMEType, "audio/ogg");
  EXPECT_TRUE(Stored("A1").PTT);
  auto syncs = Syncs();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].PTT, std::optional<bool>(true));
  EXPECT_EQ(syncs[0].SyncKind, "historical");
}

}  // namespace
}  // namespace vyn::media
