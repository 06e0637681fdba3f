#pragma once
// The browser/OS identity a companion device presents, kept per instance in device_fingerprint.json.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"

namespace vyn::whatsapp {

inline constexpr const char* kFingerprintFile = "device_fingerprint.json";

struct BrowserProfile {
  std::string Browser;
  std::string OSName;
  std::string Os;
  int32_t Platform = 0;
  std::array<uint32_t, 3> Version{};
};

struct StoredFingerprint {
  BrowserProfile Profile;
  // When the identity was chosen, with the local offset it was written in.
  base::ZonedTime SelectedAt;
};

// The seven identities; row 0 is also the fallback.
const std::vector<BrowserProfile>& BrowserProfiles();

// A uniform integer in [0, n) from the OS source; "CryptoRandIntn: n must be positive, got N".
base::Result<int> CryptoRandIntn(int n);

base::Json ToJson(const StoredFingerprint& f);
base::Result<StoredFingerprint> FingerprintFromJson(const base::Json& j);

// Reads and decodes dir/device_fingerprint.json.
base::Result<StoredFingerprint> LoadFingerprint(const std::string& dir);
// Stamps the profile with now (local time), writes the file (0600, two-space indent, no trailing
// newline) and returns what was stored.
base::Result<StoredFingerprint> SaveFingerprint(const std::string& dir, const BrowserProfile& profile);
// A new pairing always draws and saves a new row; otherwise the stored file is used as it stands,
// or a new row is drawn when it is missing or corrupt.
base::Result<StoredFingerprint> ChooseDeviceIdentity(const std::string& dir, bool new_pairing);

}  // namespace vyn::whatsapp
