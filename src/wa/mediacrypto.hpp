#pragma once
// Media encryption as WhatsApp does it: a random 32-byte media key expanded with HKDF-SHA256
// (info = the media type label) to 112 bytes, of which IV (16), cipher key (32) and MAC key (32)
// are used; AES-256-CBC with PKCS#7 padding; the first 10 bytes of HMAC-SHA256(MAC key, IV ||
// ciphertext) appended. The uploaded blob is ciphertext || MAC.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vyn::wa {

// Error kind of every verification failure of downloaded media.
inline constexpr std::string_view kMediaVerification = "wa media verification";

inline constexpr size_t kMediaKeyLen = 32;
inline constexpr size_t kMediaMacLen = 10;

struct MediaKeys {
  std::string IV;         // 16 bytes
  std::string CipherKey;  // 32 bytes
  std::string MACKey;     // 32 bytes
  std::string RefKey;     // 32 bytes, unused
};

// HKDF-SHA256 with an empty salt. mediaKey must be 32 bytes.
base::Result<MediaKeys> ExpandMediaKey(std::string_view mediaKey, std::string_view mediaType);

struct EncryptedMedia {
  std::string Blob;           // ciphertext || 10-byte MAC
  std::string FileSHA256;     // over the plaintext
  std::string FileEncSHA256;  // over Blob
};

base::Result<EncryptedMedia> EncryptMedia(std::string_view plain, std::string_view mediaKey,
                                          std::string_view mediaType);

// Checks the encrypted digest (when given), the MAC, decrypts, then checks the plaintext digest
// (when given). Every mismatch is an error of kind kMediaVerification naming what differed.
base::Result<std::string> DecryptMedia(std::string_view blob, std::string_view mediaKey, std::string_view mediaType,
                                       std::string_view fileEncSHA256, std::string_view fileSHA256);

}  // namespace vyn::wa
