// Groups, profile, privacy, blocklist, avatars and statuses: the conversions on their own, and
// two accounts using them on the simulated network.
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "sim_fixture.hpp"
#include "testutil/fifo.hpp"
#include "whatsapp/account.hpp"
#include "whatsapp/send_limits.hpp"

namespace vyn::whatsapp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// From the cases: the leading '#' is optional, lower case is accepted, and alpha is always 0xFF.
// Empty text gives 0xFF128C7E, and any length other than six hex digits gives opaque black. A bad
// pair stops the parse, so "#12GG34" keeps 0x12 and leaves the rest zero, and "25D36G" keeps 0x25
// and 0xD3.
TEST(ParseColorHex, Forms) {
  struct Case {
    const char* text;
    uint32_t want;
  } cases[] = {
      {"#25D366", 0xFF25D366}, {"25D366", 0xFF25D366}, {"", 0xFF128C7E},      {"#FFF", 0xFF000000},
      {"#GG0000", 0xFF000000}, {"#12GG34", 0xFF120000}, {"#25d366", 0xFF25D366}, {"#25D3660", 0xFF000000},
      {"#25D36", 0xFF000000},  {"25D36G", 0xFF25D300},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseColorHex(c.text), c.want) << c.text;
}

// Only the five page names map to network names. The network names themselves ("last"), other
// spellings and other letter cases are refused, and the error quotes the name as given.
TEST(PrivacySettingName, MapsThePageNamesOnly) {
  struct Case {
    const char* page;
    const char* network;
  } cases[] = {{"last_seen", "last"},
               {"profile_pic", "profile"},
               {"status", "status"},
               {"read_receipt", "readreceipts"},
               {"online", "online"}};
  for (const auto& c : cases) {
    auto n = PrivacySettingName(c.page);
    ASSERT_TRUE(n) << c.page;
    EXPECT_EQ(*n, c.network);
  }
  for (const char* bad : {"lastseen", "last", "", "Online"}) {
    auto n = PrivacySettingName(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().Message(), std::string("unknown privacy setting: ") + bad);
  }
}

// Empty strings and empty lists are left out, but numbers and booleans are written even at zero or
// false: participant_count 0 and is_admin false appear in the first output. Keys come out in a
// fixed order, so the exact text can be compared.
TEST(AccountRecords, JsonLeavesOutEmptyFields) {
  GroupInfo g{.JID = "1@g.us", .Name = "Loja", .ParticipantCount = 0, .CreatedAt = 1700000000};
  EXPECT_EQ(base::Json(g).dump(),
            R"({"jid":"1@g.us","name":"Loja","participant_count":0,"created_at":1700000000,"is_admin":false})");
  g.Description = "d";
  g.Participants.push_back({.JID = "5511@s.whatsapp.net", .Name = "Ana", .Phone = "5511", .IsSuperAdmin = true});
  EXPECT_EQ(base::Json(g).dump(),
            R"({"jid":"1@g.us","name":"Loja","description":"d","participant_count":0,"created_at":1700000000,)"
            R"("is_admin":false,"participants":[{"jid":"5511@s.whatsapp.net","name":"Ana","phone":"5511",)"
            R"("is_admin":false,"is_super_admin":true}]})");
  EXPECT_EQ(base::Json(UserInfo{.JID = "5511@s.whatsapp.net", .Name = "Loja", .Phone = "5511"}).dump(),
            R"({"jid":"5511@s.whatsapp.net","name":"Loja","phone":"5511","is_business":false})");
  EXPECT_EQ(base::Json(PrivacySettings{"all", "contacts", "none", "all", "match_last_seen"}).dump(),
            R"({"last_seen":"all","profile_pic":"contacts","status":"none","read_receipt":"all",)"
            R"("online":"match_last_seen"})");
}

// Keeps only the error of a Result, so calls with different value types fit in one table of
// Status.
template <typename T>
base::Status Drop(base::Result<T> r) {
  if (!r) return std::move(r).error();
  return base::Ok();
}

