/*
 * Carries events to devices and implements sending and receipts. Deliver stores each event in the
 * pending table under a sequence number, then pushes it at once to an online device unless that
 * device is still working through a backlog. FlushPending sends stored events in batches. OnAck
 * deletes acknowledged rows and turns an acknowledged message into a delivery receipt through
 * SendReceipt. The ConnState fields flushedTo, backlog and inflight are shared by these three to
 * keep each device's stream in seq order. Send handles group, status and direct messages, and the
 * phone-side entry points build content and route it through Send with device 0.
 */
#include "simnet/server_impl.hpp"

#include "base/strings.hpp"

namespace vyn::simnet::srv {

// The row is written first so the event has its seq before it is pushed. The receipt route is
// stored with it for OnAck. Dumping with error_handler_t::replace keeps invalid UTF-8 from
// throwing.
void ServerImpl::Deliver(const std::string& phone, int device, const std::string& name, Json data,
                         const ReceiptRoute& route) {
  int64_t seq = Must(db_->Insert(
      "INSERT INTO pending (phone, device, name, data, receipt_to, receipt_chat, receipt_id, receipt_group) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {phone, device, name, data.dump(-1, ' ', false, Json::error_handler_t::replace), route.to, route.chat,
       route.id, route.group}));
  if (auto it = online_.find({phone, device}); it != online_.end()) {
    auto c = conns_.find(it->second);
    // While a backlog is being drained, the live push is skipped and flushedTo is left alone.
    // FlushPending then reaches this row in seq order, so the device never sees a newer event
    // ahead of older queued ones.
    if (c == conns_.end() || c->second.backlog) return;
    data["seq"] = seq;
    c->second.conn->Send(EncodeFrame(EventFrame(name, data)));
    // Moving flushedTo to this seq stops the next FlushPending from sending the event again.
    c->second.flushedTo = seq;
    c->second.inflight++;
  }
}

// Callers pass -1 to reach every device, or the sending device to leave out its own echo. Each
// device gets its own row carrying the route, so each device's ack produces a delivery receipt.
void ServerImpl::DeliverAll(const std::string& phone, int exceptDevice, const std::string& name, const Json& data,
                            const ReceiptRoute& route) {
  for (int d : Devices(phone))
    if (d != exceptDevice) Deliver(phone, d, name, data, route);
}

// Sent without a seq and never stored: only devices of the phone online at this moment get it, and
// no ack is expected.
void ServerImpl::Ephemeral(const std::string& phone, const std::string& name, const Json& data) {
  for (auto& [key, id] : online_) {
    if (key.first != phone) continue;
    if (auto c = conns_.find(id); c != conns_.end()) c->second.conn->Send(EncodeFrame(EventFrame(name, data)));
  }
}

// Reads at most flushBatch rows past flushedTo. flushedTo moves past every row read, including
// rows whose data is not a JSON object. Those rows are not sent, but they stay in the table.
// Frames are collected first and sent after the query finishes.
void ServerImpl::FlushPending(ConnState& s) {
  std::vector<std::string> frames;
  int64_t rows = 0;
  Must(db_->Query("SELECT seq, name, data FROM pending WHERE phone = ? AND device = ? AND seq > ? ORDER BY seq "
                  "LIMIT ?",
                  {s.phone, s.device, s.flushedTo, static_cast<int64_t>(opts_.flushBatch)}, [&](const Row& r) {
                    rows++;
                    s.flushedTo = r.Int(0);
                    auto data = base::ParseJson(r.TextView(2));
                    if (!data || !data->is_object()) return;
                    (*data)["seq"] = r.Int(0);
                    frames.push_back(EncodeFrame(EventFrame(r.Text(1), std::move(*data))));
                  }));
  // A full batch may mean more rows are waiting. With flushBatch 500, reading 500 rows sets
  // backlog, and reading 499 clears it.
  s.backlog = rows == static_cast<int64_t>(opts_.flushBatch);
  s.inflight += static_cast<int64_t>(frames.size());
  for (auto& f : frames) s.conn->Send(std::move(f));
}

