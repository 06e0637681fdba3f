/*
 * Checks that SniffContentType maps the leading bytes of a buffer to a content-type string.
 * Helpers build the opening bytes of common formats. RealFileHeaders runs a table of inputs and
 * expected types through the sniffer, including near misses that must fall back to a generic type.
 * A second test checks that bytes past kSniffLen affect nothing.
 */
#include "media/sniff.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyn::media {
namespace {

using namespace std::string_literals;

// Writes v most significant byte first, the order the box and chunk lengths below use; for example
// 13 gives the bytes 00 00 00 0D.
std::string BigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Headers as the formats' writers lay them out (enough of each file for the detection).
std::string Png() {
  // The s suffix makes each literal a std::string, so embedded zero bytes are kept; a plain char
  // literal would end at the first zero.
  return "\x89PNG\r\n\x1A\n"s + BigEndian32(13) + "IHDR" + BigEndian32(1) + BigEndian32(1) + "\x08\x06\x00\x00\x00"s +
         "\x1F\x15\xC4\x89"s + BigEndian32(0) + "IEND\xAE\x42\x60\x82"s;
}
std::string Jpeg() { return "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xDB"s; }
std::string Gif() { return "GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\xFF\xFF\x00\x00\x00!\xF9\x04\x01"s; }
std::string Webp() { return "RIFF\x24\x00\x00\x00WEBPVP8 \x18\x00\x00\x00\x30\x01\x00\x9D\x01\x2A"s; }
std::string Mp4(const std::string& brand, const std::string& compatible) {
  // The box is built first so that its length can be measured.
  std::string box = "ftyp" + brand + BigEndian32(0x200) + compatible;
  // The length field counts itself: for brand "mp42" and compatible "isommp41" the box string is
  // 4+4+4+8 = 20 bytes, so the prefix says 24.
  return BigEndian32(static_cast<uint32_t>(box.size() + 4)) + box + BigEndian32(8) + "free" + BigEndian32(0x10) +
         "mdat\x00\x00\x00\x00"s;
}
std::string OggOpus() {
  return "OggS\x00\x02"s + std::string(8, '\0') + "\x01\x02\x03\x04"s + std::string(8, '\0') + "\x01\x13OpusHead\x01\x01"s;
}
std::string Id3Mp3() { return "ID3\x04\x00\x00\x00\x00\x00\x23TSSE"s + std::string(40, '\0'); }
// MPEG-1 layer III, 128 kbit/s, 44.1 kHz, no padding: 417-byte frames, two in a row.
std::string RawMp3Frames() {
  // 413 zero bytes after the 4-byte header make the 417-byte frame, so the second header starts
  // exactly where the first frame ends.
  std::string frame = "\xFF\xFB\x90\x00"s + std::string(413, '\0');
  return frame + frame;
}
// MPEG-2 layer III, 64 kbit/s, 22.05 kHz: 208-byte frames.
std::string Mpeg2Frames() {
  // 204 padding bytes plus the 4-byte header give the 208-byte frame length, so the second header
  // lines up with the end of the first frame.
  std::string frame = "\xFF\xF3\x80\x00"s + std::string(204, '\0');
  return frame + frame;
}
std::string Webm() {
  return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08\x42\x82\x84webm"s;
}

// One row of the table: name labels a failure, data is the input, and want is the exact string
// SniffContentType must return.
struct Case {
  const char* name;
  std::string data;
  const char* want;
};

TEST(Sniff, RealFileHeaders) {
  // Near misses are here on purpose: a brand list with no mp4 brand, a single frame header
  // followed by filler, a non-webm doctype, and cut-off signatures, whose expected results differ
  // between the png and gif cases.
  const std::vector<Case> cases = {
      {"png", Png(), "image/png"},
      {"jpeg", Jpeg(), "image/jpeg"},
      {"gif", Gif(), "image/gif"},
      {"webp", Webp(), "image/webp"},
      {"bmp", "BM\x3A\x00\x00\x00\x00\x00"s, "image/bmp"},
      {"mp4 major brand", Mp4("mp42", "isommp41"), "video/mp4"},
      {"mp4 compatible brand only", Mp4("isom", "iso2avc1mp41"), "video/mp4"},
      {"m4a is an mp4 file", Mp4("M4A ", "M4A mp42isom"), "video/mp4"},
      {"quicktime without an mp4 brand", Mp4("qt  ", "qt  "), "application/octet-stream"},
      {"ogg opus", OggOpus(), "application/ogg"},
      {"mp3 with ID3 tag", Id3Mp3(), "audio/mpeg"},
      {"mp3 frames without tag", RawMp3Frames(), "audio/mpeg"},
      {"mpeg-2 layer III frames", Mpeg2Frames(), "audio/mpeg"},
      {"one mp3 frame header then garbage", "\xFF\xFB\x90\x00"s + std::string(500, '\x01'), "application/octet-stream"},
      {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
      {"webm", Webm(), "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "application/octet-stream"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj"s, "application/pdf"},
      {"plain text", "Ola, tudo bem?\nSegunda linha.\r\n", "text/plain"},
      {"utf-8 text", "Promo\xC3\xA7\xC3\xA3o de ver\xC3\xA3o", "text/plain"},
      {"utf-16 BOM", "\xFF\xFEh\x00i\x00"s, "text/plain"},
      {"html after white space", "  \n<html lang=\"pt\">", "text/html"},
      {"html tag needs a terminator", "<htmlx>", "text/plain"},
      {"html comment", "<!-- x -->", "text/html"},
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"binary", "\x00\x01\x02\x03\x04"s, "application/octet-stream"},
      {"empty", "", "text/plain"},
      {"truncated png signature is no image", "\x89PNG\r\n"s, "text/plain"},
      {"truncated gif signature is no image", "GIF89\x00"s, "application/octet-stream"},
  };
  // EXPECT rather than ASSERT, so every case runs, and the streamed name shows which entry failed.
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.want) << c.name;
}

TEST(Sniff, LooksOnlyAtTheFirst512Bytes) {
  // A binary byte past the window does not make text binary; a signature past it is not seen.
  std::string text(kSniffLen, 'a');
  // The zero byte sits at index kSniffLen, just outside the window, so the window holds only 'a'
  // characters.
  EXPECT_EQ(SniffContentType(text + "\x00"s), "text/plain");
  // The spaces fill the whole window, so the tag starts at offset kSniffLen and is never seen.
  EXPECT_EQ(SniffContentType(std::string(kSniffLen, ' ') + "<html>"), "text/plain");
  // An mp4 box that claims more than the window holds is not read past it.
  std::string big = BigEndian32(4096) + "ftypisom" + std::string(600, 'x') + "mp41";
  // The box claims 4096 bytes, and its only mp4 brand starts at offset 612, past the window.
  // Reading it would require going beyond the sniffed bytes.
  EXPECT_EQ(SniffContentType(big), "application/octet-stream");
}

}  // namespace
}  // namespace vyn::media
