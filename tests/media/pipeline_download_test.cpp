// Which messages' media the worker takes, and the download leg: caching for the page, retries
// with back-off, and the failures that end a transfer.
#include <map>
#include <string>
#include <vector>

#include "media/opaque_id.hpp"
#include "pipeline_fixture.hpp"
#include "wa/client.hpp"
#include "wa/mediacrypto.hpp"

namespace vyn::media {
namespace {

using namespace std::chrono_literals;
using base::Context;
using whatsapp::Descriptor;
using whatsapp::Message;
using namespace testing;

// Each row starts from a complete descriptor for a 100-byte image and applies at most one change.
// Eligibility needs the message type to equal the descriptor kind, a non-sticker kind, and a chat
// that is not status or a broadcast list. It also needs MIME, direct path, media key, both digests
// and a nonzero length.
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
  for (const auto& c : cases) {
    // Copied per row so one row's change never leaks into the rows after it.
    Descriptor x = d;
    if (c.change) c.change(x);
    EXPECT_EQ(Pipeline().Eligible(c.m, x), c.eligible) << c.name;
  }
  // Without a store nothing is eligible.
  MediaPipeline bare(MediaPipelineConfig{});
  // Built directly rather than through the fixture, so its config has no Store, Downloader or
  // Uploader.
  EXPECT_FALSE(bare.Eligible(Incoming("A"), d));
}

// Group media and documents are kept for the page, linked or not, and never go to the CRM: once
// cached they leave the due set, so a crowd of them cannot hold up a chat's photo.
TEST_F(MediaPipelineTest, GroupMediaAndDocumentsAreKeptButNeverGoToTheCRM) {
  const std::string photo = Jpeg(1500), pdfBytes = "%PDF-1.7\n" + std::string(3000, 'x');
  // Content is picked by the descriptor's kind, so the PDF and each group photo are served bytes
  // matching their own digest and length.
  download_ = [photo, pdfBytes](const Context& ctx, const DownloadDescriptor& d, wa::DownloadFile& f) {
    return Serves(d.Kind == "document" ? pdfBytes : photo)(ctx, d, f);
  };
  // The chat is linked, so a CRM upload or sync would be allowed here. The checks below show none
  // happens for these messages.
  linked_ = 7;
  Pipeline();
  const std::string group = "120363000000000001@g.us";
  // There are 26 group photos, one more than the 25 the Due query below asks for, so a leftover
  // due transfer would show.
  for (int i = 0; i < 26; ++i) {
    Message m = Incoming("G" + std::to_string(100 + i), "image", group);
    m.Sender = kChat;
    // Stored straight through the service intake, which hands the media to the pipeline built just
    // above.
    ASSERT_TRUE(svc_->Intake().StoreMessageWithMedia("received", "whatsapp", Describe(photo), m));
  }
  Descriptor pdf = Describe(pdfBytes, "document", "application/pdf");
  pdf.FileName = "pedido.pdf";
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("D1", "document"), pdf));
  // Two passes, since 27 transfers are more than one pass takes.
  Pipeline().ProcessDue(Context::Background());
  Pipeline().ProcessDue(Context::Background());

  // Group transfers are keyed by the group JID, so the fixture's Get, which looks under kChat,
  // cannot reach them.
  auto g = store_->Get(Context::Background(), TransferKey{1, group, "G100"});
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->State, "cached");
  // The page URL is /media/ followed by OpaqueID of the same fields the transfer is keyed by.
  EXPECT_EQ(svc_->StoredChats().GetMessage(group, "G100")->MediaURL, "/media/" + OpaqueID(1, group, "G100"));
  EXPECT_EQ(Get("D1").State, "cached");
  EXPECT_EQ(Stored("D1").MediaURL, "/media/" + OpaqueID(1, kChat, "D1"));
  EXPECT_EQ(Stored("D1").MediaFileName, "pedido.pdf");
  EXPECT_TRUE(uploader_->requests.empty());
  EXPECT_TRUE(Syncs().empty());
  // Asks for up to 25 transfers due at real time now. Cached kept-only transfers must not appear.
  auto due = store_->Due(Context::Background(), std::chrono::system_clock::now(), 25);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty()) << due->size() << " kept-only transfers are still due";

  // A chat's photo arriving after them goes through at once.
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("P1"), Describe(photo)));
  Pipeline().ProcessDue(Context::Background());
  // With the chat linked, a one-to-one photo is downloaded and uploaded in a single pass.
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
  // Registering the same message again with another size and file name still succeeds. It leaves
  // the first registration's descriptor, size and empty name in place.
  ASSERT_TRUE(Pipeline().Register(Incoming("R1"), other, "history_sync"));
  Transfer again = Get("R1");
  EXPECT_EQ(again.DescriptorJSON, first.DescriptorJSON);
  EXPECT_EQ(again.ExpectedSize, 3000);
  EXPECT_EQ(again.FileName, "");
}

