/*
 * Stores each account's copy of messages in the history table and replays it to a newly linked
 * device as "history" events. StoreHistory writes one row per owner, chat and message.
 * QueueHistory reads an owner's rows from a given time, groups them by chat in order of first
 * appearance and names each chat through ChatName. It then sends them in size-bounded chunks, the
 * first tagged INITIAL_BOOTSTRAP. SeedDemo runs once per account and creates demo contacts,
 * messages, a photo and a group through the usual Send and media paths, so that data is stored and
 * delivered like real traffic.
 */
#include "simnet/server_impl.hpp"

namespace vyn::simnet::srv {

// Only incoming messages (fromMe false) start unread. Content is serialized with the replace
// handler, so invalid UTF-8 is substituted rather than throwing. A row the table rejects as a
// duplicate is dropped silently.
void ServerImpl::StoreHistory(const std::string& owner, const std::string& chat, const std::string& id,
                              const std::string& author, bool fromMe, const std::string& pushName, int64_t ts,
                              int status, const Json& content) {
  Must(db_->Exec(
      "INSERT OR IGNORE INTO history (owner, chat, id, author, from_me, push_name, ts, status, unread, content) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {owner, chat, id, author, fromMe, pushName, ts, status, !fromMe,
       content.dump(-1, ' ', false, Json::error_handler_t::replace)}));
}

void ServerImpl::QueueHistory(const std::string& phone, int device, int64_t since, bool full) {
  // Per-chat accumulator: its messages, its unread count and the name filled in after the query.
  struct Conv {
    std::string id, name;
    uint32_t unread = 0;
    Json messages = Json::array();
  };
  std::map<std::string, Conv> convs;
  std::vector<std::string> order;
  // The status chat is left out. Ordering by ts and then rowid keeps messages from the same second
  // in insertion order.
  Must(db_->Query("SELECT chat, id, author, from_me, push_name, ts, status, unread, content FROM history "
                  "WHERE owner = ? AND ts >= ? AND chat != ? ORDER BY ts, rowid",
                  {phone, since, std::string(kStatusChat)}, [&](const Row& r) {
                    std::string chat = r.Text(0);
                    // Only a chat's first row records it in order, so chats go out by their
                    // earliest message in range.
                    auto [it, fresh] = convs.try_emplace(chat);
                    if (fresh) {
                      it->second.id = chat;
                      order.push_back(chat);
                    }
                    // Content that fails to parse is sent as an empty message object instead of
                    // dropping the row.
                    auto content = base::ParseJson(r.TextView(8));
                    bool fromMe = r.Int(3) != 0;
                    Json key = {{"remoteJid", chat}, {"fromMe", fromMe}, {"id", r.Text(1)}};
                    // In group chats, incoming messages name their author as participant; own
                    // messages do not.
                    if (chat.find("@g.us") != std::string::npos && !fromMe) key["participant"] = r.Text(2);
                    it->second.messages.push_back(Json{{"key", key},
                                                       {"message", content ? *content : Json::object()},
                                                       {"ts", r.Int(5)},
                                                       {"push_name", r.Text(4)},
                                                       {"status", r.Int(6)}});
                    // A chat's unread count counts only incoming rows still flagged unread.
                    if (!fromMe && r.Int(7) != 0) it->second.unread++;
                  }));
  // Names are looked up once per chat after the query, not once per row.
  for (auto& [chat, conv] : convs) conv.name = ChatName(phone, chat);
  // Chunks stay well below the frame limit.
  Json chunk = Json::array();
  size_t size = 0;
  bool first = true;
  // Sends the pending chunk if it is not empty. The first send is tagged INITIAL_BOOTSTRAP and
  // later ones FULL or RECENT according to full. It then resets the chunk and its running size.
  auto flush = [&] {
    if (chunk.empty()) return;
    Deliver(phone, device, "history",
            Json{{"sync_type", first ? "INITIAL_BOOTSTRAP" : full ? "FULL" : "RECENT"}, {"conversations", chunk}});
    first = false;
    chunk = Json::array();
    size = 0;
  };
  for (const auto& chat : order) {
    auto& c = convs[chat];
    Json conv = {{"id", c.id}, {"name", c.name}, {"unread", c.unread}, {"messages", Json::array()}};
    for (auto& m : c.messages) {
      // The size is measured on each serialized message; the conversation wrappers are not
      // counted.
      size_t msize = m.dump(-1, ' ', false, Json::error_handler_t::replace).size();
      // A conversation is split when adding the next message would pass kHistoryChunkBytes.
      // Example: at 200 KiB, a 70 KiB message gives 270 > 256, so the chunk is sent and the count
      // restarts at 70. A conversation with no messages yet is never split, so one oversized
      // message still goes out whole.
      if (size + msize > kHistoryChunkBytes && !conv["messages"].empty()) {
        chunk.push_back(conv);
        flush();
        conv["messages"] = Json::array();
      }
      conv["messages"].push_back(std::move(m));
      size += msize;
    }
    // Whole conversations pile up across chats; only overflow inside a chat sends a chunk early.
    chunk.push_back(std::move(conv));
  }
  flush();
  // With no history at all, an empty INITIAL_BOOTSTRAP is still delivered, so a new device always
  // gets one.
  if (first) Deliver(phone, device, "history", Json{{"sync_type", "INITIAL_BOOTSTRAP"}, {"conversations", Json::array()}});
}

