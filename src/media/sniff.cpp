#include "media/sniff.hpp"

#include <array>
#include <cstdint>

namespace vyn::media {
namespace {

using Bytes = std::string_view;

uint8_t At(Bytes d, size_t i) { return static_cast<uint8_t>(d[i]); }

bool IsWhitespace(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// A byte pattern with a mask; pattern and mask have the same length.
struct Pattern {
  Bytes pattern;
  Bytes mask;
  const char* type;
  bool skipWhitespace = false;
};

bool Matches(Bytes d, const Pattern& p) {
  size_t i = 0;
  if (p.skipWhitespace)
    while (i < d.size() && IsWhitespace(At(d, i))) ++i;
  if (d.size() - i < p.pattern.size()) return false;
  for (size_t k = 0; k < p.pattern.size(); ++k)
    if ((At(d, i + k) & static_cast<uint8_t>(p.mask[k])) != static_cast<uint8_t>(p.pattern[k])) return false;
  return true;
}

using namespace std::string_view_literals;

// "<TAG" followed by a tag-terminating byte (space or ">"), case-insensitive, after white space.
bool MatchesHtmlTag(Bytes d, Bytes tag) {
  size_t i = 0;
  while (i < d.size() && IsWhitespace(At(d, i))) ++i;
  if (d.size() - i < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    uint8_t c = At(d, i + k);
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    if (c != static_cast<uint8_t>(tag[k])) return false;
  }
  uint8_t end = At(d, i + tag.size());
  return end == 0x20 || end == 0x3E;
}

constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
                                  "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,     "<STYLE"sv,  "<TITLE"sv,
                                  "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,     "<!--"sv};

const Pattern kOtherTextPatterns[] = {
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml", true},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},  // UTF-16BE BOM
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},  // UTF-16LE BOM
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain"},  // UTF-8 BOM
};

const Pattern kImagePatterns[] = {
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
};

const Pattern kAudioVideoPatterns[] = {
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

const Pattern kArchivePatterns[] = {
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    {"Rar \x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
};

uint32_t BigEndian32(Bytes d, size_t i) {
  return (uint32_t{At(d, i)} << 24) | (uint32_t{At(d, i + 1)} << 16) | (uint32_t{At(d, i + 2)} << 8) | At(d, i + 3);
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool MatchesMp4(Bytes d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = BigEndian32(d, 0);
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (size_t read = 16; read < boxSize; read += 4)
    if (d.substr(read, 3) == "mp4") return true;
  return false;
}

// An EBML header whose DocType element (0x42 0x82) says "webm".
bool MatchesWebm(Bytes d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (size_t i = 4; i < d.size() && i < 38; ++i) {
    if (At(d, i) != 0x42 || i + 1 >= d.size() || At(d, i + 1) != 0x82) continue;
    size_t p = i + 2;
    if (p >= d.size()) break;
    // The element's size is a variable-length integer: its length is the count of leading zero
    // bits of its first byte plus one (at most 8).
    size_t len = 1;
    for (uint8_t mask = 0x80; len < 8 && (At(d, p) & mask) == 0; mask >>= 1) ++len;
    p += len;
    if (p + 4 > d.size()) break;
    if (d.substr(p, 4) == "webm") return true;
  }
  return false;
}

// An MPEG audio frame header at s; *size receives the frame's length in bytes. The version
// bits are read as MPEG defines them (3 = MPEG-1, 2 = MPEG-2, 0 = MPEG-2.5): the literal
// algorithm's "version & 1" test would give MPEG-1 files the MPEG-2 bit rates and miss their
// second frame.
bool Mp3FrameAt(Bytes d, size_t s, size_t* size) {
  if (d.size() < s + 4) return false;
  uint8_t b1 = At(d, s + 1), b2 = At(d, s + 2);
  if (At(d, s) != 0xFF || (b1 & 0xE0) != 0xE0) return false;
  if (((b1 & 0x06) >> 1) == 0) return false;  // reserved layer
  unsigned version = (b1 & 0x18) >> 3;
  if (version == 1) return false;  // reserved version
  unsigned bitrateIndex = (b2 & 0xF0) >> 4;
  if (bitrateIndex == 15) return false;
  unsigned rateIndex = (b2 & 0x0C) >> 2;
  if (rateIndex == 3) return false;
  static constexpr uint32_t kMpeg1Rates[] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                             112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t kMpeg2Rates[] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                             64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t kSampleRates[] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  uint32_t bitrate = mpeg1 ? kMpeg1Rates[bitrateIndex] : kMpeg2Rates[bitrateIndex];
  uint32_t freq = kSampleRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  uint64_t scale = mpeg1 ? 144 : 72;
  size_t frame = static_cast<size_t>(uint64_t{bitrate} * scale / freq);
  if ((b2 & 0x02) != 0) ++frame;
  *size = frame;
  return true;
}

// Two consecutive MPEG audio frame headers at the start, without an ID3 tag.
bool MatchesMp3WithoutId3(Bytes d) {
  size_t frame = 0;
  if (!Mp3FrameAt(d, 0, &frame)) return false;
  if (frame < 4 || frame > d.size()) return false;
  size_t next = 0;
  return Mp3FrameAt(d, frame, &next);
}

bool IsBinaryDataByte(uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  Bytes d = data.substr(0, kSniffLen);
  for (auto tag : kHtmlTags)
    if (MatchesHtmlTag(d, tag)) return "text/html";
  for (const auto& p : kOtherTextPatterns)
    if (Matches(d, p)) return p.type;
  for (const auto& p : kImagePatterns)
    if (Matches(d, p)) return p.type;
  for (const auto& p : kAudioVideoPatterns)
    if (Matches(d, p)) return p.type;
  if (MatchesMp4(d)) return "video/mp4";
  if (MatchesWebm(d)) return "video/webm";
  if (MatchesMp3WithoutId3(d)) return "audio/mpeg";
  for (const auto& p : kArchivePatterns)
    if (Matches(d, p)) return p.type;
  for (char c : d)
    if (IsBinaryDataByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  return "text/plain";
}

}  // namespace vyn::media
