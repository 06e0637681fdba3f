#pragma once
// Hashes, Base64 and draws from the operating system's random source.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vyn::base {

std::array<uint8_t, 32> Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string HexEncode(std::string_view bytes);

std::string Base64Encode(std::string_view data);            // standard alphabet, padded
Result<std::string> Base64Decode(std::string_view text);    // standard alphabet, padded
std::string Base64URLEncode(std::string_view data);         // URL-safe alphabet, no padding
Result<std::string> Base64URLDecode(std::string_view text); // URL-safe alphabet, no padding

// n bytes from the OS source (getrandom). Aborts the process if the source fails, as there is
// no safe fallback.
std::string RandomBytes(size_t n);
// A uniform integer in [0, n), n > 0, without modulo bias.
int64_t RandIntn(int64_t n);

}  // namespace vyn::base
