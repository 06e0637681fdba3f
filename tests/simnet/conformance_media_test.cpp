// The simulated network's media, blocklist, profiles, statuses and logout, through real clients.
#include "conformance_fixture.hpp"

namespace vyn::simnet {
namespace {

// The fixture's namespace brings its own (wa, wa::sim, chrono literals, Json).
using namespace conformance;

class MemFile : public DownloadFile {
 public:
  explicit MemFile(size_t limit = SIZE_MAX) : limit_(limit) {}
  std::string data;
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data.size() - std::min(pos_, data.size()));
    std::copy_n(data.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override {
    auto r = WriteAt(d, static_cast<int64_t>(pos_));
    if (r) pos_ += *r;
    return r;
  }
  base::Result<int64_t> Seek(int64_t off, int whence) override {
    pos_ = static_cast<size_t>(off + (whence == 1 ? static_cast<int64_t>(pos_) : whence == 2 ? static_cast<int64_t>(data.size()) : 0));
    return static_cast<int64_t>(pos_);
  }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    size_t o = std::min(static_cast<size_t>(off), data.size());
    size_t n = std::min(buf.size(), data.size() - o);
    std::copy_n(data.data() + o, n, buf.data());
    return n;
  }
  base::Result<size_t> WriteAt(std::string_view d, int64_t off) override {
    size_t o = static_cast<size_t>(off);
    if (o + d.size() > limit_) return base::Error("media exceeds allowed size");
    if (data.size() < o + d.size()) data.resize(o + d.size());
    std::copy(d.begin(), d.end(), data.begin() + static_cast<std::ptrdiff_t>(o));
    return d.size();
  }
  base::Status Truncate(int64_t size) override {
    data.resize(static_cast<size_t>(size));
    return {};
  }
  base::Result<int64_t> Stat() override { return static_cast<int64_t>(data.size()); }

 private:
  size_t limit_;
  size_t pos_ = 0;
};

TEST_F(Conformance, MediaRoundTripAndTamperedBlob) {
  auto a = Pair("5511900000051");
  auto b = Pair("5511900000052");
  std::string photo = "\xFF\xD8\xFF\xE0" + base::RandomBytes(5000);
  auto up = a->client->Upload(Deadline(), photo, kMediaImage);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->FileLength, photo.size());
  EXPECT_EQ(up->MediaKey.size(), 32u);
  MediaMessage media;
  media.Mimetype = "image/jpeg";
  media.Caption = "foto";
  media.URL = up->URL;
  media.DirectPath = up->DirectPath;
  media.MediaKey = up->MediaKey;
  media.FileSHA256 = up->FileSHA256;
  media.FileEncSHA256 = up->FileEncSHA256;
  media.FileLength = up->FileLength;
  MessageContent m;
  m.Image = media;
  auto sent = a->client->SendMessage(Deadline(), b->Me(), m);
  ASSERT_TRUE(sent);
  auto got = b->log.Wait<MessageEvent>(WithID(sent->ID));
  ASSERT_TRUE(got && got->Message && got->Message->Image);
  const auto& img = *got->Message->Image;
  DownloadRequest req{img.DirectPath, img.FileEncSHA256, img.FileSHA256, img.MediaKey, 0, std::string(kMediaImage), ""};
  MemFile f;
  auto st = b->client->DownloadToFile(Deadline(), req, f);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(f.data, photo);

  // The caller's bound applies; a failed verification writes nothing.
  MemFile small(1000);
  EXPECT_FALSE(b->client->DownloadToFile(Deadline(), req, small));
  // Wrong declared digest and a path outside the media store.
  auto wrong = req;
  wrong.FileSHA256[0] ^= 1;
  MemFile f2;
  auto bad = b->client->DownloadToFile(Deadline(), wrong, f2);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kMediaVerification));
  EXPECT_TRUE(f2.data.empty());
  auto escape = req;
  escape.DirectPath = "/mms/../phone";
  EXPECT_FALSE(b->client->DownloadToFile(Deadline(), escape, f2));

  // Flip one byte of the stored blob: verification must fail.
  {
    auto db = base::sqlite::Db::Open(data_.Join("network.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("UPDATE blobs SET data = CAST(substr(data, 1, 20) AS BLOB) || x'00' || "
                            "substr(data, 22) WHERE path = ?",
                            {img.DirectPath}));
  }
  MemFile f3;
  auto tampered = b->client->DownloadToFile(Deadline(), req, f3);
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().Is(kMediaVerification)) << tampered.error().Message();
}