// Runs under mu_. Entries that are not integers are skipped. A seq that is unknown, already
// deleted or owned by another device finds no row, so QueryRow fails and the entry is ignored.
void ServerImpl::OnAck(const std::shared_ptr<WsConn>& c, const Json& a) {
  std::lock_guard lk(mu_);
  auto& s = Device(c);
  auto it = a.find("seqs");
  if (it == a.end() || !it->is_array()) throw Refused{"ack needs seqs"};
  for (const auto& v : *it) {
    if (!v.is_number_integer()) continue;
    int64_t seq = v.get<int64_t>();
    std::optional<ReceiptRoute> route;
    auto st = db_->QueryRow(
        "SELECT receipt_to, receipt_chat, receipt_id, receipt_group FROM pending WHERE seq = ? AND phone = ? AND "
        "device = ?",
        {seq, s.phone, s.device}, [&](const Row& r) {
          route = ReceiptRoute{r.Text(0), r.Text(1), r.Text(2), r.Int(3) != 0};
        });
    if (!st) continue;
    Must(db_->Exec("DELETE FROM pending WHERE seq = ?", {seq}));
    // Clamped at zero so acks for rows pushed before a reconnect cannot drive the count negative.
    s.inflight = std::max<int64_t>(0, s.inflight - 1);
    // Only rows stored with a route, meaning incoming messages, produce a receipt, and its empty
    // type marks it as a delivery.
    if (route && !route->to.empty()) SendReceipt(*route, s.phone, "", {route->id});
  }
  // The next batch goes out only once every frame in flight is acked. For example, 500 sent means
  // 500 acks, after which reading resumes after flushedTo.
  if (s.backlog && s.inflight == 0) FlushPending(s);
}

// actor is the account that received or read the messages, and route.to is the author who is told.
// In a direct chat, chat is the actor's JID, because that is the chat as the author sees it.
void ServerImpl::SendReceipt(const ReceiptRoute& route, const std::string& actor, const std::string& type,
                             const std::vector<std::string>& ids) {
  auto actorAcc = GetAccount(actor);
  if (!actorAcc) return;
  std::string actorJid = PublicJID(*actorAcc);
  Json data = {{"chat", route.group ? route.chat : actorJid},
               {"sender", actorJid},
               {"is_group", route.group},
               {"ids", ids},
               {"type", type},
               {"ts", NowSec()}};
  // An empty type means delivered, and "played" and "read" map to their statuses. The update
  // matches only rows whose stored status is lower, so a late delivery receipt cannot replace a
  // status already raised past it.
  int status = type.empty() ? kStatusDelivered : type == "played" ? kStatusPlayed : kStatusRead;
  std::string chat = route.group ? route.chat : actorJid;
  for (const auto& id : ids)
    Must(db_->Exec("UPDATE history SET status = ? WHERE owner = ? AND chat = ? AND id = ? AND from_me = 1 AND "
                   "status < ?",
                   {status, route.to, chat, id, status}));
  DeliverAll(route.to, -1, "receipt", data);
}

