// The CRM link of the real vyn-desktop process end to end: enrolled against the CRM peer
// (tests/peers/relay_peer.js, HTTPS with a throwaway CA), its token kept in a real Secret Service
// (run under tests/testutil/with-keyring), deliveries pushed over the relay reaching the
// simulated network's phones, a customer's photo uploaded to the CRM with its link synchronized, a
// revocation, and a SIGKILL in the middle of a delivery.
#include <libsecret/secret.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "desktop.hpp"
#include "send_tap.hpp"
#include "peer.hpp"
#include "testutil/child.hpp"
#include "testutil/tempdir.hpp"
#include "simnet/server.hpp"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using apptest::Desktop;
using base::Json;
using testutil::Eventually;

constexpr const char* kAccount = "5511955550000";
constexpr const char* kCode = "VYD1-CRML-INKT-ESTA-BCDE-FGHJ-KLMN-PQRS-TUVW";
constexpr const char* kToken = "vdt_e2e_token_7f3c9a1d5b";
constexpr const char* kDevice = "dev-e2e-1";
constexpr int64_t kInstanceID = 41;

std::string Contact(int i) { return "55119555500" + std::to_string(10 + i); }

// The message id an item must carry: the first 10 bytes of SHA-256 of its client id, upper-case hex.
std::string ExpectedStableID(const std::string& clientMessageId) {
  std::string hex = base::Sha256Hex(clientMessageId).substr(0, 20);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return hex;
}

