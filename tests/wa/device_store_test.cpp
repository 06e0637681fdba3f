/*
 * Tests the on-disk device store. A fresh database gets owner-only permissions and a stable noise
 * key, and a saved identity survives reopening. Clearing the identity also drops the token and
 * contacts, and contact writes merge field by field and record LID-to-phone mappings.
 */
#include "wa/device_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testutil/tempdir.hpp"

namespace vyn::wa {
namespace {

// Dereferences the parse result unchecked, so it is only for literals the test knows to be valid.
JID J(const char* s) { return *ParseJIDText(s); }

TEST(DeviceStore, IdentitySurvivesReopenAndClears) {
  testutil::TempDir dir;
  const auto path = dir.Join("device.db");
  {
    // The inner scope destroys this store before the second Open, so the identity checked
    // afterwards must come back from the file.
    auto s = DeviceStore::Open(path);
    ASSERT_TRUE(s) << s.error().Message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared; 0600 means only the owner may read or write the
    // database.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto d = (*s)->GetFirstDevice();
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->ID);
    auto k1 = (*s)->Keys();
    auto k2 = (*s)->Keys();
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ(k1->NoiseKey.size(), 32u);
    EXPECT_EQ(k1->NoiseKey, k2->NoiseKey);
    ASSERT_TRUE((*s)->SaveIdentity(J("5511999990000:3@s.whatsapp.net"), "Ana", "Chrome (Linux)", "secret-token"));
  }
  auto s = DeviceStore::Open(path);
  ASSERT_TRUE(s);
  auto d = (*s)->GetFirstDevice();
  ASSERT_TRUE(d && d->ID);
  EXPECT_EQ(d->ID->String(), "5511999990000:3@s.whatsapp.net");
  EXPECT_EQ(d->PushName, "Ana");
  EXPECT_EQ(*(*s)->Token(), "secret-token");
  ASSERT_TRUE((*s)->PutContact(J("5511888880000@s.whatsapp.net"), {true, "", "Bruno Full", "Bruno", ""}));
  // Clearing the identity also wipes contacts, as the lookup of the contact saved just before
  // shows.
  ASSERT_TRUE((*s)->ClearIdentity());
  EXPECT_FALSE((*s)->ID());
  EXPECT_EQ(*(*s)->Token(), "");
  EXPECT_FALSE((*s)->GetContact(J("5511888880000@s.whatsapp.net"))->Found);
}

TEST(DeviceStore, ContactsKeepNamesAndMapIdentities) {
  testutil::TempDir dir;
  auto s = DeviceStore::Open(dir.Join("device.db"));
  ASSERT_TRUE(s);
  auto& st = **s;
  const auto bruno = J("5511888880000@s.whatsapp.net");
  ASSERT_TRUE(st.PutContact(bruno, {true, "Bruno", "Bruno Full", "", ""}));
  ASSERT_TRUE(st.PutContact(J("5511888880000:2@s.whatsapp.net"), {true, "", "", "Bru", ""}));
  auto c = st.GetContact(bruno);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Found);
  EXPECT_EQ(c->FullName, "Bruno Full");  // not cleared by the later empty field
  EXPECT_EQ(c->PushName, "Bru");
  EXPECT_FALSE(st.GetContact(J("1@s.whatsapp.net"))->Found);

  const auto lid = J("123456789012345@lid");
  EXPECT_FALSE(*st.GetPNForLID(lid));
  ASSERT_TRUE(st.PutLIDMapping(lid, bruno));
  EXPECT_EQ(st.GetPNForLID(lid)->value(), bruno);
  EXPECT_EQ(st.GetLIDForPN(bruno)->value(), lid);
}

}  // namespace
}  // namespace vyn::wa