// Group chats take their subject. User chats take the owner's contact full_name, or else the
// account's push name, with hidden-identity JIDs first mapped to a phone. An unparsable or unknown
// chat gives an empty name.
std::string ServerImpl::ChatName(const std::string& owner, const std::string& chat) {
  auto j = ParseJIDText(chat);
  if (!j) return {};
  std::string name;
  if (j->Server == kGroupServer) {
    (void)db_->QueryRow("SELECT subject FROM groups WHERE jid = ?", {chat}, [&](const Row& r) { name = r.Text(0); });
  } else if (auto a = GetAccount(j->Server == kHiddenUserServer ? PhoneForLID(j->User).value_or("") : j->User)) {
    (void)db_->QueryRow("SELECT full_name FROM contacts WHERE owner = ? AND contact = ?", {owner, a->phone},
                        [&](const Row& r) { name = r.Text(0); });
    if (name.empty()) name = a->pushName;
  }
  return name;
}

// The seeded flag is set before any demo traffic, so a second call, or a retry after a failure
// midway, never seeds again.
void ServerImpl::SeedDemo(const Account& acc) {
  bool seeded = false;
  (void)db_->QueryRow("SELECT seeded FROM accounts WHERE phone = ?", {acc.phone},
                      [&](const Row& r) { seeded = r.Int(0) != 0; });
  if (seeded) return;
  Must(db_->Exec("UPDATE accounts SET seeded = 1 WHERE phone = ?", {acc.phone}));
  struct Demo {
    const char* phone;
    const char* name;
    bool hidden;
  } demo[] = {{"5511987650001", "Mariana Souza", false},
              {"5521987650002", "Carlos Lima", false},
              {"5531987650003", "Loja Central", false},
              {"5541987650004", "Paula (LID)", true}};
  // Contacts are added both ways, so each side can name the other.
  for (const auto& d : demo) {
    EnsureAccount(d.phone, d.name, d.hidden);
    AddContact(acc.phone, d.phone, d.name);
    AddContact(d.phone, acc.phone);
  }
  // Demo texts go out as device 0, the phone, through the same Send used for real messages.
  auto text = [&](const char* from, const char* to, const char* body) {
    MessageContent m;
    m.Conversation = body;
    Send(from, 0, Json{{"to", PhoneJID(to)}, {"message", ContentToJson(m)}});
  };
  text(demo[0].phone, acc.phone.c_str(), "Oi! Tudo bem? Vi o catálogo de vocês.");
  text(acc.phone.c_str(), demo[0].phone, "Tudo ótimo! Posso te mandar a tabela de preços?");
  text(demo[0].phone, acc.phone.c_str(), "Pode sim, obrigada!");
  text(demo[1].phone, acc.phone.c_str(), "Bom dia, o pedido 1234 já saiu?");
  text(demo[3].phone, acc.phone.c_str(), "Olá, quero saber do horário de atendimento.");
  // A photo, encrypted and uploaded like any other.
  std::string jpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00";
  jpeg += std::string(64, '\x11');
  jpeg += "\xFF\xD9";
  // The demo photo takes the usual media path: it is encrypted, uploaded and delivered.
  SendMediaFrom(demo[2].phone, acc.phone, jpeg, "image/jpeg", "Nossa vitrine nova", "");
  // The group is built with direct inserts, so no group_info event is sent. Only the message that
  // follows produces traffic.
  std::string g = "120363" + RandomDigits(12) + "@g.us";
  Must(db_->Exec("INSERT INTO groups (jid, subject, topic, created, creator) VALUES (?, ?, ?, ?, ?)",
                 {g, "Equipe de Vendas", "Combinados da semana", NowSec(), acc.phone}));
  Must(db_->Exec("INSERT INTO group_members (grp, phone, admin, super_admin, pos) VALUES (?, ?, 1, 1, 0)", {g, acc.phone}));
  Must(db_->Exec("INSERT INTO group_members (grp, phone, pos) VALUES (?, ?, 1)", {g, demo[0].phone}));
  Must(db_->Exec("INSERT INTO group_members (grp, phone, pos) VALUES (?, ?, 2)", {g, demo[1].phone}));
  MessageContent gm;
  gm.Conversation = "Reunião amanhã às 9h.";
  // The group message comes from a member who is not the account being seeded, so it arrives as
  // incoming.
  Send(demo[1].phone, 0, Json{{"to", g}, {"message", ContentToJson(gm)}});
}

}  // namespace vyn::simnet::srv