// The keyring entry the program must have written, looked up on the session bus.
std::optional<std::string> KeyringToken(const std::string& origin, const std::string& deviceID) {
  std::string material = origin;
  material.push_back('\0');
  material += deviceID;
  const std::string account = "device-" + base::Sha256Hex(material);
  static const SecretSchema schema = {
      "org.vyn.test.lookup",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(&schema, nullptr, &err, "service", "Quil CRM - Vyn Desktop", "account",
                                          account.c_str(), nullptr);
  if (err) {
    ADD_FAILURE() << "keyring lookup: " << err->message;
    g_error_free(err);
    return std::nullopt;
  }
  if (!pw) return std::nullopt;
  std::string out = pw;
  secret_password_free(pw);
  return out;
}

struct Item {
  std::string clientMessageId;
  std::string phone;
  std::string text;
};

class CRMLinkTest : public testutil::PeerTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(certs_->caCert.empty());
    peer_ = std::make_unique<testutil::Peer>(LocalhostPeer());
    ASSERT_TRUE(peer_->Started()) << peer_->Stderr();
    auto server = simnet::Server::Start({.port = 0, .dataDir = tmp_.Join("network")});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // The network dedupes a repeated message id, so a phone cannot show a send repeated under
    // the stable id: the program's sends are counted on the wire.
    tap_ = std::make_unique<apptest::SendTap>(server_->NetworkURL(), "http://127.0.0.1:" + std::to_string(server_->Port()));
    exe_ = apptest::CopyDesktop(tmp_);
    // Accounts exist before anything is sent to them: a phone's first send creates it.
    for (int i = 0; i <= 4; ++i) {
      (void)apptest::PhoneCall(server_->NetworkURL(), "phone.send",
                               Json{{"from", i == 0 ? kAccount : Contact(i)}, {"to", "5511955559999"}, {"text", "oi"}});
    }
  }

  std::unique_ptr<Desktop> Start(bool pair, int pacingMs) {
    auto d = apptest::StartConnecting(exe_, tap_->URL(), server_->NetworkURL(), kAccount, pair,
                                      {"VYN_EXTRA_CA_CERTS=" + certs_->caCert, "VYN_CRM_PACING_MS=" + std::to_string(pacingMs)});
    if (d && !d->WaitFor("wa:connected")) {
      ADD_FAILURE() << "not connected\n" << d->Process().Stderr();
      return nullptr;
    }
    return d;
  }

  static std::string ErrorOf(const Json& r) {
    if (!r.is_object() || !r.contains("error")) return "";
    return r["error"].is_string() ? r["error"].get<std::string>() : r["error"].dump();
  }

  static Json State(Desktop& d) {
    auto r = d.Call("crm.Service.GetState");
    return r.is_object() ? r.value("result", Json::object()) : Json::object();
  }

  int Joins() {
    auto st = peer_->State();
    return st.is_object() ? st.value("joins", 0) : 0;
  }

  // Enrolls with the code the peer issued; the relay then joins with the token it was given.
  void Enroll(Desktop& d, const std::string& token = kToken) {
    const int joins = Joins();
    peer_->Command({{"cmd", "issue"},
                    {"code", kCode},
                    {"token", token},
                    {"answer",
                     {{"deviceUuid", kDevice},
                      {"tenant", {{"id", 7}, {"name", "Loja Centro"}}},
                      {"instance",
                       {{"id", kInstanceID}, {"name", "Vendas"}, {"phone", std::string("+") + kAccount}, {"provider", "vyn-desktop"}}},
                      {"relay", {{"namespace", "/desktop-relay"}, {"protocolVersion", 2}}}}}});
    auto set = d.Call("crm.Service.SetOrigin", Json::array({peer_->Url()}));
    ASSERT_EQ(ErrorOf(set), "") << set;
    auto r = d.Call("crm.Service.Enroll",
                    Json::array({kCode, Json{{"name", "Balcão"}, {"platform", "linux"}, {"appVersion", "1.0.0"}}, Json::object()}));
    ASSERT_EQ(ErrorOf(r), "") << r << "\n" << d.Process().Stderr();
    EXPECT_EQ(State(d).value("status", ""), "crm_connected") << State(d);
    ASSERT_TRUE(Eventually([&] { return Joins() > joins; })) << d.Process().Stderr();
  }

  // The text items of one campaign pushed as "vyn:outbound-batch".
  void Push(const std::vector<Item>& items, const std::string& campaign) {
    Json list = Json::array();
    int row = 100;
    for (const auto& it : items) {
      list.push_back(Json{{"deliveryId", "d-" + it.clientMessageId},
                          {"queueRowId", ++row},
                          {"clientMessageId", it.clientMessageId},
                          {"instanceId", std::to_string(kInstanceID)},
                          {"campaign", {{"id", campaign}}},
                          {"recipient", {{"name", "Cliente " + it.phone.substr(it.phone.size() - 2)}, {"address", "+" + it.phone}}},
                          {"renderedContent", {{"kind", "text"}, {"body", it.text}}},
                          {"cancellationState", "active"}});
    }
    auto r = peer_->Command({{"cmd", "emit"}, {"event", "vyn:outbound-batch"}, {"args", Json::array({list})}});
    ASSERT_EQ(r.value("sockets", 0), 1) << r;
  }

  // The account's messages on phone's side whose text is text: their message ids.
  std::vector<std::string> Received(const std::string& phone, const std::string& text) {
    auto st = apptest::PhoneCall(server_->NetworkURL(), "phone.state", Json{{"phone", phone}});
    EXPECT_TRUE(st) << st.error().Message();
    std::vector<std::string> ids;
    if (!st) return ids;
    for (const auto& m : (*st)["messages"]) {
      if (m.value("from_me", true) || m.value("chat", "").rfind(kAccount, 0) != 0) continue;
      if (m["message"].value("conversation", "") == text) ids.push_back(m.value("id", ""));
    }
    return ids;
  }

  // The "vyn:ack" payloads the peer got, by client message id.
  std::multimap<std::string, Json> Acks() {
    std::multimap<std::string, Json> out;
    for (const auto& args : peer_->Received("vyn:ack"))
      if (args.is_array() && !args.empty()) out.emplace(args[0].value("clientMessageId", ""), args[0]);
    return out;
  }

  bool AllAcked(const std::vector<Item>& items) {
    auto acks = Acks();
    return std::all_of(items.begin(), items.end(), [&](const Item& it) { return acks.count(it.clientMessageId) > 0; });
  }

  // Confirms the delivery the program shows next, with every item it lists; the confirmation's id
  // goes to confirmation.
  void ConfirmNext(Desktop& d, const std::vector<Item>& items, std::string* confirmation = nullptr) {
    Json preview;
    ASSERT_TRUE(Eventually([&] {
      auto r = d.Call("crm.Service.GetNextDeliveryPreview");
      preview = r.is_object() ? r.value("result", Json::object()) : Json::object();
      return preview.value("items", Json::array()).size() == items.size();
    })) << preview << "\n" << d.Process().Stderr();
    std::set<std::string> want, shown;
    for (const auto& it : items) want.insert(it.clientMessageId);
    Json ids = Json::array();
    for (const auto& p : preview["items"]) {
      shown.insert(p.value("clientMessageId", ""));
      ids.push_back(p.value("clientMessageId", ""));
      EXPECT_EQ(p.value("kind", ""), "text");
    }
    EXPECT_EQ(shown, want);
    EXPECT_EQ(preview.value("total", 0), int64_t(items.size()));
    auto r = d.Call("crm.Service.ConfirmDelivery",
                    Json::array({Json{{"deliveryId", preview.value("deliveryId", "")}, {"itemIds", ids}}}));
    ASSERT_EQ(ErrorOf(r), "") << r << "\n" << d.Process().Stderr();
    const std::string grant = r["result"].value("desktopConfirmationId", "");
    EXPECT_FALSE(grant.empty()) << r;
    EXPECT_EQ(r["result"].value("itemIds", Json::array()), ids) << r;
    if (confirmation) *confirmation = grant;
    // The CRM accepted each item, under the same confirmation, before any was sent.
    auto confirms = peer_->Received("vyn:confirm");
    std::set<std::string> confirmed;
    for (const auto& a : confirms) {
      confirmed.insert(a[0].value("clientMessageId", ""));
      EXPECT_EQ(a[0].value("desktopConfirmationId", ""), grant) << a;
    }
    EXPECT_EQ(confirmed, want);
  }

  // Every version of a message the peer got in "vyn:message-sync", in arrival order.
  std::vector<Json> Synced(const std::string& id) {
    std::vector<Json> out;
    for (const auto& args : peer_->Received("vyn:message-sync"))
      if (args.is_array() && !args.empty())
        for (const auto& m : args[0].value("messages", Json::array()))
          if (m.value("id", "") == id) out.push_back(m);
    return out;
  }

  // The state of a message's media transfer, read from the instance database the program keeps.
  std::string TransferState(const std::string& messageID) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.Join("app/data"))) {
      if (e.path().filename() != "contacts.db") continue;
      sqlite3* db = nullptr;
      std::string state;
      if (sqlite3_open_v2(e.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT state FROM media_transfers WHERE message_id = ?", -1, &st, nullptr) == SQLITE_OK) {
          sqlite3_bind_text(st, 1, messageID.c_str(), -1, SQLITE_TRANSIENT);
          if (sqlite3_step(st) == SQLITE_ROW) state = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
      }
      sqlite3_close(db);
      if (!state.empty()) return state;
    }
    return "";
  }

  testutil::TempDir tmp_;
  std::unique_ptr<testutil::Peer> peer_;
  std::unique_ptr<simnet::Server> server_;
  std::unique_ptr<apptest::SendTap> tap_;  // the program's way to the network
  std::string exe_;
};

