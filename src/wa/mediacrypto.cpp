/*
 * Implements WhatsApp media encryption on OpenSSL 3. ExpandMediaKey derives the IV and keys with
 * HKDF. EncryptMedia encrypts with AES-256-CBC, appends a 10-byte truncated HMAC and computes both
 * digests. DecryptMedia checks, in order, the blob length, the encrypted digest, the MAC, the
 * padding and the plaintext digest, and returns at the first failure. The MAC is checked before
 * decryption, so padding is examined only on authenticated ciphertext.
 */
#include "wa/mediacrypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "base/crypto.hpp"

namespace vyn::wa {
namespace {

// Every verification failure carries kMediaVerification as its kind, so callers can tell a
// tampered or corrupt download apart from other errors.
base::Error VerifyError(std::string_view what) {
  return base::Error(fmt::format("downloaded media failed verification: {}", what), std::string(kMediaVerification));
}

// Computes HMAC-SHA256 over iv followed by cipher, as two updates, and returns an empty string if
// any OpenSSL step fails.
std::string Hmac10(std::string_view key, std::string_view iv, std::string_view cipher) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  // OSSL_PARAM_construct_utf8_string takes a non-const char*, hence the mutable array. A length of
  // 0 makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  unsigned char out[32];
  size_t outLen = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(iv.data()), iv.size()) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &outLen, sizeof out) != 1)
    return {};
  // Keeps only the first kMediaMacLen (10) of the 32 digest bytes.
  return std::string(reinterpret_cast<char*>(out), kMediaMacLen);
}

base::Result<std::string> Aes(bool encrypt, std::string_view key, std::string_view iv, std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return base::Error("cipher context");
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1)
    return base::Error("cipher init");
  // CBC with PKCS#7 padding can add up to one full block, so 16 bytes of headroom suffice. For
  // example, 32 plaintext bytes encrypt to 48.
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    return base::Error("cipher update");
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1)
    return base::Error(encrypt ? "cipher final" : "bad padding");
  // Trims the buffer to the bytes OpenSSL actually wrote in the update and final steps.
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

std::string Sha(std::string_view data) {
  auto d = base::Sha256(data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

bool Equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ. Only a length mismatch returns
  // early.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

base::Result<MediaKeys> ExpandMediaKey(std::string_view mediaKey, std::string_view mediaType) {
  if (mediaKey.size() != kMediaKeyLen) return base::Errorf("media key must be {} bytes, got {}", kMediaKeyLen, mediaKey.size());
  if (mediaType.empty()) return base::Error("media type label is empty");
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return base::Error("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return base::Error("HKDF context");
  char digest[] = "SHA256";
  // The octet-string parameters take non-const pointers, so the key and label are copied into
  // writable strings.
  std::string key(mediaKey), info(mediaType);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_END,
  };
  // 112 bytes = IV 16 + cipher key 32 + MAC key 32 + ref key 32.
  unsigned char out[112];
  if (EVP_KDF_derive(ctx.get(), out, sizeof out, params) != 1) return base::Error("HKDF derive failed");
  const char* p = reinterpret_cast<const char*>(out);
  // Slices at offsets 0, 16, 48 and 80 in the MediaKeys field order.
  MediaKeys k{std::string(p, 16), std::string(p + 16, 32), std::string(p + 48, 32), std::string(p + 80, 32)};
  // Wipes the derived bytes from the stack once they have been copied out.
  OPENSSL_cleanse(out, sizeof out);
  return k;
}

base::Result<EncryptedMedia> EncryptMedia(std::string_view plain, std::string_view mediaKey,
                                          std::string_view mediaType) {
  auto keys = ExpandMediaKey(mediaKey, mediaType);
  if (!keys) return base::Wrap("encrypt media", std::move(keys).error());
  auto cipher = Aes(true, keys->CipherKey, keys->IV, plain);
  if (!cipher) return base::Wrap("encrypt media", std::move(cipher).error());
  EncryptedMedia e;
  e.Blob = std::move(*cipher);
  // The MAC covers the IV and the ciphertext only, and is appended after them to form the uploaded
  // blob.
  e.Blob += Hmac10(keys->MACKey, keys->IV, e.Blob);
  e.FileSHA256 = Sha(plain);
  // The encrypted digest covers the whole blob, MAC included, just as DecryptMedia hashes it.
  e.FileEncSHA256 = Sha(e.Blob);
  return e;
}

base::Result<std::string> DecryptMedia(std::string_view blob, std::string_view mediaKey, std::string_view mediaType,
                                       std::string_view fileEncSHA256, std::string_view fileSHA256) {
  // The blob must hold at least one cipher block plus the MAC, and the ciphertext must be whole
  // blocks. A 42-byte blob passes (32 + 10); a 41-byte one is refused (31 is not a multiple of
  // 16).
  if (blob.size() < kMediaMacLen + 16 || (blob.size() - kMediaMacLen) % 16 != 0)
    return VerifyError(fmt::format("encrypted length {} is not blocks plus MAC", blob.size()));
  // An empty expected digest skips this check. It runs before any key work.
  if (!fileEncSHA256.empty() && !Equal(Sha(blob), fileEncSHA256)) return VerifyError("encrypted SHA-256 mismatch");
  auto keys = ExpandMediaKey(mediaKey, mediaType);
  // A bad media key or an empty label is wrapped as an ordinary error, not as a verification
  // failure.
  if (!keys) return base::Wrap("decrypt media", std::move(keys).error());
  std::string_view cipher = blob.substr(0, blob.size() - kMediaMacLen);
  if (!Equal(Hmac10(keys->MACKey, keys->IV, cipher), blob.substr(cipher.size()))) return VerifyError("MAC mismatch");
  auto plain = Aes(false, keys->CipherKey, keys->IV, cipher);
  // A padding failure is re-kinded as a verification failure, keeping the cipher's message.
  if (!plain) return VerifyError(plain.error().Message());
  if (!fileSHA256.empty() && !Equal(Sha(*plain), fileSHA256)) return VerifyError("plaintext SHA-256 mismatch");
  return plain;
}

}  // namespace vyn::wa
