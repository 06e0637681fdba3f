/*
 * Tests the whatsapp.Service facade that BindAll binds over an instance::Manager whose WhatsApp
 * clients come from a FakeNet, together with how the network address is chosen and what an App
 * without one answers. The fixture writes a paired device identity before the manager starts,
 * connects, waits for the connected event, and stores one chat and one incoming message straight
 * in the active instance's chat store. Tests call through the registry with positional JSON
 * arguments and check the replies as text, the messages FakeNet recorded as sent, and that calls
 * follow the active instance. Argument checks are shown to happen before anything is sent.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>

#include "../whatsapp/fake_client.hpp"
#include "app.hpp"
#include "base/files.hpp"
#include "facade/facade.hpp"
#include "testutil/tempdir.hpp"
#include "wa/device_store.hpp"
#include "whatsapp/service.hpp"

namespace vyn::facade {
namespace {

using whatsapp::testing::Emits;
using whatsapp::testing::FakeNet;

// Result as comparable text: dumped JSON, or "error: " and the message.
std::string Text(const base::Result<base::Json>& r) { return r ? r->dump() : "error: " + r.error().Message(); }

// The JID of the fixture's one chat and of that chat's message sender.
constexpr const char* kAna = "5511988887777@s.whatsapp.net";

// A manager whose instances talk to a scripted network; the default instance is paired, started
// and connected, and holds one incoming message "M1" from Ana.
class WhatsAppFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The identity must be on disk in the default instance's folder before the manager starts,
      // so that instance starts paired; the store is closed before the manager opens the same
      // file.
      ASSERT_TRUE(base::MkdirAll(tmp_.Join("default"), base::kDirPerm));
      auto store = wa::DeviceStore::Open(tmp_.Join("default/" + std::string(whatsapp::kDeviceStoreFile)));
      ASSERT_TRUE(store) << store.error().Message();
      wa::JID dev{"5511900000000", "s.whatsapp.net"};
      // Device 7 makes the account's own JID carry a device, which GetGroupInfo must ignore when
      // it matches the admin.
      dev.Device = 7;
      // Stores the display name that GetUserInfo reports at the end of this file.
      ASSERT_TRUE((*store)->SaveIdentity(dev, "Loja", "android", "t"));
      ASSERT_TRUE((*store)->Close());
    }
    instance::Services services;
    services.waClientFactory = net_.Factory();
    // The default instance lives in tmp/default, other instances in tmp/<name>, and every WhatsApp
    // client comes from net_'s factory.
    manager_ = std::make_unique<instance::Manager>(
        tmp_.Join("default"), emits_.Fn(), "", [this](const std::string& n) { return tmp_.Join(n); }, services);
    // Bound before Startup; each call looks up the active instance when it runs.
    BindAll(r_, *manager_);
    manager_->Startup(base::Context::Background());
    // Connect returns null, and the test then waits for one wa:connected emit so later sends find
    // the client connected.
    ASSERT_EQ(Text(Call("Connect")), "null");
    ASSERT_TRUE(emits_.WaitCount("wa:connected", 1));
    whatsapp::Chat chat;
    chat.JID = kAna;
    chat.Timestamp = 1700000000;
    // The chat row is written before its message, in the active instance's own store and not
    // through the network.
    manager_->Active()->WA()->StoredChats().UpsertChat(chat);
    whatsapp::Message m;
    m.ID = "M1";
    m.ChatJID = kAna;
    m.Sender = kAna;
    m.Content = "oi";
    m.Type = "text";
    m.Timestamp = 1700000000;
    // AddMessage yields a Result holding a bool; both the call and the bool must be true.
    ASSERT_TRUE(*manager_->Active()->WA()->StoredChats().AddMessage(m));
  }
  void TearDown() override {
    // manager_ is null when SetUp stopped before creating it.
    if (manager_) manager_->Shutdown();
  }

  base::Result<base::Json> Call(const std::string& method, base::Json args = base::Json::array()) {
    return r_.Call("whatsapp.Service." + method, args);
  }

  testutil::TempDir tmp_;
  FakeNet net_;
  Emits emits_;
  std::unique_ptr<instance::Manager> manager_;
  Registry r_;
};

TEST_F(WhatsAppFacade, StarMessageTakesTheMessageIDFirst) {
  // Arguments are message ID, chat JID, then the starred flag.
  ASSERT_EQ(Text(Call("StarMessage", {"M1", kAna, true})), "null");
  // GetMessages takes chat JID, limit and offset, and answers with messages and has_more.
  auto msgs = Call("GetMessages", {kAna, 10, 0});
  ASSERT_TRUE(msgs) << msgs.error().Message();
  ASSERT_EQ((*msgs)["messages"].size(), 1u);
  EXPECT_EQ((*msgs)["messages"][0]["is_starred"], true);
  EXPECT_EQ((*msgs)["has_more"], false);
  // Arguments in the store's order name no message: nothing changes.
  ASSERT_EQ(Text(Call("StarMessage", {kAna, "M1", false})), "null");
  EXPECT_EQ(Call("GetMessages", {kAna, 1, 0})->at("messages")[0]["is_starred"], true);
  EXPECT_EQ(Call("GetMessages", {kAna, 1, 0})->at("has_more"), true);
}

TEST_F(WhatsAppFacade, ForwardIsAPlainTextWithoutReply) {
  ASSERT_EQ(Text(Call("ForwardMessage", {kAna, "encaminhada"})), "null");
  ASSERT_EQ(Text(Call("SendText", {kAna, "resposta", "M1"})), "null");
  // sent is written by the fake network under mu, so it is read under the same lock.
  std::lock_guard lk(net_.mu);
  ASSERT_EQ(net_.sent.size(), 2u);
  // A forward goes out as a plain conversation text with no reply context, while SendText with a
  // message ID carries it as the stanza ID.
  EXPECT_EQ(net_.sent[0].Content.Conversation, "encaminhada");
  EXPECT_FALSE(net_.sent[0].Content.ExtendedText);
  ASSERT_TRUE(net_.sent[1].Content.ExtendedText && net_.sent[1].Content.ExtendedText->Context);
  EXPECT_EQ(net_.sent[1].Content.ExtendedText->Context->StanzaID, "M1");
}

TEST_F(WhatsAppFacade, FixedAnswersAndStoreReads) {
  // Any name, empty included, gets the same refusal.
  for (const char* name : {"Novo nome", ""}) {
    EXPECT_EQ(Text(Call("SetDisplayName", {name})),
              "error: changing display name is not supported by the protocol library");
  }
  EXPECT_EQ(Call("GetConnectionStatus")->at("status"), "connected");
  EXPECT_EQ(Call("GetChatByJID", {kAna})->at("jid"), kAna);
  // An unknown chat is answered with null, not an error.
  EXPECT_EQ(Text(Call("GetChatByJID", {"nobody@s.whatsapp.net"})), "null");
  auto chats = Call("GetChats", {50, 0});
  ASSERT_TRUE(chats) << chats.error().Message();
  ASSERT_EQ(chats->size(), 1u);
  // The phone is "+" and the digits of the JID's user part.
  EXPECT_EQ((*chats)[0]["phone"], "+5511988887777");
  // The facade has an OpenFileDialog method; with no dialog in the manager's services it fails.
  EXPECT_EQ(Text(Call("OpenFileDialog", {"Escolher"})), "error: no file dialog is available");
  EXPECT_EQ(Text(Call("NoSuchMethod")), "error: unknown method \"whatsapp.Service.NoSuchMethod\"");
}

// What WhatsApp cannot carry is refused with the argument named, before anything is sent; what it
// can, at the edges of each range, goes out as given.
TEST_F(WhatsAppFacade, RefusesArgumentsOutOfRange) {
  // Builds n option texts "op1" to "opn".
  auto options = [](size_t n) {
    base::Json a = base::Json::array();
    for (size_t i = 1; i <= n; ++i) a.push_back("op" + std::to_string(i));
    return a;
  };
  struct Case {
    std::string method;
    base::Json args;
    std::string want;  // "null" when sent, else the error without "whatsapp.Service.<method>: "
  };
  // A poll takes 2 to 12 options, and its selectable count must lie between 1 and the number of
  // options; 4294967297 is refused with the value shown as given. Latitude and longitude accept
  // their exact ends, ±90 and ±180, and nothing past them.
  const std::vector<Case> cases = {
      {"SendPoll", {kAna, "Almoço?", options(2), 1}, "null"},
      {"SendPoll", {kAna, "Almoço?", options(12), 12}, "null"},
      {"SendPoll", {kAna, "Almoço?", options(1), 1}, "argument 3 must hold 2 to 12 options, not 1"},
      {"SendPoll", {kAna, "Almoço?", options(0), 1}, "argument 3 must hold 2 to 12 options, not 0"},
      {"SendPoll", {kAna, "Almoço?", options(13), 1}, "argument 3 must hold 2 to 12 options, not 13"},
      {"SendPoll", {kAna, "Almoço?", options(3), 0}, "argument 4 must be from 1 to 3 (the number of options), not 0"},
      {"SendPoll", {kAna, "Almoço?", options(3), 4}, "argument 4 must be from 1 to 3 (the number of options), not 4"},
      {"SendPoll", {kAna, "Almoço?", options(3), -1}, "argument 4 must be from 1 to 3 (the number of options), not -1"},
      {"SendPoll", {kAna, "Almoço?", options(3), 4294967297LL},
       "argument 4 must be from 1 to 3 (the number of options), not 4294967297"},
      {"SendPoll", {kAna, "Almoço?", options(3), 1.5}, "argument 4 must be an integer, not 1.5"},
      {"SendPoll", {kAna, "Almoço?", options(3), "2"}, "argument 4 must be an integer, not \"2\""},
      {"SendPoll", {kAna, "Almoço?", options(3), true}, "argument 4 must be an integer, not true"},
      {"SendPoll", {kAna, "Almoço?", base::Json::array({"sim", 2}), 1},
       "argument 3 (item 2) must be a text, not 2"},
      {"SendLocation", {kAna, -23.5505, -46.6333}, "null"},
      {"SendLocation", {kAna, 90, -180}, "null"},
      {"SendLocation", {kAna, -90.0, 180.0}, "null"},
      {"SendLocation", {kAna, 90.0001, 0}, "argument 2 must be a latitude from -90 to 90, not 90.0001"},
      {"SendLocation", {kAna, -91, 0}, "argument 2 must be a latitude from -90 to 90, not -91"},
      {"SendLocation", {kAna, 0, 180.5}, "argument 3 must be a longitude from -180 to 180, not 180.5"},
      {"SendLocation", {kAna, 0, -181}, "argument 3 must be a longitude from -180 to 180, not -181"},
      {"SendLocation", {kAna, std::numeric_limits<double>::infinity(), 0},
       "argument 2 must be a finite number, not inf"},
      {"SendLocation", {kAna, "-23.5", 0}, "argument 2 must be a finite number, not \"-23.5\""},
      {"SendLocation", {kAna, 0, true}, "argument 3 must be a finite number, not true"},
      {"PinChat", {kAna, 1}, "argument 2 must be a boolean, not 1"},
      {"GetChats", {50, 0.5}, "argument 2 must be an integer, not 0.5"},
      {"GetChats", {4294967346LL, 0}, "argument 1 must be an integer from -2147483648 to 2147483647, not 4294967346"},
  };
  size_t sends = 0;
  for (const auto& c : cases) {
    auto got = Call(c.method, c.args);
    // Adds the "whatsapp.Service.<method>: " prefix the table leaves out of errors.
    std::string want = c.want == "null" ? c.want : "error: whatsapp.Service." + c.method + ": " + c.want;
    EXPECT_EQ(Text(got), want) << c.method << " " << c.args;
    // Counts the calls that should have sent something.
    if (c.want == "null") ++sends;
  }
  std::lock_guard lk(net_.mu);
  // The send count equals the successes, so no refused call put anything on the network.
  ASSERT_EQ(net_.sent.size(), sends);
  // Successes go out in table order: the second one sent is the 12-option poll and the fourth is
  // the location at 90, -180.
  ASSERT_TRUE(net_.sent[1].Content.PollCreation);
  EXPECT_EQ(net_.sent[1].Content.PollCreation->Options.size(), 12u);
  // The selectable count is passed on as given, at the top of its range.
  EXPECT_EQ(net_.sent[1].Content.PollCreation->SelectableOptionsCount, 12u);
  ASSERT_TRUE(net_.sent[3].Content.Location);
  EXPECT_EQ(net_.sent[3].Content.Location->DegreesLatitude, 90);
  EXPECT_EQ(net_.sent[3].Content.Location->DegreesLongitude, -180);
}

// Chats begun after the connection's name passes (a deleted chat written to again, a first
// message to a number) are listed with the contact store's name: full name, else push name, else
// business name, else "+<digits>". A name the chat already has is kept.
TEST_F(WhatsAppFacade, GetChatsNamesNewChatsFromTheContactStore) {
  struct Case {
    std::string phone;
    std::optional<wa::ContactInfo> contact;
    std::string want;
  };
  // Found marks the contact as present in the store; the name fields are then looked at in order.
  auto contact = [](std::string full, std::string push, std::string business) {
    wa::ContactInfo c;
    c.Found = true;
    c.FullName = std::move(full);
    c.PushName = std::move(push);
    c.BusinessName = std::move(business);
    return c;
  };
  const std::vector<Case> cases = {
      {"5511988887777", contact("Ana Souza", "Aninha", "Loja da Ana"), "Ana Souza"},
      {"5511977776666", contact("", "Beto", "Bar do Beto"), "Beto"},
      {"5511966665555", contact("", "", "Padaria Sol"), "Padaria Sol"},
      {"5511955554444", std::nullopt, "+5511955554444"},
  };
  // A case without a contact stores nothing, so its chat must fall back to "+<digits>".
  for (const auto& c : cases) {
    if (!c.contact) continue;
    // net_.Last() is the most recent fake client, whose store backs the name lookups.
    ASSERT_TRUE(net_.Last().Store().PutContact({c.phone, "s.whatsapp.net"}, *c.contact));
  }
  // Carla wrote first under her push name, which her saved name does not replace.
  const std::string carla = "5511944443333@s.whatsapp.net";
  ASSERT_TRUE(net_.Last().Store().PutContact({"5511944443333", "s.whatsapp.net"}, contact("Carla Lima", "", "")));
  whatsapp::Message in;
  in.ID = "C1";
  in.ChatJID = in.Sender = carla;
  in.SenderName = "Carlinha";
  in.Content = "olá";
  in.Type = "text";
  in.Timestamp = 1700000001;
  // This message brings the sender name into the chat before any name lookup, and that name is the
  // one kept.
  ASSERT_TRUE(manager_->Active()->WA()->StoredChats().AddMessage(in));

  // Deleting the existing chat makes SendText below create it again as a new chat.
  ASSERT_EQ(Text(Call("DeleteChat", {kAna})), "null");
  // The empty third argument sends with no reply.
  for (const auto& c : cases) ASSERT_EQ(Text(Call("SendText", {c.phone, "oi", ""})), "null") << c.phone;

  auto chats = Call("GetChats", {50, 0});
  ASSERT_TRUE(chats) << chats.error().Message();
  std::map<std::string, std::pair<std::string, std::string>> got;  // jid -> name, phone
  for (const auto& c : *chats) got[c["jid"]] = {c["name"], c["phone"]};
  // One chat per case plus the chat in carla.
  ASSERT_EQ(got.size(), cases.size() + 1);
  for (const auto& c : cases) {
    // Each name follows the fall-back order, and every phone is "+" and the digits.
    EXPECT_EQ(got[c.phone + "@s.whatsapp.net"], std::make_pair(c.want, "+" + c.phone)) << c.phone;
  }
  EXPECT_EQ(got[carla], std::make_pair(std::string("Carlinha"), std::string("+5511944443333")));
}

TEST_F(WhatsAppFacade, CallsFollowTheActiveInstance) {
  // A newly created instance starts with no connection and no chats.
  ASSERT_TRUE(manager_->Create("sales"));
  ASSERT_TRUE(manager_->SetActive("sales"));
  EXPECT_EQ(Call("GetConnectionStatus")->at("status"), "disconnected");
  EXPECT_EQ(Text(Call("GetChats", {50, 0})), "[]");
  ASSERT_TRUE(manager_->SetActive("default"));
  // Switching back shows the default instance's chat again.
  EXPECT_EQ(Call("GetChats", {50, 0})->size(), 1u);
}

// The --wa-network option wins over the environment in both its spaced and "=" forms; an
// environment value is trimmed, and a blank or absent one gives the fixed local default. A bare
// option fails even when the environment is set, and a following flag is not taken as its address.
TEST(WANetwork, OptionBeforeEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string want;  // "error: …" for a failure
  };
  const std::vector<Case> cases = {
      {{"--wa-network", "ws://127.0.0.1:7300/ws"}, "ws://127.0.0.1:9/ws", "ws://127.0.0.1:7300/ws"},
      {{"--serve", "--wa-network=ws://127.0.0.1:1/ws"}, std::nullopt, "ws://127.0.0.1:1/ws"},
      {{"--serve"}, " ws://127.0.0.1:9/ws ", "ws://127.0.0.1:9/ws"},
      {{}, std::nullopt, "ws://127.0.0.1:7300/ws"},
      {{}, "  ", "ws://127.0.0.1:7300/ws"},
      {{"--wa-network"}, "ws://127.0.0.1:9/ws", "error: --wa-network requires an address"},
      {{"--wa-network", "--serve"}, std::nullopt, "error: --wa-network requires an address"},
      {{"--wa-network="}, std::nullopt, "error: --wa-network requires an address"},
  };
  for (const auto& c : cases) {
    // The lookup answers only kWANetworkEnv, so no real environment variable affects the cases.
    auto got = WANetworkAddress(c.args, [&](const std::string& name) -> std::optional<std::string> {
      return name == kWANetworkEnv ? c.env : std::nullopt;
    });
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want) << ::testing::PrintToString(c.args);
  }
}

// An App started without any network address cannot connect.
TEST(WANetwork, WithoutAnAddressConnectSaysHowToSetOne) {
  testutil::TempDir tmp;
  App app("default", tmp.Path());
  app.Startup(base::Context::Background());
  auto r = app.Methods().Call("whatsapp.Service.Connect", base::Json::array());
  ASSERT_FALSE(r);
  // The failure message names the --wa-network option.
  EXPECT_NE(r.error().Message().find("--wa-network"), std::string::npos) << r.error().Message();
  // The failed Connect leaves the status disconnected.
  EXPECT_EQ(app.Methods().Call("whatsapp.Service.GetConnectionStatus", base::Json::array())->at("status"),
            "disconnected");
  app.Shutdown();
}

// The account methods decode their arguments (lists included) and answer in the page's form.
TEST_F(WhatsAppFacade, AccountMethods) {
  // A group with two participants, the first the account's own number as super admin.
  wa::GroupMetadata g{.JID = {"120363000000000001", "g.us"}, .Name = "Vendas", .GroupCreated = 1700000000};
  g.Participants.push_back({.JID = {"5511900000000", "s.whatsapp.net"}, .IsSuperAdmin = true});
  g.Participants.push_back({.JID = {"5511988887777", "s.whatsapp.net"}});
  {
    std::lock_guard lk(net_.mu);
    // The fake network serves group metadata keyed by the group JID's string form, written under
    // its lock.
    net_.groups[g.JID.String()] = g;
  }
  auto info = Call("GetGroupInfo", {"120363000000000001@g.us"});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ((*info)["is_admin"], true);  // the account's own device JID matched without its device
  EXPECT_EQ((*info)["participant_count"], 2);
  EXPECT_EQ((*info)["participants"][1]["phone"], "5511988887777");
  // A participant with no stored name is listed as "+" and the digits.
  EXPECT_EQ((*info)["participants"][1]["name"], "+5511988887777");

  // The list argument decodes, entry "a@b@c" included, and the call reaches the fake client, which
  // refuses it.
  EXPECT_EQ(Text(Call("CreateGroup", {"Vendas", base::Json::array({"5511988887777", "a@b@c"})})),
            "error: create group: not supported by the fake client");
  // An unknown privacy setting name is refused with the name given.
  EXPECT_EQ(Text(Call("SetPrivacySetting", {"lastseen", "none"})), "error: unknown privacy setting: lastseen");
  // The user info comes from the stored identity, and the JID is shown without its device.
  EXPECT_EQ(Call("GetUserInfo")->dump(),
            R"({"jid":"5511900000000@s.whatsapp.net","name":"Loja","phone":"5511900000000","is_business":false})");
  EXPECT_EQ(Text(Call("SetDisplayName", {"Novo nome"})),
            "error: changing display name is not supported by the protocol library");
}

}  // namespace
}  // namespace vyn::facade