TEST_F(CRMLinkTest, EnrollKeepsTheTokenInTheKeyringOnly) {
  auto d = Start(true, 0);
  ASSERT_TRUE(d);
  Enroll(*d);
  // The relay joined with the issued token.
  auto auths = peer_->State()["auths"];
  ASSERT_FALSE(auths.empty());
  EXPECT_EQ(auths.back().value("token", ""), kToken) << auths;
  auto st = State(*d);
  EXPECT_EQ(st["tenant"].value("name", ""), "Loja Centro");
  EXPECT_EQ(st["instance"].value("id", 0), kInstanceID);
  EXPECT_EQ(st["instance"].value("phone", ""), "*****0000") << "the instance phone is shown masked";

  EXPECT_EQ(KeyringToken(peer_->Url(), kDevice).value_or("<none>"), kToken);
  // Nowhere in the data folder, the database's journal and WAL included; stopping the program
  // checkpoints, so the files are looked at both while it runs and after.
  auto scan = [&](const std::string& when) {
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.Join("app/data"))) {
      if (!e.is_regular_file()) continue;
      ++files;
      std::ifstream f(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find(kToken), std::string::npos) << when << ": the token is in " << e.path();
    }
    EXPECT_GT(files, 0) << when;
  };
  scan("running");
  EXPECT_EQ(d->Process().Stop(SIGTERM, 120s), 0) << d->Process().Stderr();
  scan("stopped");
  EXPECT_EQ(d->Process().Stderr().find(kToken), std::string::npos) << "the token is in the log";
}