// The message is parsed and re-encoded, so recipients get it in its normalised form. Client ids
// may be up to 128 bytes; otherwise a new id is generated.
Json ServerImpl::Send(const std::string& sender, int device, const Json& a) {
  std::string to = Str(a, "to");
  auto msgIt = a.find("message");
  if (msgIt == a.end() || !msgIt->is_object()) throw Refused{"missing message"};
  auto content = ContentFromJson(*msgIt);
  if (!content) throw Refused{content.error().Message()};
  Json message = ContentToJson(*content);
  std::string id = Str(a, "id", false);
  if (id.empty()) id = NewMessageID();
  if (id.size() > 128) throw Refused{"message id too long"};

  // The same id from the same account is the same message: answer as before, deliver nothing.
  std::optional<int64_t> earlier;
  Must(db_->Query("SELECT ts FROM sent_ids WHERE sender = ? AND id = ?", {sender, id},
                  [&](const Row& r) { earlier = r.Int(0); }));
  if (earlier) return Json{{"id", id}, {"ts", *earlier}};

  auto target = ParseJIDText(to);
  int64_t ts = NowSec();
  Account from = EnsureAccount(sender);
  std::string fromJid = PublicJID(from);
  std::string senderDeviceJid = device > 0 ? fmt::format("{}:{}@s.whatsapp.net", sender, device) : PhoneJID(sender);
  Json info = {{"sender", from.hidden ? fromJid : senderDeviceJid},
               {"sender_alt", from.hidden ? PhoneJID(sender) : ""},
               {"push_name", from.pushName},
               {"id", id},
               {"ts", ts}};

  // Membership is checked before the id is written to sent_ids, so a refused send leaves the id
  // free. Members who blocked the sender get nothing. Members with no devices produce an immediate
  // delivered receipt; the rest get a queued message whose route points back to the sender.
  if (target && target->Server == kGroupServer) {
    std::string gjid = target->ToNonAD().String();
    auto members = GroupMembers(gjid);
    if (!members.count(sender)) throw Refused{"not a member of the group"};
    Must(db_->Exec("INSERT INTO sent_ids (sender, id, ts) VALUES (?, ?, ?)", {sender, id, ts}));
    info["chat"] = gjid;
    info["is_group"] = true;
    for (const auto& [m, admin] : members) {
      if (m == sender || Blocked(m, sender)) continue;
      Json in = info;
      in["from_me"] = false;
      StoreHistory(m, gjid, id, PhoneJID(sender), false, from.pushName, ts, 0, message);
      ReceiptRoute route{sender, gjid, id, true};
      if (Devices(m).empty()) SendReceipt(route, m, "", {id});
      else DeliverAll(m, -1, "message", Json{{"info", in}, {"message", message}}, route);
    }
    StoreHistory(sender, gjid, id, PhoneJID(sender), true, from.pushName, ts, kStatusSent, message);
    Json own = info;
    own["from_me"] = true;
    // The sender's other devices get the message with from_me set. The sending device is left out
    // because it already has it.
    DeliverAll(sender, device, "message", Json{{"info", own}, {"message", message}});
    return Json{{"id", id}, {"ts", ts}};
  }

  // A status reaches every account that has the poster as a contact, except those who blocked the
  // poster. No receipt route is attached, so viewer acks produce no receipts, and the poster's own
  // devices get no echo.
  if (target && target->ToNonAD().String() == kStatusChat) {
    Must(db_->Exec("INSERT INTO sent_ids (sender, id, ts) VALUES (?, ?, ?)", {sender, id, ts}));
    info["chat"] = std::string(kStatusChat);
    info["is_group"] = false;
    info["from_me"] = false;
    // Kept in every phone's own list (not in the history sync): the poster's and each viewer's.
    StoreHistory(sender, std::string(kStatusChat), id, PhoneJID(sender), true, from.pushName, ts, kStatusSent,
                 message);
    std::vector<std::string> viewers;
    Must(db_->Query("SELECT owner FROM contacts WHERE contact = ? AND owner != ?", {sender, sender},
                    [&](const Row& r) { viewers.push_back(r.Text(0)); }));
    for (const auto& v : viewers) {
      if (Blocked(v, sender)) continue;
      StoreHistory(v, std::string(kStatusChat), id, PhoneJID(sender), false, from.pushName, ts, 0, message);
      DeliverAll(v, -1, "message", Json{{"info", info}, {"message", message}});
    }
    return Json{{"id", id}, {"ts", ts}};
  }

  // Sending to any valid number creates its account. Contacts are added in both directions before
  // the block check, so a blocked send still links the two phones.
  std::string rcpt = ResolvePhone(to);
  Account toAcc = EnsureAccount(rcpt);
  Must(db_->Exec("INSERT INTO sent_ids (sender, id, ts) VALUES (?, ?, ?)", {sender, id, ts}));
  AddContact(sender, rcpt);
  AddContact(rcpt, sender);
  StoreHistory(sender, PublicJID(toAcc), id, PhoneJID(sender), true, from.pushName, ts, kStatusSent, message);
  // When the recipient has blocked the sender, the sender still gets an id, a history row and an
  // echo, but never a delivered receipt.
  if (!Blocked(rcpt, sender)) {
    StoreHistory(rcpt, fromJid, id, PhoneJID(sender), false, from.pushName, ts, 0, message);
    Json in = info;
    in["chat"] = fromJid;
    in["is_group"] = false;
    in["from_me"] = false;
    ReceiptRoute route{sender, PhoneJID(rcpt), id, false};
    // A phone without linked devices receives at once.
    if (Devices(rcpt).empty()) SendReceipt(route, rcpt, "", {id});
    else DeliverAll(rcpt, -1, "message", Json{{"info", in}, {"message", message}}, route);
  }
  Json own = info;
  own["chat"] = PublicJID(toAcc);
  own["is_group"] = false;
  own["from_me"] = true;
  DeliverAll(sender, device, "message", Json{{"info", own}, {"message", message}});
  return Json{{"id", id}, {"ts", ts}};
}