// Before any connection every operation that needs one says so; the profile answers from the
// device store alone and the display name never changes.
TEST(AccountOffline, NeedsAConnection) {
  testutil::TempDir dir;
  auto svc = NewService(dir.Path(), media::Cache());
  const std::vector<std::string> none;
  // Each call runs once, in this order, while the table is built.
  const std::vector<std::pair<const char*, base::Status>> calls = {
      {"CreateGroup", Drop(svc->Account().CreateGroup("g", none))},
      {"GetGroupInfo", Drop(svc->Account().GetGroupInfo("1@g.us"))},
      {"GetJoinedGroups", Drop(svc->Account().GetJoinedGroups())},
      {"LeaveGroup", svc->Account().LeaveGroup("1@g.us")},
      {"UpdateGroupSubject", svc->Account().UpdateGroupSubject("1@g.us", "s")},
      {"UpdateGroupDescription", svc->Account().UpdateGroupDescription("1@g.us", "d")},
      {"AddGroupParticipants", svc->Account().AddGroupParticipants("1@g.us", none)},
      {"PromoteGroupParticipants", svc->Account().PromoteGroupParticipants("1@g.us", none)},
      {"SetStatusMessage", svc->Account().SetStatusMessage("oi")},
      {"SetProfilePhoto", svc->Account().SetProfilePhoto("/nonexistent")},
      {"GetPrivacySettings", Drop(svc->Account().GetPrivacySettings())},
      {"SetPrivacySetting", svc->Account().SetPrivacySetting("lastseen", "none")},
      {"GetBlocklist", Drop(svc->Account().GetBlocklist())},
      {"BlockContact", svc->Account().BlockContact("5511@s.whatsapp.net")},
      {"GetStatuses", Drop(svc->Account().GetStatuses())},
      {"PostTextStatus", svc->Account().PostTextStatus("oi", "")},
      {"PostImageStatus", svc->Account().PostImageStatus("/nonexistent", "")},
      {"GetUserInfo", Drop(svc->Account().GetUserInfo())},
      {"GetAvatar", Drop(svc->Account().GetAvatar("5511@s.whatsapp.net"))},
  };
  // Every entry says "not connected", even the unknown privacy name and the missing file, so the
  // connection is checked before the arguments.
  for (const auto& [name, st] : calls) {
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(), "not connected") << name;
  }
  // The display name change fails with this message, even before any connection.
  auto dn = svc->Account().SetDisplayName("Loja");
  ASSERT_FALSE(dn);
  EXPECT_EQ(dn.error().Message(), "changing display name is not supported by the protocol library");
}

// Each test starts with a connected service whose network calls are recorded in net_.
class AccountInputs : public ServiceFixture {
 protected:
  void SetUp() override { StartConnected(); }
  // Calls to the network so far: pictures set, uploads and sends.
  size_t NetworkCalls() {
    std::lock_guard lk(net_.mu);
    return net_.pictures.size() + net_.uploads.size() + net_.sent.size();
  }
  // Makes a file of the given size without writing its bytes: an empty file extended by truncate.
  // A limit can then be exceeded by one byte at no cost in writes.
  std::string SparseFile(const std::string& name, uint64_t size) {
    std::string path = tmp_.Join(name);
    EXPECT_TRUE(base::WriteFile(path, ""));
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  }
};

