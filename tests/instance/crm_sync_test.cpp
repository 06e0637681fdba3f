// The conversion of a stored WhatsApp message into the record mirrored to the CRM.
#include "instance/crm_sync.hpp"

#include <gtest/gtest.h>

namespace vyn::instance {
namespace {

TEST(CRMSafeMediaMime, KeepsOnlyAMimeOfTheMessagesOwnMediaType) {
  struct Case {
    const char* type;
    const char* mime;
    const char* want;
  };
  const Case cases[] = {
      {"image", "image/jpeg", "image/jpeg"},
      {"video", "video/mp4", "video/mp4"},
      {"audio", "audio/ogg; codecs=opus", "audio/ogg; codecs=opus"},
      {"image", "application/octet-stream", ""},
      {"image", "video/mp4", ""},          // another media type
      {"image", "imagex/png", ""},         // prefix without the slash
      {"image", "image", ""},
      {"image", "IMAGE/JPEG", ""},         // the type must match as written
      {"Image", "Image/jpeg", ""},
      {"document", "application/pdf", ""},
      {"document", "document/pdf", ""},    // only audio, image and video carry a MIME
      {"sticker", "sticker/webp", ""},
      {"text", "text/plain", ""},
      {"image", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CrmSafeMediaMime(c.type, c.mime), c.want) << c.type << " " << c.mime;
}

TEST(ToCRMSyncMessage, CopiesTheTextFieldsAndLeavesMediaToThePipeline) {
  whatsapp::Message m;
  m.ID = "3EB0ABC";
  m.ChatJID = "5511988887777@s.whatsapp.net";
  m.Sender = "5511988887777@s.whatsapp.net";
  m.SenderName = "Cliente";
  m.Content = "";
  m.Type = "image";
  m.Timestamp = 1'700'000'000;
  m.FromMe = true;
  m.DeliveryStatus = "read";
  m.ReplyTo = "3EB0PREV";
  m.MediaURL = "/media/abc";  // the local route, never for the CRM
  m.MediaMime = "image/jpeg";
  m.MediaSize = 99;
  m.MediaSHA256 = "ff";
  m.MediaFileName = "x.jpg";
  m.MediaTransferStatus = "pending";
  m.PTT = true;
  m.Caption = "legenda";

  crm::SyncMessage want;
  want.ID = "3EB0ABC";
  want.ChatJID = "5511988887777@s.whatsapp.net";
  want.SenderName = "Cliente";
  want.Content = "";
  want.Type = "image";
  want.Timestamp = 1'700'000'000;
  want.FromMe = true;
  want.DeliveryStatus = "read";
  want.MediaMime = "image/jpeg";
  want.Caption = "legenda";
  want.ReplyTo = "3EB0PREV";
  want.SyncKind = "historical";
  EXPECT_EQ(ToCRMSyncMessage(m, "historical"), want);

  m.Type = "document";
  m.MediaMime = "application/pdf";
  auto doc = ToCRMSyncMessage(m, "live");
  EXPECT_EQ(doc.MediaMime, "");
  EXPECT_EQ(doc.SyncKind, "live");
  EXPECT_FALSE(doc.PTT.has_value());
}

}  // namespace
}  // namespace vyn::instance