TEST_F(CRMLinkTest, ConfirmedDeliveryReachesEachPhoneOnceUnderItsStableID) {
  auto d = Start(true, 50);
  ASSERT_TRUE(d);
  Enroll(*d);
  const std::vector<Item> items = {
      {"cm-e2e-0001", Contact(1), "Olá Ana, seu pedido 1001 saiu para entrega."},
      {"cm-e2e-0002", Contact(2), "Olá Bruno, seu pedido 1002 saiu para entrega."},
      {"cm-e2e-0003", Contact(3), "Olá Carla, seu pedido 1003 saiu para entrega."},
  };
  Push(items, "camp-e2e");
  std::string grant;
  ConfirmNext(*d, items, &grant);
  ASSERT_TRUE(Eventually([&] { return AllAcked(items); }, 120s)) << peer_->State() << "\n" << d->Process().Stderr();

  auto acks = Acks();
  for (const auto& it : items) {
    SCOPED_TRACE(it.clientMessageId);
    auto ids = Received(it.phone, it.text);
    ASSERT_EQ(ids.size(), 1u) << "the phone got the item " << ids.size() << " times";
    EXPECT_EQ(tap_->SendsTo(it.phone), 1) << "sends on the wire";
    EXPECT_EQ(ids[0], ExpectedStableID(it.clientMessageId));
    ASSERT_EQ(acks.count(it.clientMessageId), 1u);
    const Json& ack = acks.find(it.clientMessageId)->second;
    EXPECT_EQ(ack.value("status", ""), "sent") << ack;
    EXPECT_EQ(ack.value("providerMessageId", ""), ids[0]) << ack;
    EXPECT_EQ(ack.value("desktopConfirmationId", ""), grant) << ack;
  }
  // Nothing reached a contact the delivery did not name.
  EXPECT_TRUE(Received(Contact(4), items[0].text).empty());
  auto next = d->Call("crm.Service.GetNextDeliveryPreview");
  EXPECT_TRUE(next.value("result", Json::object()).value("items", Json::array()).empty()) << next;
}

TEST_F(CRMLinkTest, RevokedByTheCRM) {
  auto d = Start(true, 0);
  ASSERT_TRUE(d);
  Enroll(*d);
  // A delivery waiting for confirmation when the revocation comes.
  const std::vector<Item> items = {{"cm-rev-0001", Contact(1), "Pedido 3001 aguardando."}};
  Push(items, "camp-rev");
  std::string deliveryId;
  ASSERT_TRUE(Eventually([&] {
    auto r = d->Call("crm.Service.GetNextDeliveryPreview");
    deliveryId = r.is_object() ? r.value("result", Json::object()).value("deliveryId", "") : "";
    return !deliveryId.empty();
  })) << d->Process().Stderr();

  auto r = peer_->Command({{"cmd", "emit"}, {"event", "vyn:state"}, {"args", Json::array({Json{{"state", "revoked"}}})}});
  ASSERT_EQ(r.value("sockets", 0), 1) << r;
  ASSERT_TRUE(d->WaitFor("crm:state", [](const Json& p) { return p.value("status", "") == "crm_revoked"; }))
      << d->Process().Stderr();
  EXPECT_EQ(State(*d).value("status", ""), "crm_revoked");
  // The connection is closed and stays closed.
  EXPECT_TRUE(Eventually([&] { return peer_->State().value("connected", -1) == 0; })) << peer_->State();
  auto resumed = d->Call("crm.Service.Resume");
  EXPECT_NE(ErrorOf(resumed).find("CRM enrollment is temporarily unavailable"), std::string::npos) << resumed;
  EXPECT_EQ(State(*d).value("status", ""), "crm_revoked");
  EXPECT_EQ(Joins(), 1);

  // The waiting delivery can no longer be confirmed nor sent.
  auto confirmed = d->Call("crm.Service.ConfirmDelivery",
                           Json::array({Json{{"deliveryId", deliveryId}, {"itemIds", Json::array({items[0].clientMessageId})}}}));
  EXPECT_NE(ErrorOf(confirmed).find("CRM executor is paused"), std::string::npos) << confirmed;
  auto next = d->Call("crm.Service.GetNextDeliveryPreview");
  EXPECT_TRUE(next.value("result", Json::object()).value("items", Json::array()).empty()) << next;
  EXPECT_TRUE(peer_->Received("vyn:confirm").empty());
  EXPECT_EQ(tap_->SendsTo(items[0].phone), 0);

  // Only a new enrollment opens a new connection, with the new token, which replaces the old one.
  const std::string second = "vdt_e2e_token_second_4e1b";
  Enroll(*d, second);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Joins(), 2);
  EXPECT_EQ(peer_->State()["auths"].back().value("token", ""), second);
  EXPECT_EQ(KeyringToken(peer_->Url(), kDevice).value_or("<none>"), second);
}