// The profile photo and media statuses take a path too: checked like a media file before it is read.
TEST_F(AccountInputs, PhotoAndStatusFilesAreCheckedBeforeTheyAreRead) {
  std::string small = tmp_.Join("perfil.jpg");
  ASSERT_TRUE(base::WriteFile(small, "\xFF\xD8\xFF jpeg"));
  std::string fifo = tmp_.Join("pipe");
  ASSERT_TRUE(testutil::MakeFifo(fifo));
  // Going by the messages below, the photo limit is 524288 bytes and the video limit, which image
  // statuses share, is 16777216. These files are one byte over each.
  std::string overPhoto = SparseFile("512kib+1.jpg", kMaxProfilePhotoBytes + 1);
  std::string overMedia = SparseFile("16mib+1.mp4", kMaxVideoBytes + 1);
  auto photo = [&](const std::string& p) { return svc_->Account().SetProfilePhoto(p); };
  auto image = [&](const std::string& p) { return svc_->Account().PostImageStatus(p, "vitrine"); };
  auto video = [&](const std::string& p) { return svc_->Account().PostVideoStatus(p, "vitrine"); };
  struct Case {
    const char* name;
    std::function<base::Status(const std::string&)> op;
    std::string path;
    std::string want;  // the error; empty: done
    size_t calls;      // network calls made
  } cases[] = {
      {"photo", photo, small, "", 1},
      {"photo from a FIFO", photo, fifo, "read file: " + fifo + " is a FIFO, not a regular file", 0},
      {"photo from /dev/zero", photo, "/dev/zero", "read file: /dev/zero is a character device, not a regular file", 0},
      {"photo from a directory", photo, tmp_.Path(), "read file: " + tmp_.Path() + " is a directory, not a regular file",
       0},
      {"photo over its limit", photo, overPhoto,
       "set profile photo: picture of 524289 bytes exceeds the limit of 524288 bytes", 0},
      {"image status", image, small, "", 2},
      {"image status from a FIFO", image, fifo, "read file: " + fifo + " is a FIFO, not a regular file", 0},
      {"image status over its limit", image, overMedia,
       "post image status: image of 16777217 bytes exceeds the limit of 16777216 bytes", 0},
      {"video status", video, small, "", 2},
      {"video status from /dev/zero", video, "/dev/zero",
       "read file: /dev/zero is a character device, not a regular file", 0},
      {"video status from a directory", video, tmp_.Path(),
       "read file: " + tmp_.Path() + " is a directory, not a regular file", 0},
      {"video status over its limit", video, overMedia,
       "post video status: video of 16777217 bytes exceeds the limit of 16777216 bytes", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = NetworkCalls();
    auto st = testutil::CallWithFifoUnblocked(fifo, [&] { return c.op(c.path); });
    if (c.want.empty()) EXPECT_TRUE(st) << st.error().Message();
    else EXPECT_EQ(st ? std::string("no error") : st.error().Message(), c.want);
    // The file checks come before any upload, so refused paths leave the network counters
    // unchanged.
    EXPECT_EQ(NetworkCalls(), before + c.calls);
  }
  std::lock_guard lk(net_.mu);
  // Only the small file's bytes reached the picture list. The FIFO, /dev/zero, the directory and
  // the oversized file were refused without being read.
  EXPECT_THAT(net_.pictures, ElementsAre("\xFF\xD8\xFF jpeg"));
}

// Going by the messages, kMaxTextChars is 65536 and the limit is inclusive: 65536 characters pass
// and 65537 fail. The error gives the full length, such as 10000000 for the long caption.
TEST_F(AccountInputs, StatusTextsOverTheLimitAreRefusedBeforeTheNetwork) {
  std::string file = tmp_.Join("status.jpg");
  ASSERT_TRUE(base::WriteFile(file, "jpeg"));
  const std::string atLimit(kMaxTextChars, 'a');
  const std::string overLimit = atLimit + "a";
  // Ten million characters. Used as a caption, and also as a privacy setting name, whose error
  // quotes only the first 64 characters followed by "…".
  const std::string tenMB(10'000'000, 'x');
  struct Case {
    const char* name;
    std::function<base::Status()> op;
    std::string want;  // the error; empty: done
    size_t calls;      // network calls made
  } cases[] = {
      {"text status at the limit", [&] { return svc_->Account().PostTextStatus(atLimit, ""); }, "", 1},
      {"text status one over", [&] { return svc_->Account().PostTextStatus(overLimit, ""); },
       "post text status: text of 65537 characters exceeds the limit of 65536", 0},
      {"image caption at the limit", [&] { return svc_->Account().PostImageStatus(file, atLimit); }, "", 2},
      {"image caption one over", [&] { return svc_->Account().PostImageStatus(file, overLimit); },
       "post image status: caption of 65537 characters exceeds the limit of 65536", 0},
      {"video caption of 10 MB", [&] { return svc_->Account().PostVideoStatus(file, tenMB); },
       "post video status: caption of 10000000 characters exceeds the limit of 65536", 0},
      {"unknown privacy setting", [&] { return svc_->Account().SetPrivacySetting(tenMB, "none"); },
       "unknown privacy setting: " + std::string(64, 'x') + "…", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = NetworkCalls();
    auto st = c.op();
    // A success gives the empty string, which matches an empty want.
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want);
    EXPECT_EQ(NetworkCalls(), before + c.calls);
  }
}

// Two accounts, a_ and b_, each with its own service, phone and directory, on one simulated
// network.
class AccountOnNetwork : public SimEndToEnd {
 protected:
  // Both are paired, and B receives a message from A, before any test step runs, so the two are
  // contacts when statuses are posted.
  void PairBoth() {
    Pair(a_);
    Pair(b_);
    // A message makes them contacts of each other, so statuses reach both.
    ASSERT_TRUE(a_.svc->Sending().SendText(b_.phone, "oi", ""));
    ASSERT_TRUE(b_.emits.WaitCount("wa:message", 1));
  }
  std::vector<std::string> Members(const GroupInfo& g) {
    std::vector<std::string> out;
    // Super admins get "*", other admins "+" and plain members nothing; super admin is tested
    // first. Sorting removes any dependence on the order in which participants are listed.
    for (const auto& p : g.Participants) out.push_back(p.Phone + (p.IsSuperAdmin ? "*" : p.IsAdmin ? "+" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(AccountOnNetwork, GroupLifecycleWithAdminRules) {
  PairBoth();
  // The malformed JID is left out but the group is still created: the count is 2, the creator as
  // super admin and B.
  auto g = a_.svc->Account().CreateGroup("Vendas", {b_.phone, "a@b@c"});
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Name, "Vendas");
  EXPECT_TRUE(g->JID.ends_with("@g.us"));
  EXPECT_EQ(g->ParticipantCount, 2);
  EXPECT_THAT(Members(*g), ElementsAre(a_.phone + "*", b_.phone));
  EXPECT_TRUE(g->IsAdmin);
  EXPECT_GT(g->CreatedAt, 0);

  // B sees the group as a plain member; a group event may still be on its way, so ask again.
  auto seen = b_.svc->Account().GetGroupInfo(g->JID);
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_FALSE(seen->IsAdmin);
  auto joined = b_.svc->Account().GetJoinedGroups();
  ASSERT_TRUE(joined) << joined.error().Message();
  ASSERT_EQ(joined->size(), 1u);
  EXPECT_EQ((*joined)[0].JID, g->JID);

  ASSERT_TRUE(a_.svc->Account().UpdateGroupSubject(g->JID, "Vendas SP"));
  ASSERT_TRUE(a_.svc->Account().UpdateGroupDescription(g->JID, "Equipe de São Paulo"));
  // As on creation, the malformed entry does not make the promotion fail.
  ASSERT_TRUE(a_.svc->Account().PromoteGroupParticipants(g->JID, {b_.JID(), "a@b@c"}));
  seen = b_.svc->Account().GetGroupInfo(g->JID);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Name, "Vendas SP");
  EXPECT_EQ(seen->Description, "Equipe de São Paulo");
  EXPECT_TRUE(seen->IsAdmin);
  EXPECT_THAT(Members(*seen), ElementsAre(a_.phone + "*", b_.phone + "+"));

  ASSERT_TRUE(a_.svc->Account().DemoteGroupParticipants(g->JID, {b_.JID()}));
  // Dereferences the result directly, so this expects the lookup to succeed.
  EXPECT_FALSE(b_.svc->Account().GetGroupInfo(g->JID)->IsAdmin);
  // A plain member cannot remove the creator: the network's error comes back unchanged.
  EXPECT_FALSE(b_.svc->Account().RemoveGroupParticipants(g->JID, {a_.JID()}));
  // Removal by the creator works. Afterwards A is the only member and B no longer lists the group.
  ASSERT_TRUE(a_.svc->Account().RemoveGroupParticipants(g->JID, {b_.JID()}));
  EXPECT_THAT(Members(*a_.svc->Account().GetGroupInfo(g->JID)), ElementsAre(a_.phone + "*"));
  EXPECT_THAT(*b_.svc->Account().GetJoinedGroups(), IsEmpty());

  // B is added back only to leave on its own, which empties its list again.
  ASSERT_TRUE(a_.svc->Account().AddGroupParticipants(g->JID, {b_.phone}));
  ASSERT_TRUE(b_.svc->Account().LeaveGroup(g->JID));
  EXPECT_THAT(*b_.svc->Account().GetJoinedGroups(), IsEmpty());

  // A malformed JID is refused with "invalid JID". A well-formed but unknown group returns the
  // network's error under the "get group info: " prefix.
  auto bad = a_.svc->Account().GetGroupInfo("a@b@c");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("invalid JID"));
  auto unknown = a_.svc->Account().GetGroupInfo("999@g.us");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Message(), ::testing::StartsWith("get group info: "));
}

TEST_F(AccountOnNetwork, ProfilePrivacyAndBlocklist) {
  PairBoth();
  auto me = a_.svc->Account().GetUserInfo();
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->JID, a_.JID());
  EXPECT_EQ(me->Phone, a_.phone);

  // The page name "last_seen" is what gets set, and it reads back as LastSeen.
  ASSERT_TRUE(a_.svc->Account().SetPrivacySetting("last_seen", "none"));
  auto p = a_.svc->Account().GetPrivacySettings();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->LastSeen, "none");
  // Once connected, "lastseen" fails the name check instead of getting "not connected".
  auto bad = a_.svc->Account().SetPrivacySetting("lastseen", "none");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown privacy setting: lastseen");

  ASSERT_TRUE(a_.svc->Account().BlockContact(b_.JID()));
  EXPECT_THAT(*a_.svc->Account().GetBlocklist(), ElementsAre(b_.JID()));
  ASSERT_TRUE(a_.svc->Account().UnblockContact(b_.JID()));
  EXPECT_THAT(*a_.svc->Account().GetBlocklist(), IsEmpty());
  ASSERT_TRUE(a_.svc->Account().SetStatusMessage("Atendimento das 8h às 18h"));

  // A missing photo file fails while it is read, before anything is sent.
  auto missing = a_.svc->Account().SetProfilePhoto(a_.dir.Join("nao-existe.jpg"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("read file: "));
}

