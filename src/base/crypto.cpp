/*
 * Provides SHA-256 hashing through OpenSSL, lowercase hex, two Base64 variants, and bytes and
 * integers drawn from the kernel's getrandom. The Base64 encoder and decoder are shared by both
 * alphabets. They differ only in the alphabet table and in whether '=' padding is written and
 * required.
 */
#include "base/crypto.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <sys/random.h>

#include <openssl/sha.h>

namespace vyn::base {

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so byte 0xAB becomes "ab".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  // The 32 digest bytes give 64 hex characters.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alpha, bool pad) {
  std::string out;
  // Four characters are needed per started group of three bytes, so 4 input bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = data.size() - i;
  // One leftover byte gives 2 characters (plus "==" when padded), and two leftover bytes give 3
  // (plus "=").
  if (rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alpha[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Decode(std::string_view text, const char* alpha, bool pad) {
  int8_t rev[256];
  std::fill(std::begin(rev), std::end(rev), int8_t(-1));
  // Maps each alphabet character to its 6-bit value. Every other byte stays -1 and is rejected in
  // the loop below.
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  if (pad) {
    if (text.size() % 4 != 0) return Error("illegal base64 data: length");
    size_t p = 0;
    // At most two '=' are stripped, and only after the padded length was checked to be a multiple
    // of 4.
    while (p < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      ++p;
    }
  }
  // One leftover character carries only 6 bits, which is too few for a byte.
  if (text.size() % 4 == 1) return Error("illegal base64 data: length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return Error("illegal base64 data: character");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is emitted whenever 8 bits have gathered. Only the low bits of acc are ever read, so
    // older bits shifted out do not matter.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so each byte string has a single accepted encoding. For example,
  // two characters give 12 bits: one byte plus 4 bits that must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Error("illegal base64 data: trailing bits");
  return out;
}
}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURL, false); }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop resumes at the filled offset. EINTR
    // retries, and any other failure aborts.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

int64_t RandIntn(int64_t n) {
  if (n <= 0) std::abort();
  uint64_t un = static_cast<uint64_t>(n);
  // limit is the largest multiple of n not above UINT64_MAX, and draws at or above it are redrawn
  // so each remainder is equally likely. For n = 3, UINT64_MAX is itself a multiple, so only that
  // one value is redrawn.
  uint64_t limit = UINT64_MAX - (UINT64_MAX % un);
  for (;;) {
    uint64_t v = 0;
    auto b = RandomBytes(sizeof v);
    std::memcpy(&v, b.data(), sizeof v);
    if (v < limit) return static_cast<int64_t>(v % un);
  }
}

}  // namespace vyn::base