// A customer's photo through the linked program: cached and served at "/media/", uploaded to the
// CRM's PUT with the bytes' SHA-256, and its link carried by the message sync. The upload is
// refused at first, so the CRM acknowledges the message without its media; the link that follows
// opens the acknowledged message again, and the transfer ends "synchronized".
TEST_F(CRMLinkTest, ACustomersPhotoReachesTheCRMWithItsLink) {
  auto d = Start(true, 0);
  ASSERT_TRUE(d);
  Enroll(*d);
  peer_->Command({{"cmd", "answer"}, {"event", "vyn:media-upload:init"}, {"reply", {{"ok", false}, {"error", "busy"}}}});
  std::string photo("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  for (int i = 0; i < 40000; ++i) photo.push_back(char(i * 13 % 251));
  auto sent = apptest::PhoneCall(server_->NetworkURL(), "phone.send",
                                 Json{{"from", Contact(1)}, {"to", kAccount}, {"file", base::Base64Encode(photo)},
                                      {"mime", "image/jpeg"}, {"caption", "vitrine nova"}});
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_TRUE(d->WaitFor("wa:message", [](const Json& m) {
    return m.value("type", "") == "image" && m.value("media_url", "").starts_with("/media/");
  })) << d->Process().Stderr();
  const std::string id = d->Last()["id"], url = d->Last()["media_url"];
  auto head = d->Get(url, {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(head->body, photo.substr(0, 100));

  // Synchronized without its media while the CRM refuses the upload.
  ASSERT_TRUE(Eventually([&] { return !Synced(id).empty() && !peer_->Received("vyn:media-upload:init").empty(); }, 120s))
      << peer_->State() << "\n" << d->Process().Stderr();
  for (const auto& m : Synced(id)) EXPECT_EQ(m.value("mediaUrl", ""), "") << m;

  peer_->Command({{"cmd", "default"}, {"event", "vyn:media-upload:init"}});
  Json upload;
  ASSERT_TRUE(Eventually([&] {
    const Json uploads = peer_->Command({{"cmd", "uploads"}});
    for (const auto& u : uploads.value("uploads", Json::array()))
      if (u.value("sha256", "") == base::Sha256Hex(photo)) upload = u;
    return upload.is_object();
  }, 180s)) << peer_->Command({{"cmd", "uploads"}}) << "\n" << d->Process().Stderr();
  EXPECT_EQ(upload.value("length", 0), int64_t(photo.size()));
  const std::string uploadId = upload.value("uploadId", "");
  EXPECT_EQ(upload["headers"].value("x-upload-id", ""), uploadId) << "the grant's headers are sent";
  EXPECT_EQ(upload["headers"].value("content-length", ""), std::to_string(photo.size()));
  EXPECT_FALSE(upload["headers"].contains("user-agent")) << upload;

  // The link follows in the sync, and the acknowledgement ends the transfer.
  Json linked;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : Synced(id))
      if (!m.value("mediaUrl", "").empty()) linked = m;
    return linked.is_object();
  }, 120s)) << d->Process().Stderr();
  EXPECT_EQ(linked.value("mediaUrl", ""), "/api/wa-media/vyn-desktop/downloads/" + uploadId);
  EXPECT_EQ(linked.value("mediaSha256", ""), base::Sha256Hex(photo));
  EXPECT_EQ(linked.value("mediaSize", 0), int64_t(photo.size()));
  EXPECT_EQ(linked.value("mediaMime", ""), "image/jpeg");
  EXPECT_EQ(linked.value("caption", ""), "vitrine nova");
  EXPECT_TRUE(Eventually([&] { return TransferState(id) == "synchronized"; }, 120s)) << TransferState(id);
}

// The test-only pacing setting refuses a value it cannot read instead of falling back to the
// 30-90 s default silently.
TEST(CRMPacingSetting, AnUnreadableValueStopsTheProgram) {
  testutil::TempDir tmp;
  const std::string exe = apptest::CopyDesktop(tmp);
  for (const char* value : {"abc", "-5", "10ms", "1.5"}) {
    SCOPED_TRACE(value);
    auto env = testutil::EnvironmentWithout({"DISPLAY", "WAYLAND_DISPLAY", "VYN_DESKTOP_PROFILE", "VYN_CRM_PACING_MS"});
    env.push_back(std::string("VYN_CRM_PACING_MS=") + value);
    testutil::Child c(exe, {"--serve"}, env);
    EXPECT_EQ(c.Wait(60s), 2);
    EXPECT_NE(c.Stderr().find("VYN_CRM_PACING_MS must be a whole number of milliseconds"), std::string::npos) << c.Stderr();
  }
}