TEST_F(AccountOnNetwork, AvatarsAreFetchedOnceAndServedOffline) {
  PairBoth();
  // Before either account sets a picture, B gets an empty text and no error for A's avatar.
  EXPECT_EQ(*b_.svc->Account().GetAvatar(a_.JID()), "");  // no picture yet: empty, no error

  // Each sets a picture and sees the other's.
  std::map<std::string, std::string> want;
  for (auto* acc : {&a_, &b_}) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0 retrato de " + acc->phone;
    std::string file = acc->dir.Join("perfil.jpg");
    ASSERT_TRUE(base::WriteFile(file, jpeg));
    ASSERT_TRUE(acc->svc->Account().SetProfilePhoto(file));
    // The avatar is a data URL with the picture's bytes in base64, so the comparison checks that
    // the bytes came back unchanged.
    want[acc->JID()] = "data:image/jpeg;base64," + base::Base64Encode(jpeg);
  }
  for (auto [viewer, owner] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    auto url = viewer->svc->Account().GetAvatar(owner->JID());
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, want[owner->JID()]);
  }

  // A new service on B's directory that never connects still has A's.
  b_.svc.reset();
  auto offline = NewService(b_.dir.Path(), *media::NewCache(b_.dir.Path()));
  // A's avatar was kept from the earlier fetch and is served without a client. B's own was never
  // fetched, so that lookup fails.
  EXPECT_EQ(*offline->Account().GetAvatar(a_.JID()), want[a_.JID()]);
  // Nothing cached and no client: the connection error.
  EXPECT_FALSE(offline->Account().GetAvatar(b_.JID()));
}

