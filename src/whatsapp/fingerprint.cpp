/*
 * Picks and persists the browser/OS identity a device presents. It draws from a fixed table of
 * seven profiles using the OS random source and stores the chosen row as JSON with the zoned time
 * it was chosen. ChooseDeviceIdentity ties these together. A new pairing always draws and saves;
 * otherwise the saved file is loaded, and a fresh draw replaces it only when loading fails.
 */
#include "whatsapp/fingerprint.hpp"

#include "base/crypto.hpp"
#include "base/files.hpp"

namespace vyn::whatsapp {

const std::vector<BrowserProfile>& BrowserProfiles() {
  // A function-local static, built once on first call; every caller gets the same table.
  static const std::vector<BrowserProfile> rows = {
      {"Chrome", "Windows", "Chrome (Windows)", 1, {131, 0, 0}},
      {"Chrome", "Linux", "Chrome (Linux)", 1, {131, 0, 0}},
      {"Chrome", "Mac OS", "Chrome (Mac OS)", 1, {131, 0, 0}},
      {"Firefox", "Windows", "Firefox (Windows)", 2, {133, 0, 0}},
      {"Firefox", "Linux", "Firefox (Linux)", 2, {133, 0, 0}},
      {"Firefox", "Mac OS", "Firefox (Mac OS)", 2, {133, 0, 0}},
      {"Safari", "Mac OS", "Safari (Mac OS)", 5, {17, 6, 0}},
  };
  return rows;
}

base::Result<int> CryptoRandIntn(int n) {
  // Zero or negative n is rejected before the draw, since [0, n) would be empty.
  if (n <= 0) return base::Errorf("CryptoRandIntn: n must be positive, got {}", n);
  return static_cast<int>(base::RandIntn(n));
}

base::Json ToJson(const StoredFingerprint& f) {
  base::Json j;
  j["browser"] = f.Profile.Browser;
  j["os_name"] = f.Profile.OSName;
  j["os"] = f.Profile.Os;
  j["platform"] = f.Profile.Platform;
  j["version"] = f.Profile.Version;
  // The offset is kept so a reloaded time stays in the zone it was written in.
  j["selected_at"] = base::FormatRFC3339NanoIn(f.SelectedAt.time, f.SelectedAt.offset_seconds);
  return j;
}

base::Result<StoredFingerprint> FingerprintFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Error("decode fingerprint: not an object");
  StoredFingerprint f;
  try {
    // Missing keys keep their defaults. A value of the wrong type throws, and the throw is caught
    // below as a decode error.
    base::GetIfPresent(j, "browser", f.Profile.Browser);
    base::GetIfPresent(j, "os_name", f.Profile.OSName);
    base::GetIfPresent(j, "os", f.Profile.Os);
    base::GetIfPresent(j, "platform", f.Profile.Platform);
    base::GetIfPresent(j, "version", f.Profile.Version);
    std::string at;
    base::GetIfPresent(j, "selected_at", at);
    // An absent or empty selected_at leaves SelectedAt at its default.
    if (!at.empty()) {
      auto z = base::ParseRFC3339Zoned(at);
      if (!z) return base::Wrap("decode fingerprint", std::move(z).error());
      f.SelectedAt = *z;
    }
  } catch (const base::Json::exception& e) {
    return base::Error(std::string("decode fingerprint: ") + e.what());
  }
  return f;
}

base::Result<StoredFingerprint> LoadFingerprint(const std::string& dir) {
  auto text = base::ReadFile(dir + "/" + kFingerprintFile);
  // Read and parse errors are returned unwrapped; only decode errors carry the fingerprint prefix.
  if (!text) return std::move(text).error();
  auto j = base::ParseJson(*text);
  if (!j) return std::move(j).error();
  return FingerprintFromJson(*j);
}

base::Result<StoredFingerprint> SaveFingerprint(const std::string& dir, const BrowserProfile& profile) {
  StoredFingerprint f;
  f.Profile = profile;
  auto now = base::Now();
  f.SelectedAt = {now, base::LocalOffsetSeconds(now)};
  // VYN_TRY returns the write error at once, so no fingerprint is returned unless it is on disk.
  VYN_TRY(base::WriteJsonFileAtomic(dir + "/" + kFingerprintFile, ToJson(f), base::kPrivateFilePerm));
  return f;
}

namespace {
BrowserProfile DrawProfile() {
  auto idx = CryptoRandIntn(static_cast<int>(BrowserProfiles().size()));
  // If the draw fails, row 0 is used.
  return BrowserProfiles()[idx ? static_cast<size_t>(*idx) : 0];
}
}  // namespace

base::Result<StoredFingerprint> ChooseDeviceIdentity(const std::string& dir, bool new_pairing) {
  if (new_pairing) {
    auto saved = SaveFingerprint(dir, DrawProfile());
    if (!saved) return base::Wrap("save fingerprint", std::move(saved).error());
    return saved;
  }
  // Any load failure, whether a missing file, bad JSON or a bad time, leads to a fresh draw. The
  // load error itself is discarded.
  if (auto loaded = LoadFingerprint(dir)) return loaded;
  auto saved = SaveFingerprint(dir, DrawProfile());
  if (!saved) return base::Wrap("save fallback fingerprint", std::move(saved).error());
  return saved;
}

}  // namespace vyn::whatsapp