// A missing type means "read". An empty id list returns before the chat is even parsed.
Json ServerImpl::MarkRead(ConnState& s, const Json& a) {
  auto ids = StrList(a, "ids");
  std::string type = Str(a, "type", false);
  if (type.empty()) type = "read";
  if (type != "read" && type != "played") throw Refused{fmt::format("invalid receipt type {}", base::Quote(type))};
  if (ids.empty()) return Json::object();
  auto chat = ParseJIDText(Str(a, "chat"));
  if (!chat) throw Refused{"invalid chat"};
  std::string senderText = Str(a, "sender", false);
  bool group = chat->Server == kGroupServer;
  std::string chatKey, author;
  // In a group the author comes from the sender JID with its device part dropped. In a direct chat
  // the author is the peer, and chatKey is the peer's public JID, the same key Send used for the
  // recipient's history.
  if (group) {
    if (senderText.empty()) throw Refused{"group receipts need the sender"};
    chatKey = chat->ToNonAD().String();
    auto sj = ParseJIDText(senderText);
    author = ResolvePhone(sj ? sj->ToNonAD().String() : senderText);
  } else {
    author = ResolvePhone(chat->ToNonAD().String());
    auto acc = GetAccount(author);
    if (!acc) throw Refused{"unknown chat"};
    chatKey = PublicJID(*acc);
  }
  for (const auto& id : ids)
    Must(db_->Exec("UPDATE history SET unread = 0 WHERE owner = ? AND chat = ? AND id = ?", {s.phone, chatKey, id}));
  // The author learns of a read only when the reader shares read receipts; played receipts
  // are always sent, as on the phones.
  if (type == "played" || PrivacyValue(s.phone, "readreceipts") != "none")
    SendReceipt(ReceiptRoute{author, chatKey, "", group}, s.phone, type, ids);
  auto acc = GetAccount(s.phone);
  // The reader's other devices learn of the read through a type such as "read-self", so they can
  // clear their unread marks too.
  Json self = {{"chat", chatKey}, {"sender", PublicJID(*acc)}, {"is_group", group}, {"ids", ids},
               {"type", type + "-self"}, {"ts", NowSec()}};
  DeliverAll(s.phone, s.device, "receipt", self);
  return Json::object();
}

// Called from the phone page. Numbers are reduced to digits. A "file" field switches to a media
// send that uses "caption" as its text. The sender's account is created if needed, but the
// recipient must already exist.
Json ServerImpl::PhoneSend(const Json& a) {
  std::string from = Digits(Str(a, "from"));
  std::string to = Digits(Str(a, "to"));
  const bool media = a.contains("file");
  std::string text = Str(a, media ? "caption" : "text", false);
  if (!media && text.empty()) throw Refused{"empty text"};
  EnsureAccount(from);
  if (!GetAccount(to)) throw Refused{fmt::format("no account {}", to)};
  if (media) {
    auto bytes = base::Base64Decode(Str(a, "file"));
    if (!bytes || bytes->empty()) throw Refused{"file must be non-empty base64"};
    return SendMediaFrom(from, to, *bytes, Str(a, "mime", false), text, Str(a, "file_name", false));
  }
  MessageContent m;
  m.Conversation = text;
  return Send(from, 0, Json{{"to", PhoneJID(to)}, {"message", ContentToJson(m)}});
}

