/*
 * Checks how a device identity is saved to disk, read back and chosen. It covers the JSON layout
 * and 0600 mode of the saved file, whether a stored identity is kept or a new table row is drawn,
 * and the error prefixes reported when saving fails. IsRow tells whether a profile equals one row
 * of the built-in table.
 */
#include "whatsapp/fingerprint.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::whatsapp {
namespace {

bool IsRow(const BrowserProfile& p) {
  // All five fields must match, so a profile that differs from a table row only in its version
  // still counts as outside the table.
  for (const auto& r : BrowserProfiles())
    if (r.Browser == p.Browser && r.OSName == p.OSName && r.Os == p.Os && r.Platform == p.Platform &&
        r.Version == p.Version)
      return true;
  return false;
}

TEST(Fingerprint, FileShapeAndPermissions) {
  testutil::TempDir tmp;
  // Row 4 is the one the expected text below spells out: Firefox on Linux, platform 2, version
  // 133.0.0.
  auto f = SaveFingerprint(tmp.Path(), BrowserProfiles()[4]);
  ASSERT_TRUE(f) << f.error().Message();
  auto text = *base::ReadFile(tmp.Join(kFingerprintFile));
  // The file must start with this exact two-space-indented text; selected_at varies, so only the
  // prefix up to its opening quote is compared.
  std::string head =
      "{\n  \"browser\": \"Firefox\",\n  \"os_name\": \"Linux\",\n  \"os\": \"Firefox (Linux)\",\n  \"platform\": 2,\n"
      "  \"version\": [\n    133,\n    0,\n    0\n  ],\n  \"selected_at\": \"";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.back(), '}');
  struct stat st{};
  ASSERT_EQ(::stat(tmp.Join(kFingerprintFile).c_str(), &st), 0);
  // Only the permission bits are kept from st_mode; owner read and write is the whole of what is
  // allowed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadFingerprint(tmp.Path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SelectedAt.time, f->SelectedAt.time);
  EXPECT_EQ(back->Profile.Os, "Firefox (Linux)");
}

TEST(Fingerprint, ReconnectKeepsTheIdentityNewPairingOrBadFileRedraws) {
  testutil::TempDir tmp;
  // A stored identity outside the table is used as it stands.
  BrowserProfile odd{"Edge", "Windows", "Edge (Windows)", 9, {1, 2, 3}};
  auto saved = SaveFingerprint(tmp.Path(), odd);
  ASSERT_TRUE(saved);
  // false keeps what is stored, so a saved row outside the table comes back as is, with its
  // original time.
  auto again = ChooseDeviceIdentity(tmp.Path(), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Profile.Os, "Edge (Windows)");
  EXPECT_EQ(again->SelectedAt.time, saved->SelectedAt.time);

  // true ignores the stored identity and draws a fresh row from the table.
  auto fresh = ChooseDeviceIdentity(tmp.Path(), true);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(IsRow(fresh->Profile));

  // Unparseable text with false still gives a table row, and the check below shows the replacement
  // was written back.
  ASSERT_TRUE(base::WriteFile(tmp.Join(kFingerprintFile), "{not json"));
  auto repaired = ChooseDeviceIdentity(tmp.Path(), false);
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(IsRow(repaired->Profile));
  EXPECT_TRUE(LoadFingerprint(tmp.Path()));
}

TEST(Fingerprint, SaveFailuresAreNamed) {
  testutil::TempDir tmp;
  // The directory does not exist, so each call fails at the save step, and the message prefix
  // tells a new pairing from a fallback after a bad read.
  auto r = ChooseDeviceIdentity(tmp.Join("missing/dir"), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("save fingerprint: ")) << r.error().Message();
  auto r2 = ChooseDeviceIdentity(tmp.Join("missing/dir"), false);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Message().starts_with("save fallback fingerprint: ")) << r2.error().Message();
  EXPECT_EQ(CryptoRandIntn(0).error().Message(), "CryptoRandIntn: n must be positive, got 0");
}

}  // namespace
}  // namespace vyn::whatsapp
