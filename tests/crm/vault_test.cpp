// The credential vault against a real Secret Service (run by ctest under tests/testutil/with-keyring),
// and the in-memory vault the service's tests use.
#include "crm/vault.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "crm/errors.hpp"

namespace vyn::crm {
namespace {

TEST(VaultAccount, HashesOriginZeroByteDeviceID) {
  EXPECT_EQ(VaultAccount("https://crm.example", "dev-1"),
            "device-" + base::Sha256Hex(std::string("https://crm.example") + '\0' + "dev-1"));
  EXPECT_EQ(VaultAccount("a", "b").size(), 7u + 64u);
  // The separator keeps ("ab", "c") and ("a", "bc") apart.
  EXPECT_NE(VaultAccount("ab", "c"), VaultAccount("a", "bc"));
}

// The same contract for both vaults.
void CheckContract(CredentialVault& v) {
  auto ctx = base::Context::Background();
  const std::string origin = "https://crm.example", other = "https://other.example";
  // Clean slate whatever an earlier run left.
  ASSERT_TRUE(v.DeleteDeviceToken(ctx, origin, "dev-1"));
  ASSERT_TRUE(v.DeleteDeviceToken(ctx, other, "dev-1"));

  auto missing = v.LoadDeviceToken(ctx, origin, "dev-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), kErrCredentialNotFound);
  EXPECT_TRUE(missing.error().Is(kErrCredentialNotFound));

  ASSERT_TRUE(v.SaveDeviceToken(ctx, origin, "dev-1", "vdt_first"));
  auto got = v.LoadDeviceToken(ctx, origin, "dev-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "vdt_first");

  ASSERT_TRUE(v.SaveDeviceToken(ctx, origin, "dev-1", "vdt_second"));  // replaces
  EXPECT_EQ(v.LoadDeviceToken(ctx, origin, "dev-1").value_or(""), "vdt_second");

  // Another origin or device is another entry.
  EXPECT_FALSE(v.LoadDeviceToken(ctx, other, "dev-1"));
  EXPECT_FALSE(v.LoadDeviceToken(ctx, origin, "dev-2"));
  ASSERT_TRUE(v.SaveDeviceToken(ctx, other, "dev-1", "vdt_other"));
  EXPECT_EQ(v.LoadDeviceToken(ctx, other, "dev-1").value_or(""), "vdt_other");
  EXPECT_EQ(v.LoadDeviceToken(ctx, origin, "dev-1").value_or(""), "vdt_second");

  ASSERT_TRUE(v.DeleteDeviceToken(ctx, origin, "dev-1"));
  auto gone = v.LoadDeviceToken(ctx, origin, "dev-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), kErrCredentialNotFound);
  EXPECT_TRUE(v.DeleteDeviceToken(ctx, origin, "dev-1"));  // missing is success
  EXPECT_EQ(v.LoadDeviceToken(ctx, other, "dev-1").value_or(""), "vdt_other");

  // A cancelled context fails first, before touching the vault.
  auto [done, cancel] = base::Context::WithCancel(ctx);
  cancel();
  auto save = v.SaveDeviceToken(done, origin, "dev-1", "vdt_never");
  ASSERT_FALSE(save);
  EXPECT_TRUE(save.error().Is(base::kCanceled));
  auto load = v.LoadDeviceToken(done, other, "dev-1");
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().Is(base::kCanceled));
  auto del = v.DeleteDeviceToken(done, other, "dev-1");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(base::kCanceled));
  EXPECT_FALSE(v.LoadDeviceToken(ctx, origin, "dev-1"));
  EXPECT_EQ(v.LoadDeviceToken(ctx, other, "dev-1").value_or(""), "vdt_other");
  ASSERT_TRUE(v.DeleteDeviceToken(ctx, other, "dev-1"));
}

TEST(MemoryVault, Contract) {
  MemoryVault v;
  CheckContract(v);
}

TEST(MemoryVault, InjectedFailures) {
  MemoryVault v;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(v.SaveDeviceToken(ctx, "o", "d", "vdt_x"));
  v.FailLoad(base::Error("locked"));
  v.FailSave(base::Error("full"));
  v.FailDelete(base::Error("gone away"));
  EXPECT_EQ(v.LoadDeviceToken(ctx, "o", "d").error().Message(), "locked");
  EXPECT_EQ(v.SaveDeviceToken(ctx, "o", "d", "vdt_y").error().Message(), "full");
  EXPECT_EQ(v.DeleteDeviceToken(ctx, "o", "d").error().Message(), "gone away");
  v.FailLoad(std::nullopt);
  EXPECT_EQ(v.LoadDeviceToken(ctx, "o", "d").value_or(""), "vdt_x");
  EXPECT_EQ(v.Size(), 1u);
}

// Needs the session bus of with-keyring; skipped when run bare (ctest always runs it wrapped).
TEST(OSVault, ContractAgainstTheSecretService) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus: run under tests/testutil/with-keyring";
  OSVault v;
  CheckContract(v);
}

TEST(OSVault, NoSecretServiceIsAnErrorNotAFallback) {
  // A session bus address that leads nowhere: every call fails at once.
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = old ? old : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vyn-test-bus", 1);
  OSVault v;
  auto ctx = base::Context::Background();
  auto save = v.SaveDeviceToken(ctx, "https://crm.example", "dev-x", "vdt_x");
  auto load = v.LoadDeviceToken(ctx, "https://crm.example", "dev-x");
  if (old) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(save);
  ASSERT_FALSE(load);
  EXPECT_FALSE(load.error().Is(kErrCredentialNotFound)) << load.error().Message();
  EXPECT_EQ(save.error().Message().rfind("credential vault: ", 0), 0u) << save.error().Message();
}

}  // namespace
}  // namespace vyn::crm