TEST_F(Conformance, BlocklistStopsDelivery) {
  auto a = Pair("5511900000061");
  auto b = Pair("5511900000062");
  auto list = b->client->UpdateBlocklist(Deadline(), a->Me(), kBlock);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector<JID>{a->Me()});
  auto blocked = a->client->SendMessage(Deadline(), b->Me(), Text("bloqueado"));
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(b->client->UpdateBlocklist(Deadline(), a->Me(), kUnblock));
  EXPECT_TRUE(b->client->GetBlocklist(Deadline())->empty());
  auto after = a->client->SendMessage(Deadline(), b->Me(), Text("liberado"));
  ASSERT_TRUE(after);
  ASSERT_TRUE(b->log.Wait<MessageEvent>(WithID(after->ID)));
  for (auto& m : b->log.All<MessageEvent>()) EXPECT_NE(m.Info.ID, blocked->ID);
}

TEST_F(Conformance, ProfilePrivacyAndLookup) {
  auto a = Pair("5511900000071");
  auto b = Pair("5511900000072");
  ASSERT_TRUE(a->client->SetStatusMessage(Deadline(), "Disponível"));
  EXPECT_FALSE(a->client->GetProfilePictureInfo(Deadline(), a->Me())->has_value());
  std::string pic = "\xFF\xD8\xFF" + std::string(100, 'p');
  ASSERT_TRUE(a->client->SetProfilePicture(Deadline(), a->Me(), pic));
  EXPECT_FALSE(a->client->SetProfilePicture(Deadline(), b->Me(), pic));
  auto info = b->client->GetProfilePictureInfo(Deadline(), a->Me());
  ASSERT_TRUE(info && info->has_value());
  auto http = HttpDo(Deadline(), "GET", (*info)->URL, "", "", 1 << 20);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->body, pic);

  // Hidden from everyone else once the setting says so.
  ASSERT_TRUE(a->client->SetPrivacySetting(Deadline(), kPrivacyProfile, "none"));
  EXPECT_FALSE(b->client->GetProfilePictureInfo(Deadline(), a->Me())->has_value());
  EXPECT_TRUE(a->client->GetProfilePictureInfo(Deadline(), a->Me())->has_value());
  ASSERT_TRUE(a->client->SetPrivacySetting(Deadline(), kPrivacyProfile, "all"));

  auto priv = a->client->GetPrivacySettings(Deadline());
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->LastSeen, "all");
  auto set = a->client->SetPrivacySetting(Deadline(), kPrivacyLastSeen, "contacts");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->LastSeen, "contacts");
  EXPECT_FALSE(a->client->SetPrivacySetting(Deadline(), "colour", "all"));
  EXPECT_FALSE(a->client->SetPrivacySetting(Deadline(), kPrivacyOnline, "everyone"));

  auto on = a->client->IsOnWhatsApp(Deadline(), {"+5511900000072", "+5511900009999"});
  ASSERT_TRUE(on);
  ASSERT_EQ(on->size(), 2u);
  EXPECT_EQ((*on)[0].Query, "+5511900000072");
  EXPECT_TRUE((*on)[0].IsIn);
  EXPECT_EQ((*on)[0].JID, b->Me());
  EXPECT_EQ((*on)[0].PhoneJID, b->Me());
  EXPECT_FALSE((*on)[1].IsIn);
}