TEST_F(AccountOnNetwork, AvatarDownloadFailureIsAnEmptyText) {
  Pair(a_);
  // The hook replaces B's HTTP fetch with one that always fails, so B cannot download A's picture.
  Pair(b_, [](ServiceOptions& o) {
    o.httpGet = [](const base::Context&, const std::string&, size_t) -> base::Result<std::string> {
      return base::Error("connection refused");
    };
  });
  std::string file = a_.dir.Join("perfil.jpg");
  ASSERT_TRUE(base::WriteFile(file, "\xFF\xD8\xFF"));
  ASSERT_TRUE(a_.svc->Account().SetProfilePhoto(file));
  auto url = b_.svc->Account().GetAvatar(a_.JID());
  ASSERT_TRUE(url) << url.error().Message();
  // A failed download is a success with an empty text, the same as having no picture.
  EXPECT_EQ(*url, "");
}

TEST_F(AccountOnNetwork, StatusesReachContactsOnceAndNeedAConnection) {
  PairBoth();
  // The second argument is the color of the text status.
  ASSERT_TRUE(a_.svc->Account().PostTextStatus("Promoção hoje", "#25D366"));
  std::string file = a_.dir.Join("status.jpg");
  ASSERT_TRUE(base::WriteFile(file, std::string(2000, 'j')));
  ASSERT_TRUE(a_.svc->Account().PostImageStatus(file, "vitrine"));
  // Two updates, one for each status posted.
  ASSERT_TRUE(b_.emits.WaitCount("wa:status-update", 2));

  auto st = b_.svc->Account().GetStatuses();
  ASSERT_TRUE(st) << st.error().Message();
  // Both statuses come under one entry for A, in the order they were posted; the image's content
  // is its caption.
  ASSERT_EQ(st->size(), 1u);
  EXPECT_THAT((*st)[0].JID, ::testing::StartsWith(a_.phone));
  std::vector<std::string> got;
  for (const auto& e : (*st)[0].Statuses) got.push_back(e.Type + ":" + e.Content);
  EXPECT_THAT(got, ElementsAre("text:Promoção hoje", "image:vitrine"));
  // Posting puts nothing into A's own chats or status list.
  EXPECT_THAT(*a_.svc->Account().GetStatuses(), IsEmpty());
  EXPECT_FALSE(a_.svc->StoredChats().GetChat("status@s.whatsapp.net"));

  // And the other way round.
  ASSERT_TRUE(b_.svc->Account().PostTextStatus("Chegou estoque", ""));
  ASSERT_TRUE(a_.emits.WaitCount("wa:status-update", 1));
  auto back = a_.svc->Account().GetStatuses();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_THAT((*back)[0].JID, ::testing::StartsWith(b_.phone));
  ASSERT_EQ((*back)[0].Statuses.size(), 1u);
  EXPECT_EQ((*back)[0].Statuses[0].Content, "Chegou estoque");

  auto missing = a_.svc->Account().PostVideoStatus(a_.dir.Join("nao-existe.mp4"), "");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("read file: "));

  // After the disconnect, the statuses B received earlier are not served; the list needs the
  // connection.
  b_.svc->Session().Disconnect();
  auto off = b_.svc->Account().GetStatuses();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "not connected");
}

}  // namespace
}  // namespace vyn::whatsapp::testing