// Where the delivery is killed.
struct KillPoint {
  const char* name;
  int pacingMs;          // the pause between messages in the first run
  bool holdSecondSend;   // the network takes the next item after the first but its answer never reaches the program
};

class CRMLinkKillTest : public CRMLinkTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(CRMLinkKillTest, NoPhoneGetsAnItemTwiceAndTheCRMHearsEveryOutcome) {
  const KillPoint kp = GetParam();
  SCOPED_TRACE(kp.name);
  auto d = Start(true, kp.pacingMs);
  ASSERT_TRUE(d);
  Enroll(*d);
  const std::vector<Item> items = {
      {"cm-crash-0001", Contact(1), "Pedido 2001 confirmado."},
      {"cm-crash-0002", Contact(2), "Pedido 2002 confirmado."},
      {"cm-crash-0003", Contact(3), "Pedido 2003 confirmado."},
  };
  Push(items, "camp-crash");
  const int answered = tap_->Answered();
  ConfirmNext(*d, items);
  auto onPhones = [&] {
    int n = 0;
    for (const auto& it : items) n += Received(it.phone, it.text).empty() ? 0 : 1;
    return n;
  };
  ASSERT_TRUE(tap_->WaitAnswered(answered + 1)) << d->Process().Stderr();
  std::string held;
  if (kp.holdSecondSend) {
    held = tap_->HoldNextAnswer();
    ASSERT_FALSE(held.empty()) << d->Process().Stderr();
  } else {
    // The pause after the first item: the CRM has its result (so it left `sending`), the others wait.
    ASSERT_TRUE(Eventually([&] { return Acks().count(items[0].clientMessageId) > 0; }, 120s)) << d->Process().Stderr();
    EXPECT_EQ(onPhones(), 1);
  }
  EXPECT_EQ(d->Process().Stop(SIGKILL, 60s), 128 + SIGKILL);
  EXPECT_LT(onPhones(), int(items.size())) << "the delivery had finished before the kill";

  // The restarted program rejoins with the token from the keyring and finishes the delivery.
  const int joins = Joins();
  d = Start(false, 0);
  ASSERT_TRUE(d);
  ASSERT_TRUE(Eventually([&] { return Joins() > joins; }, 120s)) << d->Process().Stderr();
  ASSERT_TRUE(Eventually([&] { return AllAcked(items); }, 180s)) << peer_->State() << "\n" << d->Process().Stderr();

  auto acks = Acks();
  for (const auto& it : items) {
    SCOPED_TRACE(it.clientMessageId);
    auto ids = Received(it.phone, it.text);
    ASSERT_EQ(ids.size(), 1u) << "the phone got the item " << ids.size() << " times";
    EXPECT_EQ(tap_->SendsTo(it.phone), 1) << "sends on the wire, both runs";
    EXPECT_EQ(ids[0], ExpectedStableID(it.clientMessageId));
    // One outcome per item: the CRM may hear it again only with the same outcome.
    std::set<std::string> outcomes;
    for (auto [a, b] = acks.equal_range(it.clientMessageId); a != b; ++a) outcomes.insert(a->second.value("status", ""));
    ASSERT_EQ(outcomes.size(), 1u);
    // Only the send the kill cut short is failed (whether WhatsApp took it is unknown), and it is
    // never sent again.
    const bool cut = !held.empty() && held.rfind(it.phone + "@", 0) == 0;
    EXPECT_EQ(*outcomes.begin(), cut ? "failed" : "sent");
  }
  EXPECT_EQ(d->Process().Stop(SIGTERM, 120s), 0) << d->Process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, CRMLinkKillTest,
    ::testing::Values(KillPoint{"in the pause after the first item reached its phone", 5000, false},
                      KillPoint{"with the second send taken by the network but never answered", 200, true}),
    [](const ::testing::TestParamInfo<KillPoint>& i) { return i.param.holdSecondSend ? "SendUnanswered" : "InThePause"; });

}  // namespace
}  // namespace vyn
