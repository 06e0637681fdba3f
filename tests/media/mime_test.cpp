/*
 * Table tests for the MIME helpers. ExtFromMime maps a content type to a file extension.
 * ParseMediaType either yields the lowercased type/subtype or fails. NormalizeMediaMIME cleans up
 * a type for storage.
 */
#include "media/mime.hpp"

#include <gtest/gtest.h>

namespace vyn::media {
namespace {

TEST(Mime, ExtFromMime) {
  struct Case {
    const char* mime;
    const char* ext;
  } cases[] = {
      {"image/jpeg", ".jpg"},
      {"image/jpg", ".jpg"},
      {"IMAGE/JPEG; q=1", ".jpg"},
      {"image/png", ".png"},
      {"image/gif", ".gif"},
      {"image/webp", ".webp"},
      {"video/mp4", ".mp4"},
      {"audio/mp4", ".mp4"},
      {"video/webm", ".webm"},
      {"audio/ogg; codecs=opus", ".ogg"},
      {"application/x-ogg", ".ogg"},
      {"audio/mpeg", ".mp3"},
      {"video/mpeg", ".bin"},
      {"application/pdf", ".pdf"},
      {"application/octet-stream", ".bin"},
      {"", ".bin"},
      // Unparsable: the raw text is matched, parameters included.
      {"text/plain; name=\"x.pdf", ".pdf"},
      {"  Image/PNG  ", ".png"},
  };
  // Streaming c.mime names the failing row. The rows show that matching ignores case, surrounding
  // spaces and parameters. Unknown or empty types, video/mpeg among them, fall back to .bin.
  for (const auto& c : cases) EXPECT_EQ(ExtFromMime(c.mime), c.ext) << c.mime;
}

TEST(Mime, ParseMediaType) {
  struct Case {
    const char* text;
    const char* type;  // null: must fail
  } cases[] = {
      {"image/JPEG", "image/jpeg"},
      {" audio/ogg ; codecs=opus", "audio/ogg"},
      {"text/plain; charset=\"utf-8\"", "text/plain"},
      {"text/plain;", "text/plain"},
      {"form-data", "form-data"},
      {"", nullptr},
      {"/png", nullptr},
      {"image/", nullptr},
      {"image/png extra", nullptr},
      {"image/png; charset", nullptr},
      {"image/png; a=1; A=2", nullptr},
      {"image/png; name=\"open", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseMediaType(c.text);
    if (c.type == nullptr) {
      EXPECT_FALSE(r) << c.text;
    } else {
      // The streamed message is evaluated only when the assertion fails, so r.error() is read only
      // on the failing path. ASSERT then ends the whole test, not just this row.
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.type);
    }
  }
  // Normalizing trims, lowercases and turns the jpg alias into jpeg. A type carrying parameters
  // comes back unchanged.
  EXPECT_EQ(NormalizeMediaMIME(" Image/JPG "), "image/jpeg");
  EXPECT_EQ(NormalizeMediaMIME("audio/ogg; codecs=opus"), "audio/ogg; codecs=opus");
}

}  // namespace
}  // namespace vyn::media