// Whitespace-only text is refused, and the poster must already have an account. The status goes
// out as extended text with the fixed phone background.
Json ServerImpl::PhoneStatus(const Json& a) {
  std::string from = Digits(Str(a, "from"));
  std::string text = Str(a, "text", false);
  if (base::TrimSpace(text).empty()) throw Refused{"empty text"};
  if (from.empty() || !GetAccount(from)) throw Refused{fmt::format("no account {}", from)};
  MessageContent m;
  m.ExtendedText.emplace();
  m.ExtendedText->Text = text;
  m.ExtendedText->BackgroundArgb = kPhoneStatusArgb;
  return Send(from, 0, Json{{"to", std::string(kStatusChat)}, {"message", ContentToJson(m)}});
}

// Picks the kind from the MIME prefix, defaulting to document, encrypts with a random 32-byte key
// and stores the blob under a random path. 18 random bytes in base64url give 24 characters, so
// "video/mp4" ends up at "/mms/video/" plus 24 characters. FileLength is the size before
// encryption.
Json ServerImpl::SendMediaFrom(const std::string& from, const std::string& to, const std::string& bytes,
                               std::string mime, const std::string& caption, const std::string& fileName) {
  if (mime.empty()) mime = "application/octet-stream";
  // The kind follows the type, as a phone's attachment picker does.
  std::optional<MediaMessage> MessageContent::*slot = &MessageContent::Document;
  std::string_view label = kMediaDocument;
  if (mime.starts_with("image/")) slot = &MessageContent::Image, label = kMediaImage;
  else if (mime.starts_with("video/")) slot = &MessageContent::Video, label = kMediaVideo;
  else if (mime.starts_with("audio/")) slot = &MessageContent::Audio, label = kMediaAudio;
  std::string key = base::RandomBytes(32);
  auto enc = EncryptMedia(bytes, key, label);
  if (!enc) throw Refused{enc.error().Message()};
  // Served like the network's own media, from this server's blob store.
  std::string kindPath = slot == &MessageContent::Image ? "image" : slot == &MessageContent::Video ? "video"
                        : slot == &MessageContent::Audio ? "audio" : "document";
  std::string path = "/mms/" + kindPath + "/" + base::Base64URLEncode(base::RandomBytes(18));
  Must(db_->Exec("INSERT INTO blobs (path, data) VALUES (?, ?)", {path, base::sqlite::Blob{enc->Blob}}));
  MediaMessage mm;
  mm.Mimetype = mime;
  // Audio carries no caption, and only documents carry a file name.
  if (slot != &MessageContent::Audio) mm.Caption = caption;
  mm.URL = fmt::format("http://127.0.0.1:{}{}", Port(), path);
  mm.DirectPath = path;
  mm.MediaKey = key;
  mm.FileSHA256 = enc->FileSHA256;
  mm.FileEncSHA256 = enc->FileEncSHA256;
  mm.FileLength = bytes.size();
  if (slot == &MessageContent::Document) mm.FileName = fileName;
  MessageContent m;
  m.*slot = std::move(mm);
  return Send(from, 0, Json{{"to", PhoneJID(to)}, {"message", ContentToJson(m)}});
}

// what selects "edit" or "revoke", and anything else is a reaction. Each one refers to message id
// in the chat with to and is sent as a new message from from.
Json ServerImpl::PhoneChange(const Json& a, std::string_view what) {
  std::string from = Digits(Str(a, "from"));
  std::string to = Digits(Str(a, "to"));
  std::string id = Str(a, "id");
  if (from.empty() || to.empty() || id.empty()) throw Refused{"from, to and id are needed"};
  if (!GetAccount(from)) throw Refused{fmt::format("no account {}", from)};
  if (!GetAccount(to)) throw Refused{fmt::format("no account {}", to)};
  std::string chat = PhoneJID(to);
  MessageContent m;
  if (what == "edit") {
    std::string text = Str(a, "text");
    if (text.empty()) throw Refused{"empty text"};
    m = BuildEdit(chat, id, MessageContent{.Conversation = text});
  } else if (what == "revoke") {
    m = BuildRevoke(chat, "", id);
  } else {
    // An empty emoji takes the reaction back.
    m.Reaction = ReactionMessage{.Key = MessageKey{.RemoteJID = chat, .ID = id},
                                 .Text = Str(a, "emoji", false),
                                 .SenderTimestampMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count()};
  }
  return Send(from, 0, Json{{"to", chat}, {"message", ContentToJson(m)}});
}

}  // namespace vyn::simnet::srv
