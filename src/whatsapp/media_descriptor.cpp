/*
 * Builds a message's media descriptor from its content and converts it to and from JSON.
 * Extraction copies the fields of the one media part it picks. The JSON form stores byte fields as
 * Base64, and DescriptorFromJson reads them back, reporting bad input as an error instead of
 * letting an exception escape.
 */
#include "whatsapp/media_descriptor.hpp"

#include "base/crypto.hpp"

namespace vyn::whatsapp {

std::optional<Descriptor> ExtractMediaDescriptor(const wa::MessageContent& content) {
  const wa::MediaMessage* part = nullptr;
  Descriptor d;
  // Only one part is taken: image before video, video before audio, audio before document.
  if (content.Image) {
    part = &*content.Image;
    d.Kind = "image";
  } else if (content.Video) {
    part = &*content.Video;
    d.Kind = "video";
  } else if (content.Audio) {
    part = &*content.Audio;
    d.Kind = "audio";
  } else if (content.Document) {
    part = &*content.Document;
    d.Kind = "document";
    // The file name is copied only for documents; the other kinds leave it empty.
    d.FileName = part->FileName;
  } else {
    return std::nullopt;
  }
  d.MIME = part->Mimetype;
  d.DirectPath = part->DirectPath;
  d.MediaKey = part->MediaKey;
  d.FileSHA256 = part->FileSHA256;
  d.FileEncSHA256 = part->FileEncSHA256;
  d.FileLength = part->FileLength;
  // The voice-note flag counts only for audio; for other kinds it stays false.
  d.PTT = d.Kind == "audio" && part->PTT;
  return d;
}

base::Json DescriptorToJson(const Descriptor& d) {
  base::Json j;
  j["kind"] = d.Kind;
  j["mime"] = d.MIME;
  // An empty file name is left out, and decoding a JSON without it gives an empty name again.
  base::PutIfNotEmpty(j, "file_name", d.FileName);
  j["direct_path"] = d.DirectPath;
  j["media_key"] = base::Base64Encode(d.MediaKey);
  j["file_sha256"] = base::Base64Encode(d.FileSHA256);
  j["file_enc_sha256"] = base::Base64Encode(d.FileEncSHA256);
  j["file_length"] = d.FileLength;
  j["ptt"] = d.PTT;
  return j;
}

base::Result<Descriptor> DescriptorFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Error("decode media descriptor: not an object");
  Descriptor d;
  // GetIfPresent may throw on a value of the wrong type, and the catch turns that into the "decode
  // media descriptor" error.
  try {
    base::GetIfPresent(j, "kind", d.Kind);
    base::GetIfPresent(j, "mime", d.MIME);
    base::GetIfPresent(j, "file_name", d.FileName);
    base::GetIfPresent(j, "direct_path", d.DirectPath);
    base::GetIfPresent(j, "file_length", d.FileLength);
    base::GetIfPresent(j, "ptt", d.PTT);
    for (auto [key, out] : {std::pair{"media_key", &d.MediaKey}, std::pair{"file_sha256", &d.FileSHA256},
                            std::pair{"file_enc_sha256", &d.FileEncSHA256}}) {
      std::string text;
      base::GetIfPresent(j, key, text);
      auto raw = base::Base64Decode(text);
      // The error names the byte field whose Base64 failed, and nothing is returned for the other
      // fields.
      if (!raw) return base::Wrapf(std::move(raw).error(), "decode media descriptor: {}", key);
      *out = std::move(*raw);
    }
  } catch (const base::Json::exception& e) {
    return base::Error(std::string("decode media descriptor: ") + e.what());
  }
  return d;
}

}  // namespace vyn::whatsapp