// linked_ stays 0, so cached transfers keep waiting for a link. The new message must still be
// reached by one pass after all 26 of them.
TEST_F(MediaPipelineTest, CachedTransfersWaitingForALinkDoNotHoldUpNewOnes) {
  const std::string photo = Jpeg(1500);
  download_ = Serves(photo);
  // More cached transfers than one pass takes.
  for (int i = 0; i < 26; ++i) ASSERT_NO_FATAL_FAILURE(Receive(Incoming("C" + std::to_string(100 + i)), Describe(photo)));
  Pipeline().ProcessDue(Context::Background());
  Pipeline().ProcessDue(Context::Background());
  for (int i = 0; i < 26; ++i) ASSERT_EQ(Get("C" + std::to_string(100 + i)).State, "cached") << i;
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("C999"), Describe(photo)));
  Pipeline().ProcessDue(Context::Background());
  EXPECT_EQ(Get("C999").State, "cached");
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
  // Delays start at 5s and double per attempt (5, 10, 20, 40), following the fixture's
  // RetryPolicy. Each skew lands just past the previous retry time, e.g. 17s > 6s + 10s and 38s >
  // 17s + 20s, so every pass finds the transfer due.
  const std::vector<Step> steps = {{0s, 1, 5s}, {6s, 2, 10s}, {17s, 3, 20s}, {38s, 4, 40s}};
  for (const auto& s : steps) {
    skew_ = s.skew;
    // before and after bracket the pass on the pipeline's skewed clock, because the attempt time
    // is taken somewhere inside ProcessDue.
    auto before = std::chrono::system_clock::now() + skew_;
    Pipeline().ProcessDue(Context::Background());
    auto after = std::chrono::system_clock::now() + skew_;
    Transfer t = Get("F1");
    EXPECT_EQ(t.State, "pending_download") << s.attempts;
    EXPECT_EQ(t.Attempts, s.attempts);
    // A plain error with no category is sorted as cdn_5xx.
    EXPECT_EQ(t.LastErrorCategory, "cdn_5xx");
    ASSERT_TRUE(t.NextAttemptAt);
    EXPECT_GE(*t.NextAttemptAt, before + s.delay - 1ms) << s.attempts;  // stored to the nanosecond
    EXPECT_LE(*t.NextAttemptAt, after + s.delay + 1ms) << s.attempts;
    // Not due again before its time: another pass now does not try.
    int n = downloads_;
    // Same skew, so the next attempt still lies a full delay ahead and no download is started.
    Pipeline().ProcessDue(Context::Background());
    EXPECT_EQ(downloads_, n);
  }
  // One transient failure per step. The passes that found nothing due add none.
  EXPECT_EQ(Outcomes("download", "transient_failure"), 4);
  EXPECT_EQ(Stored("F1").MediaTransferStatus, "pending");

  // The network is back: the next due pass caches it.
  download_ = Serves(photo);
  // 80s is past 38s + 40s, so the fifth attempt is due and now succeeds.
  skew_ = 80s;
  Pipeline().ProcessDue(Context::Background());
  EXPECT_EQ(Get("F1").State, "cached");
  // A successful attempt clears the recorded error category.
  EXPECT_EQ(Get("F1").LastErrorCategory, "");
}

TEST_F(MediaPipelineTest, PermanentDownloadFailures) {
  struct Case {
    const char* name;
    base::Error err;
    const char* category;
    const char* outcome;
  };
  // HTTP 404 and 410 both become media_expired. An error tagged wa::kMediaVerification becomes
  // hash_mismatch and is counted under its own outcome.
  const std::vector<Case> cases = {
      {"404", wa::MediaDownloadHTTPError(404), "media_expired", "permanent_failure"},
      {"410", wa::MediaDownloadHTTPError(410), "media_expired", "permanent_failure"},
      {"library digest", base::Error("bad mac", std::string(wa::kMediaVerification)), "hash_mismatch", "hash_mismatch"}};
  linked_ = 7;
  int i = 0;
  // Expected count per outcome, because two rows share permanent_failure and the metric total
  // keeps growing across rows.
  std::map<std::string, int64_t> outcomes;
  for (const auto& c : cases) {
    // A fresh message id per row gives each row its own transfer while download_ is swapped.
    const std::string id = "P" + std::to_string(++i);
    download_ = Fails(c.err);
    ASSERT_NO_FATAL_FAILURE(Receive(Incoming(id), Describe(Jpeg(2000))));
    Pipeline().ProcessDue(Context::Background());
    Transfer t = Get(id);
    EXPECT_EQ(t.State, "permanent_failed") << c.name;
    EXPECT_EQ(t.LastErrorCategory, c.category) << c.name;
    EXPECT_EQ(Outcomes("download", c.outcome), ++outcomes[c.outcome]) << c.name;
    EXPECT_EQ(Stored(id).MediaTransferStatus, "failed") << c.name;
    // The CRM hears of the failure once, with no media of its own.
    auto syncs = Syncs();
    ASSERT_FALSE(syncs.empty());
    // Only the latest sync is checked, since earlier rows left theirs in the list.
    EXPECT_EQ(syncs.back().ID, id);
    EXPECT_EQ(syncs.back().MediaTransferStatus, "failed");
    EXPECT_EQ(syncs.back().MediaURL, "");
  }
  // Content that is not the declared kind is final too.
  download_ = Serves(std::string(2000, 'x'));
  ASSERT_NO_FATAL_FAILURE(Receive(Incoming("P9"), Describe(std::string(2000, 'x'))));
  Pipeline().ProcessDue(Context::Background());
  EXPECT_EQ(Get("P9").State, "permanent_failed");
  EXPECT_EQ(Get("P9").LastErrorCategory, "mime_mismatch");
  EXPECT_TRUE(uploader_->requests.empty());
}

}  // namespace
}  // namespace vyn::media
