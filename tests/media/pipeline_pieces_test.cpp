// The media worker's pieces as tables: the names its files get and how its errors are sorted.
#include "media/pipeline.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wa/client.hpp"

namespace vyn::media {
namespace {

TEST(MediaPipelinePieces, ExtensionsAndFileNames) {
  struct Ext {
    const char* mime;
    const char* kind;
    const char* ext;
  };
  const std::vector<Ext> exts = {
      {"image/jpeg", "image", ".jpg"},  {"image/png", "image", ".png"},   {"image/gif", "image", ".gif"},
      {"image/webp", "image", ".webp"}, {"video/mp4", "video", ".mp4"},   {"video/3gpp", "video", ".3gp"},
      {"audio/ogg; codecs=opus", "audio", ".ogg"}, {" audio/mpeg ", "audio", ".mp3"}, {"audio/mp4", "audio", ".m4a"},
      {"audio/aac", "audio", ".aac"},   {"audio/wav", "audio", ".wav"},   {"audio/x-wav", "audio", ".wav"},
      {"image/JPEG", "image", ".img"},  {"image/heic", "image", ".img"},  {"video/webm", "video", ".vid"},
      {"audio/flac", "audio", ".aud"},  {"", "audio", ".aud"}};
  // Only exact lowercase types get a specific extension; spaces and parameters are tolerated.
  // Uppercase, unknown and empty types fall back to the kind's .img, .vid or .aud.
  for (const auto& e : exts) EXPECT_EQ(MediaExtension(e.mime, e.kind), e.ext) << e.mime;

  struct Name {
    const char* fileName;
    const char* mime;
    const char* kind;
    const char* want;
  };
  const std::vector<Name> names = {
      {"", "audio/ogg; codecs=opus", "audio", "ID1.ogg"},
      {"", "image/jpg", "image", "ID1.jpg"},  // the validated type decides
      {"recibo.jpg", "image/jpeg", "image", "recibo.jpg"},
      {".", "image/jpeg", "image", "ID1.jpg"},
      {"..", "image/jpeg", "image", "ID1.jpg"},
      {"a/b.jpg", "image/jpeg", "image", "ID1.jpg"},
      {"a\\b.jpg", "image/jpeg", "image", "ID1.jpg"},
      {"", "video/quicktime", "video", "ID1.vid"}};
  for (const auto& n : names) {
    Transfer t;
    t.Key.MessageID = "ID1";
    t.FileName = n.fileName;
    t.MIME = n.mime;
    t.Kind = n.kind;
    // The given name is kept only when it is a plain name. Empty names, dot names, and names
    // holding either slash become the message id plus an extension from the type.
    EXPECT_EQ(MediaTransferFileName(t), n.want) << n.fileName << " " << n.mime;
  }
}

TEST(MediaPipelinePieces, ClassifiedErrorsAndTransientCategories) {
  base::Error gone = base::Wrap("download WhatsApp media", wa::MediaDownloadHTTPError(404));
  // Classifying adds a category and a retryable flag while the wrapped HTTP status still reads
  // through. The unclassified error stays unclassified.
  base::Error e = ClassifiedMediaError("media_expired", false, gone);
  EXPECT_TRUE(IsClassifiedMediaError(e));
  EXPECT_TRUE(e.Message().starts_with("media transfer failed: media_expired")) << e.Message();
  EXPECT_EQ(e.Category(), "media_expired");
  EXPECT_FALSE(e.Retryable());
  EXPECT_EQ(wa::MediaDownloadHTTPStatus(e), 404);
  EXPECT_TRUE(e.Is(wa::kMediaDownloadHTTP));
  EXPECT_FALSE(IsClassifiedMediaError(gone));

  struct Case {
    const char* name;
    base::Error err;
    const char* category;
  };
  // Cancellation and deadline errors, even wrapped, sort as cdn_timeout, and retryable upload
  // errors as storage_timeout. Final upload errors and plain network errors sort as cdn_5xx.
  const std::vector<Case> cases = {
      {"cancelled", base::Wrap("download", base::Error("context canceled", std::string(base::kCanceled))), "cdn_timeout"},
      {"deadline", base::Error("x", std::string(base::kDeadlineExceeded)), "cdn_timeout"},
      {"retryable upload", crm::MediaUploadError("put_unavailable", true), "storage_timeout"},
      {"final upload", crm::MediaUploadError("put_rejected", false), "cdn_5xx"},
      {"network", base::Error("connection reset"), "cdn_5xx"}};
  for (const auto& c : cases) EXPECT_EQ(TransientCategory(c.err), c.category) << c.name;
}

}  // namespace
}  // namespace vyn::media
