/*
 * Tests media encryption. A known-answer vector pins the expanded IV, the blob and both digests,
 * and round trips over several sizes check the padded length. Each kind of tampering must fail
 * with a verification error naming what mismatched, and short keys are refused.
 */
#include "wa/mediacrypto.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "wa/message.hpp"

namespace vyn::wa {
namespace {

// Turns pairs of hex digits into bytes; an odd trailing digit is dropped because the loop needs
// two characters left.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A fixed 32-byte key of bytes 0 through 31, so the known answer can be reproduced.
std::string TestKey() {
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(i));
  return k;
}

// Vector computed independently (HKDF with a plain HMAC, AES through the openssl command).
TEST(MediaCrypto, KnownAnswer) {
  const std::string plain = "Vyn media known answer: 0123456789abcdef!";
  auto keys = ExpandMediaKey(TestKey(), kMediaImage);
  ASSERT_TRUE(keys);
  EXPECT_EQ(base::HexEncode(keys->IV), "aa6a127218397cbd2383e4ccf7176a79");
  auto enc = EncryptMedia(plain, TestKey(), kMediaImage);
  ASSERT_TRUE(enc) << enc.error().Message();
  EXPECT_EQ(base::HexEncode(enc->Blob),
            "64fd95636e4e49eb84082050f342467e0425995ba6e6ea98c80e977d2d933861d9c2ac10c16d2da7e0997f18238ef99741"
            "6cc426ff68951c1ad8");
  EXPECT_EQ(base::HexEncode(enc->FileEncSHA256), "c5aa5d1b96e450005c2d85b6ebb2bc2a6b5116101a12c9ca376fd545cbde586f");
  EXPECT_EQ(base::HexEncode(enc->FileSHA256), "2cc8d2ea625ed387458ffc772ff5e5402a308167d04c7b41e64b9853924202d1");
  // Passing both digests makes decryption verify the encrypted blob as well as the recovered
  // plaintext.
  auto dec = DecryptMedia(enc->Blob, TestKey(), kMediaImage, enc->FileEncSHA256, enc->FileSHA256);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(*dec, plain);
}

TEST(MediaCrypto, RoundTripSizes) {
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 4096u, 100000u}) {
    std::string plain = base::RandomBytes(n);
    std::string key = base::RandomBytes(32);
    auto enc = EncryptMedia(plain, key, kMediaVideo);
    ASSERT_TRUE(enc);
    // The blob is the plaintext padded to whole 16-byte blocks, always adding at least one byte,
    // plus the MAC: n = 16 gives 32 + kMediaMacLen, and n = 0 gives 16 + kMediaMacLen.
    EXPECT_EQ(enc->Blob.size(), (n / 16 + 1) * 16 + kMediaMacLen) << n;
    auto dec = DecryptMedia(enc->Blob, key, kMediaVideo, enc->FileEncSHA256, enc->FileSHA256);
    ASSERT_TRUE(dec) << n << ": " << dec.error().Message();
    EXPECT_EQ(*dec, plain);
  }
}

TEST(MediaCrypto, TamperingFailsVerification) {
  const std::string plain = "a photo that must arrive exactly as sent";
  const std::string key = base::RandomBytes(32);
  auto enc = EncryptMedia(plain, key, kMediaImage);
  ASSERT_TRUE(enc);
  std::string flippedCipher = enc->Blob;
  // Byte 3 lies in the ciphertext, while the last byte lies in the MAC appended at the end.
  flippedCipher[3] ^= 1;
  std::string flippedMac = enc->Blob;
  flippedMac.back() ^= 1;
  std::string otherKey = key;
  otherKey[0] ^= 1;
  // An empty expected digest skips that check, so the cases show the order of checks: the
  // encrypted digest fails before the MAC, and the plaintext digest is only reached after both
  // pass.
  struct Case {
    std::string name, blob, key, mediaType, encSha, sha, want;
  } cases[] = {
      {"cipher byte, enc digest checked", flippedCipher, key, std::string(kMediaImage), enc->FileEncSHA256, enc->FileSHA256,
       "encrypted SHA-256 mismatch"},
      {"cipher byte, no enc digest", flippedCipher, key, std::string(kMediaImage), "", enc->FileSHA256, "MAC mismatch"},
      {"mac byte", flippedMac, key, std::string(kMediaImage), "", "", "MAC mismatch"},
      {"wrong key", enc->Blob, otherKey, std::string(kMediaImage), enc->FileEncSHA256, "", "MAC mismatch"},
      {"wrong media type", enc->Blob, key, std::string(kMediaVideo), "", "", "MAC mismatch"},
      {"declared plaintext digest", enc->Blob, key, std::string(kMediaImage), enc->FileEncSHA256,
       std::string(32, 'x'), "plaintext SHA-256 mismatch"},
      {"truncated", enc->Blob.substr(0, enc->Blob.size() - 1), key, std::string(kMediaImage), "", "",
       "is not blocks plus MAC"},
  };
  for (const auto& c : cases) {
    auto dec = DecryptMedia(c.blob, c.key, c.mediaType, c.encSha, c.sha);
    ASSERT_FALSE(dec) << c.name;
    EXPECT_TRUE(dec.error().Is(kMediaVerification)) << c.name;
    EXPECT_NE(dec.error().Message().find(c.want), std::string::npos) << c.name << ": " << dec.error().Message();
  }
}

TEST(MediaCrypto, RejectsBadKey) {
  EXPECT_FALSE(ExpandMediaKey("short", kMediaImage));
  // A key one byte short of the 32 used elsewhere is refused as well.
  EXPECT_FALSE(EncryptMedia("x", std::string(31, 'k'), kMediaImage));
}

}  // namespace
}  // namespace vyn::wa
