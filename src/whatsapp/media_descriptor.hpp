#pragma once
// The media of one message as WhatsApp declares it: what a later download needs to fetch, decrypt
// and verify the file. Its JSON is what a media transfer keeps.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "wa/message.hpp"

namespace vyn::whatsapp {

struct Descriptor {
  std::string Kind;  // "image", "video" or "audio"
  std::string MIME;
  std::string FileName;
  std::string DirectPath;
  std::string MediaKey;       // raw bytes
  std::string FileSHA256;     // raw bytes, of the plaintext
  std::string FileEncSHA256;  // raw bytes, of the encrypted file
  uint64_t FileLength = 0;
  bool PTT = false;

  bool operator==(const Descriptor&) const = default;
};

// The image, else the video, else the audio part of the content; none when it has none of them.
// Byte fields are copied; the file name stays empty; the voice-note flag is read for audio only.
std::optional<Descriptor> ExtractMediaDescriptor(const wa::MessageContent& content);

// Keys kind, mime, file_name (left out when empty), direct_path, media_key, file_sha256,
// file_enc_sha256, file_length, ptt; byte fields in standard Base64.
base::Json DescriptorToJson(const Descriptor& d);
// The reverse; a wrong type or bad Base64 is an error ("decode media descriptor: …").
base::Result<Descriptor> DescriptorFromJson(const base::Json& j);

}  // namespace vyn::whatsapp