// A status, posted from a linked device or from the phone, reaches the devices of the accounts
// that have the poster as a contact, in the status chat with the poster as sender; an account
// without the poster as a contact, or one that blocked it, gets nothing. Each phone lists it; a
// device linked later gets no status chat in its history.
TEST_F(Conformance, AStatusReachesTheDevicesOfThePostersContactsOnly) {
  auto poster = Pair("5511900000101");
  auto viewer = Pair("5511900000102");
  auto stranger = Pair("5511900000103");
  auto blocker = Pair("5511900000104");
  // Writing to the poster makes it a contact of the viewer and of the blocker.
  ASSERT_TRUE(viewer->client->SendMessage(Deadline(), poster->Me(), Text("oi")));
  ASSERT_TRUE(blocker->client->SendMessage(Deadline(), poster->Me(), Text("oi")));
  ASSERT_TRUE(blocker->client->UpdateBlocklist(Deadline(), poster->Me(), kBlock));

  MessageContent text;
  text.ExtendedText.emplace();
  text.ExtendedText->Text = "do computador";
  text.ExtendedText->BackgroundArgb = 0xFF075E54;
  auto fromDevice = poster->client->SendMessage(Deadline(), J("status@s.whatsapp.net"), text);
  ASSERT_TRUE(fromDevice);
  Json fromPhone = PhoneOp("phone.status", Json{{"from", poster->phone}, {"text", "do telefone"}});
  ASSERT_TRUE(fromPhone["id"].is_string());
  const std::map<std::string, std::string> posted = {{fromDevice->ID, "do computador"},
                                                     {fromPhone["id"].get<std::string>(), "do telefone"}};
  for (const auto& [id, want] : posted) {
    SCOPED_TRACE(want);
    auto seen = viewer->log.Wait<MessageEvent>(WithID(id));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Info.Chat.String(), "status@s.whatsapp.net");
    EXPECT_EQ(seen->Info.Sender.ToNonAD(), poster->Me());
    EXPECT_FALSE(seen->Info.IsFromMe);
    ASSERT_TRUE(seen->Message && seen->Message->ExtendedText);
    EXPECT_EQ(seen->Message->ExtendedText->Text, want);
  }

  // Markers sent after the statuses: once each arrived, a status would have arrived before it.
  for (auto* other : {stranger.get(), blocker.get()}) {
    auto marker = viewer->client->SendMessage(Deadline(), other->Me(), Text("marca"));
    ASSERT_TRUE(marker);
    ASSERT_TRUE(other->log.Wait<MessageEvent>(WithID(marker->ID)));
    for (const auto& m : other->log.All<MessageEvent>())
      EXPECT_NE(m.Info.Chat.String(), "status@s.whatsapp.net") << other->phone << " got " << m.Info.ID;
  }

  // The phones' lists: the viewer's has both from the poster, the poster's has them as its own.
  auto statusesOf = [&](const std::string& phone) {
    std::map<std::string, std::pair<bool, std::string>> out;  // id → (from me, author)
    const Json state = PhoneOp("phone.state", Json{{"phone", phone}});
    for (const auto& m : state["messages"])
      if (m["chat"] == "status@s.whatsapp.net") out[m["id"]] = {m["from_me"].get<bool>(), m["author"]};
    return out;
  };
  const std::string posterJID = poster->Me().String();
  auto mine = statusesOf(poster->phone), seenByViewer = statusesOf(viewer->phone);
  for (const auto& [id, want] : posted) {
    EXPECT_EQ(mine[id], std::make_pair(true, posterJID)) << want;
    EXPECT_EQ(seenByViewer[id], std::make_pair(false, posterJID)) << want;
  }
  EXPECT_TRUE(statusesOf(stranger->phone).empty());
  EXPECT_TRUE(statusesOf(blocker->phone).empty());

  auto refused = PhoneRequest(Deadline(), url_, "phone.status", Json{{"from", poster->phone}, {"text", " "}});
  EXPECT_FALSE(refused);
  refused = PhoneRequest(Deadline(), url_, "phone.status", Json{{"from", "5511900000199"}, {"text", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("no account"));

  // A second device of the viewer gets the chat with the poster in its history, no status chat.
  auto later = Pair(viewer->phone);
  auto hs = later->log.Wait<HistorySyncEvent>([&](const HistorySyncEvent& h) {
    return std::any_of(h.Conversations.begin(), h.Conversations.end(),
                       [&](const auto& c) { return c.ID == posterJID; });
  });
  ASSERT_TRUE(hs);
  for (const auto& h : later->log.All<HistorySyncEvent>())
    for (const auto& c : h.Conversations) EXPECT_NE(c.ID, "status@s.whatsapp.net");
}

TEST_F(Conformance, LogoutUnlinksDevice) {
  auto a = Pair("5511900000081");
  ASSERT_TRUE(a->client->Logout(Deadline()));
  EXPECT_FALSE(a->store->ID());
  EXPECT_FALSE(a->client->IsConnected());
  auto state = PhoneOp("phone.state", Json{{"phone", a->phone}});
  EXPECT_TRUE(state["devices"].empty());
  // The next Connect pairs anew.
  auto qr = a->client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(qr);
  ASSERT_TRUE(a->client->Connect());
  auto item = (*qr)->Next(Deadline());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Event, "code");
  a->client->Disconnect();

  // Unlinking from the phone reaches a connected device as a logged-out event.
  auto b = Pair("5511900000082");
  ASSERT_TRUE(b->store->ID());
  PhoneOp("phone.unlink", Json{{"phone", b->phone}, {"device", b->store->ID()->Device}});
  auto lo = b->log.Wait<LoggedOut>();
  ASSERT_TRUE(lo);
  EXPECT_FALSE(b->store->ID());
}

}  // namespace
}  // namespace vyn::simnet
