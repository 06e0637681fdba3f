/*
 * Translates MessageContent to and from JSON objects whose field names follow WhatsApp's message
 * schema, and builds revoke and edit protocol messages. ToJson writes only the fields that are
 * set, non-empty or non-zero. FromJson reads each known sub-object through a Reader, which records
 * only its first bad field. Each part's error is merged into one shared string, where the first
 * error wins, and any error discards the whole message. Nested content (edited messages, view-once
 * wrappers) recurses through NestedFromJson with a depth counter capped at kMaxDepth.
 */
#include "wa/message.hpp"

#include <chrono>

#include "base/crypto.hpp"

namespace vyn::wa {

bool ProtocolMessage::operator==(const ProtocolMessage& o) const {
  return Type == o.Type && Key == o.Key && EditedMessage == o.EditedMessage && TimestampMS == o.TimestampMS;
}

// Two view-once wrappers are equal exactly when their wrapped messages compare equal.
bool ViewOnceMessage::operator==(const ViewOnceMessage& o) const { return Message == o.Message; }

// An empty sender marks the revoked message as the caller's own (FromMe true, no participant). A
// non-empty sender is recorded as the participant with FromMe false.
MessageContent BuildRevoke(const std::string& chat, const std::string& sender, const std::string& id) {
  ProtocolMessage p;
  p.Type = ProtocolType::Revoke;
  p.Key.RemoteJID = chat;
  p.Key.ID = id;
  p.Key.FromMe = sender.empty();
  if (!sender.empty()) p.Key.Participant = sender;
  MessageContent m;
  m.Protocol = std::move(p);
  return m;
}

// The edit key is always FromMe. TimestampMS is the local wall clock in Unix milliseconds when the
// edit is built.
MessageContent BuildEdit(const std::string& chat, const std::string& id, MessageContent edited) {
  ProtocolMessage p;
  p.Type = ProtocolType::MessageEdit;
  p.Key.RemoteJID = chat;
  p.Key.ID = id;
  p.Key.FromMe = true;
  p.EditedMessage = Box<MessageContent>(std::move(edited));
  p.TimestampMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  MessageContent m;
  m.Protocol = std::move(p);
  return m;
}

namespace {

using base::Json;

// Nesting (edits, view-once wrappers) is shallow in practice; anything deeper is refused so a
// peer cannot make the decoder recurse without bound.
constexpr int kMaxDepth = 4;

// Binary fields are base64 text in JSON. An empty value is left out rather than written as "".
void PutBytes(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = base::Base64Encode(v);
}

// Holds a reference to the object being read, which must outlive the Reader. Each getter leaves
// its output untouched when the key is absent, null or of the wrong type. A wrong type only
// records the key in err.
struct Reader {
  const Json& j;
  std::string err;

  // A JSON null is treated the same as a missing key.
  const Json* Find(const char* key) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Str(const char* key, std::string& out) {
    if (auto* v = Find(key)) {
      if (!v->is_string()) return Fail(key);
      out = v->get<std::string>();
    }
  }
  // An empty string counts as absent, matching PutBytes, which never writes one. Text that is not
  // valid base64 fails the field.
  void Bytes(const char* key, std::string& out) {
    std::string text;
    Str(key, text);
    if (text.empty()) return;
    auto b = base::Base64Decode(text);
    if (!b) return Fail(key);
    out = std::move(*b);
  }
  void Bool(const char* key, bool& out) {
    if (auto* v = Find(key)) {
      if (!v->is_boolean()) return Fail(key);
      out = v->get<bool>();
    }
  }
  // Range-checks the value against T before storing it. For uint8_t, 300 and -1 both fail; for
  // int32_t, 2147483648 fails. Non-integer numbers such as 1.5 fail too.
  template <typename T>
  void Int(const char* key, T& out) {
    if (auto* v = Find(key)) {
      if (!v->is_number_integer()) return Fail(key);
      if constexpr (std::is_unsigned_v<T>) {
        // Non-negative JSON integers can be stored unsigned, so both storage forms are checked
        // against T's range.
        if (v->is_number_unsigned()) {
          auto u = v->get<uint64_t>();
          if (u > std::numeric_limits<T>::max()) return Fail(key);
          out = static_cast<T>(u);
        } else {
          auto s = v->get<int64_t>();
          if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<T>::max()) return Fail(key);
          out = static_cast<T>(s);
        }
      } else {
        // An unsigned value above T's maximum is refused before get<int64_t>, which would wrap
        // values above INT64_MAX to negatives.
        if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return Fail(key);
        auto s = v->get<int64_t>();
        if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return Fail(key);
        out = static_cast<T>(s);
      }
    }
  }
  void Double(const char* key, double& out) {
    if (auto* v = Find(key)) {
      // Integers are accepted as well and converted to double.
      if (!v->is_number()) return Fail(key);
      out = v->get<double>();
    }
  }
  // Appends to out. A non-string element stops the loop with the earlier elements already
  // appended.
  void Strings(const char* key, std::vector<std::string>& out) {
    if (auto* v = Find(key)) {
      if (!v->is_array()) return Fail(key);
      for (const auto& e : *v) {
        if (!e.is_string()) return Fail(key);
        out.push_back(e.get<std::string>());
      }
    }
  }
  // The object under key, or null when absent; a non-object is an error.
  const Json* Obj(const char* key) {
    auto* v = Find(key);
    if (v && !v->is_object()) {
      Fail(key);
      return nullptr;
    }
    return v;
  }
  void Fail(const char* key) {
    // Later failures are ignored, so err names the first bad field.
    if (err.empty()) err = std::string("invalid field ") + key;
  }
};

Json KeyToJson(const MessageKey& k) {
  Json j = Json::object();
  base::PutIfNotEmpty(j, "remoteJid", k.RemoteJID);
  base::PutIfTrue(j, "fromMe", k.FromMe);
  base::PutIfNotEmpty(j, "id", k.ID);
  base::PutIfNotEmpty(j, "participant", k.Participant);
  return j;
}

// Merges the key's error into the caller's err only if none has been recorded yet.
void KeyFromJson(const Json& j, MessageKey& k, std::string& err) {
  Reader r{j, {}};
  r.Str("remoteJid", k.RemoteJID);
  r.Bool("fromMe", k.FromMe);
  r.Str("id", k.ID);
  r.Str("participant", k.Participant);
  if (err.empty()) err = r.err;
}

Json MediaToJson(const MediaMessage& m) {
  Json j = Json::object();
  base::PutIfNotEmpty(j, "mimetype", m.Mimetype);
  base::PutIfNotEmpty(j, "caption", m.Caption);
  base::PutIfNotEmpty(j, "url", m.URL);
  base::PutIfNotEmpty(j, "directPath", m.DirectPath);
  PutBytes(j, "mediaKey", m.MediaKey);
  PutBytes(j, "fileSha256", m.FileSHA256);
  PutBytes(j, "fileEncSha256", m.FileEncSHA256);
  // A zero length is left out.
  if (m.FileLength) j["fileLength"] = m.FileLength;
  base::PutIfTrue(j, "ptt", m.PTT);
  base::PutIfNotEmpty(j, "title", m.Title);
  base::PutIfNotEmpty(j, "fileName", m.FileName);
  return j;
}

void MediaFromJson(const Json& j, MediaMessage& m, std::string& err) {
  Reader r{j, {}};
  r.Str("mimetype", m.Mimetype);
  r.Str("caption", m.Caption);
  r.Str("url", m.URL);
  r.Str("directPath", m.DirectPath);
  r.Bytes("mediaKey", m.MediaKey);
  r.Bytes("fileSha256", m.FileSHA256);
  r.Bytes("fileEncSha256", m.FileEncSHA256);
  r.Int("fileLength", m.FileLength);
  r.Bool("ptt", m.PTT);
  r.Str("title", m.Title);
  r.Str("fileName", m.FileName);
  if (err.empty()) err = r.err;
}

Json HydratedToJson(const HydratedTemplate& h) {
  Json j = Json::object();
  base::PutIfNotEmpty(j, "hydratedContentText", h.ContentText);
  base::PutIfNotEmpty(j, "hydratedTitleText", h.TitleText);
  return j;
}

void HydratedFromJson(const Json& j, HydratedTemplate& h, std::string& err) {
  Reader r{j, {}};
  r.Str("hydratedContentText", h.ContentText);
  r.Str("hydratedTitleText", h.TitleText);
  if (err.empty()) err = r.err;
}

Json ToJson(const MessageContent& m) {
  Json j = Json::object();
  base::PutIfNotEmpty(j, "conversation", m.Conversation);
  if (m.ExtendedText) {
    const auto& e = *m.ExtendedText;
    Json x = Json::object();
    base::PutIfNotEmpty(x, "text", e.Text);
    base::PutIfNotEmpty(x, "matchedText", e.MatchedText);
    if (e.BackgroundArgb) x["backgroundArgb"] = e.BackgroundArgb;
    if (e.Context) {
      Json c = Json::object();
      base::PutIfNotEmpty(c, "stanzaId", e.Context->StanzaID);
      base::PutIfNotEmpty(c, "participant", e.Context->Participant);
      x["contextInfo"] = std::move(c);
    }
    j["extendedTextMessage"] = std::move(x);
  }
  if (m.Image) j["imageMessage"] = MediaToJson(*m.Image);
  if (m.Video) j["videoMessage"] = MediaToJson(*m.Video);
  if (m.Audio) j["audioMessage"] = MediaToJson(*m.Audio);
  if (m.Document) j["documentMessage"] = MediaToJson(*m.Document);
  if (m.Sticker) j["stickerMessage"] = MediaToJson(*m.Sticker);
  if (m.Location) {
    // Coordinates are always written, even when zero.
    Json x = {{"degreesLatitude", m.Location->DegreesLatitude}, {"degreesLongitude", m.Location->DegreesLongitude}};
    base::PutIfNotEmpty(x, "name", m.Location->Name);
    base::PutIfNotEmpty(x, "address", m.Location->Address);
    j["locationMessage"] = std::move(x);
  }
  if (m.LiveLocation) {
    Json x = {{"degreesLatitude", m.LiveLocation->DegreesLatitude},
              {"degreesLongitude", m.LiveLocation->DegreesLongitude}};
    base::PutIfNotEmpty(x, "caption", m.LiveLocation->Caption);
    j["liveLocationMessage"] = std::move(x);
  }
  if (m.Contact) {
    Json x = Json::object();
    base::PutIfNotEmpty(x, "displayName", m.Contact->DisplayName);
    base::PutIfNotEmpty(x, "vcard", m.Contact->Vcard);
    j["contactMessage"] = std::move(x);
  }
  if (m.PollCreation) {
    Json x = Json::object();
    base::PutIfNotEmpty(x, "name", m.PollCreation->Name);
    Json opts = Json::array();
    for (const auto& o : m.PollCreation->Options) opts.push_back(Json{{"optionName", o}});
    x["options"] = std::move(opts);
    // The count is written even when zero, unlike most fields.
    x["selectableOptionsCount"] = m.PollCreation->SelectableOptionsCount;
    j["pollCreationMessage"] = std::move(x);
  }
  if (m.Protocol) {
    // The protocol type is written as its integer value, the same form FromJson reads back.
    Json x = {{"type", static_cast<int32_t>(m.Protocol->Type)}, {"key", KeyToJson(m.Protocol->Key)}};
    // Encoding recurses with no depth limit; only decoding counts depth.
    if (m.Protocol->EditedMessage) x["editedMessage"] = ToJson(*m.Protocol->EditedMessage);
    if (m.Protocol->TimestampMS) x["timestampMs"] = m.Protocol->TimestampMS;
    j["protocolMessage"] = std::move(x);
  }
  if (m.Reaction) {
    // The reaction text is always written, even when empty.
    Json x = {{"key", KeyToJson(m.Reaction->Key)}, {"text", m.Reaction->Text}};
    if (m.Reaction->SenderTimestampMS) x["senderTimestampMs"] = m.Reaction->SenderTimestampMS;
    j["reactionMessage"] = std::move(x);
  }
  if (m.Template) {
    Json x = Json::object();
    if (m.Template->Hydrated) x["hydratedTemplate"] = HydratedToJson(*m.Template->Hydrated);
    j["templateMessage"] = std::move(x);
  }
  if (m.HighlyStructured) {
    Json x = Json::object();
    if (m.HighlyStructured->Hydrated) x["hydratedHsm"] = HydratedToJson(*m.HighlyStructured->Hydrated);
    base::PutIfNotEmpty(x, "elementName", m.HighlyStructured->ElementName);
    base::PutIfNotEmpty(x, "params", m.HighlyStructured->Params);
    j["highlyStructuredMessage"] = std::move(x);
  }
  if (m.List) {
    Json x = Json::object();
    base::PutIfNotEmpty(x, "title", m.List->Title);
    base::PutIfNotEmpty(x, "description", m.List->Description);
    j["listMessage"] = std::move(x);
  }
  if (m.Buttons) {
    Json x = Json::object();
    base::PutIfNotEmpty(x, "contentText", m.Buttons->ContentText);
    j["buttonsMessage"] = std::move(x);
  }
  auto viewOnce = [](const ViewOnceMessage& v) {
    Json x = Json::object();
    if (v.Message) x["message"] = ToJson(*v.Message);
    return x;
  };
  if (m.ViewOnce) j["viewOnceMessage"] = viewOnce(*m.ViewOnce);
  if (m.ViewOnceV2) j["viewOnceMessageV2"] = viewOnce(*m.ViewOnceV2);
  return j;
}

// Declared ahead because NestedFromJson and FromJson call each other.
base::Result<MessageContent> FromJson(const Json& j, int depth);

// Does nothing when the field is absent or an error is already recorded. Since err is empty
// whenever it gets this far, the nested message's error simply becomes err.
void NestedFromJson(const Json* j, Box<MessageContent>& out, int depth, std::string& err) {
  if (!j || !err.empty()) return;
  auto inner = FromJson(*j, depth + 1);
  if (!inner) {
    err = inner.error().Message();
    return;
  }
  out = Box<MessageContent>(std::move(*inner));
}

base::Result<MessageContent> FromJson(const Json& j, int depth) {
  // The top level is depth 0, so content nested up to four levels below it decodes and a fifth
  // level is refused.
  if (depth > kMaxDepth) return base::Error("message nested too deeply");
  if (!j.is_object()) return base::Error("message is not an object");
  MessageContent m;
  Reader r{j, {}};
  std::string err;
  r.Str("conversation", m.Conversation);
  // Sub-objects are stored even when a field in them failed. The final error check then drops the
  // whole message anyway.
  if (auto* x = r.Obj("extendedTextMessage")) {
    ExtendedTextMessage e;
    Reader xr{*x, {}};
    xr.Str("text", e.Text);
    xr.Str("matchedText", e.MatchedText);
    xr.Int("backgroundArgb", e.BackgroundArgb);
    if (auto* c = xr.Obj("contextInfo")) {
      ContextInfo ci;
      Reader cr{*c, {}};
      cr.Str("stanzaId", ci.StanzaID);
      cr.Str("participant", ci.Participant);
      // The context's error is merged before the extended text's own, so a bad contextInfo field
      // is the one reported.
      if (err.empty()) err = cr.err;
      e.Context = ci;
    }
    if (err.empty()) err = xr.err;
    m.ExtendedText = std::move(e);
  }
  struct MediaSlot {
    const char* key;
    std::optional<MediaMessage>* slot;
  } media[] = {{"imageMessage", &m.Image},       {"videoMessage", &m.Video},
               {"audioMessage", &m.Audio},       {"documentMessage", &m.Document},
               {"stickerMessage", &m.Sticker}};
  // All five media kinds share one layout and are decoded alike by MediaFromJson.
  for (auto& s : media) {
    if (auto* x = r.Obj(s.key)) {
      MediaMessage mm;
      MediaFromJson(*x, mm, err);
      *s.slot = std::move(mm);
    }
  }
  if (auto* x = r.Obj("locationMessage")) {
    LocationMessage l;
    Reader xr{*x, {}};
    xr.Double("degreesLatitude", l.DegreesLatitude);
    xr.Double("degreesLongitude", l.DegreesLongitude);
    xr.Str("name", l.Name);
    xr.Str("address", l.Address);
    if (err.empty()) err = xr.err;
    m.Location = std::move(l);
  }
  if (auto* x = r.Obj("liveLocationMessage")) {
    LiveLocationMessage l;
    Reader xr{*x, {}};
    xr.Double("degreesLatitude", l.DegreesLatitude);
    xr.Double("degreesLongitude", l.DegreesLongitude);
    xr.Str("caption", l.Caption);
    if (err.empty()) err = xr.err;
    m.LiveLocation = std::move(l);
  }
  if (auto* x = r.Obj("contactMessage")) {
    ContactMessage c;
    Reader xr{*x, {}};
    xr.Str("displayName", c.DisplayName);
    xr.Str("vcard", c.Vcard);
    if (err.empty()) err = xr.err;
    m.Contact = std::move(c);
  }
  if (auto* x = r.Obj("pollCreationMessage")) {
    PollCreationMessage p;
    Reader xr{*x, {}};
    xr.Str("name", p.Name);
    xr.Int("selectableOptionsCount", p.SelectableOptionsCount);
    // Options are read with Find, not Obj, because they form an array. Each element must be an
    // object holding a string optionName, and the first bad element stops the loop.
    if (auto* opts = xr.Find("options")) {
      if (!opts->is_array()) {
        xr.Fail("options");
      } else {
        for (const auto& o : *opts) {
          if (!o.is_object() || !o.contains("optionName") || !o["optionName"].is_string()) {
            xr.Fail("options");
            break;
          }
          p.Options.push_back(o["optionName"].get<std::string>());
        }
      }
    }
    if (err.empty()) err = xr.err;
    m.PollCreation = std::move(p);
  }
  if (auto* x = r.Obj("protocolMessage")) {
    ProtocolMessage p;
    Reader xr{*x, {}};
    int32_t type = 0;
    xr.Int("type", type);
    p.Type = static_cast<ProtocolType>(type);
    // A missing key leaves the default MessageKey.
    if (auto* k = xr.Obj("key")) KeyFromJson(*k, p.Key, err);
    NestedFromJson(xr.Obj("editedMessage"), p.EditedMessage, depth, err);
    xr.Int("timestampMs", p.TimestampMS);
    if (err.empty()) err = xr.err;
    m.Protocol = std::move(p);
  }
  if (auto* x = r.Obj("reactionMessage")) {
    ReactionMessage re;
    Reader xr{*x, {}};
    if (auto* k = xr.Obj("key")) KeyFromJson(*k, re.Key, err);
    xr.Str("text", re.Text);
    xr.Int("senderTimestampMs", re.SenderTimestampMS);
    if (err.empty()) err = xr.err;
    m.Reaction = std::move(re);
  }
  if (auto* x = r.Obj("templateMessage")) {
    TemplateMessage t;
    Reader xr{*x, {}};
    if (auto* h = xr.Obj("hydratedTemplate")) {
      HydratedTemplate ht;
      HydratedFromJson(*h, ht, err);
      t.Hydrated = ht;
    }
    if (err.empty()) err = xr.err;
    m.Template = std::move(t);
  }
  if (auto* x = r.Obj("highlyStructuredMessage")) {
    HighlyStructuredMessage h;
    Reader xr{*x, {}};
    if (auto* hh = xr.Obj("hydratedHsm")) {
      HydratedTemplate ht;
      HydratedFromJson(*hh, ht, err);
      h.Hydrated = ht;
    }
    xr.Str("elementName", h.ElementName);
    xr.Strings("params", h.Params);
    if (err.empty()) err = xr.err;
    m.HighlyStructured = std::move(h);
  }
  if (auto* x = r.Obj("listMessage")) {
    ListMessage l;
    Reader xr{*x, {}};
    xr.Str("title", l.Title);
    xr.Str("description", l.Description);
    if (err.empty()) err = xr.err;
    m.List = std::move(l);
  }
  if (auto* x = r.Obj("buttonsMessage")) {
    ButtonsMessage b;
    Reader xr{*x, {}};
    xr.Str("contentText", b.ContentText);
    if (err.empty()) err = xr.err;
    m.Buttons = std::move(b);
  }
  struct ViewOnceSlot {
    const char* key;
    std::optional<ViewOnceMessage>* slot;
  } views[] = {{"viewOnceMessage", &m.ViewOnce}, {"viewOnceMessageV2", &m.ViewOnceV2}};
  for (auto& s : views) {
    if (auto* x = r.Obj(s.key)) {
      ViewOnceMessage v;
      Reader xr{*x, {}};
      NestedFromJson(xr.Obj("message"), v.Message, depth, err);
      if (err.empty()) err = xr.err;
      *s.slot = std::move(v);
    }
  }
  // The top-level reader's error is merged last, so errors inside sub-objects take precedence.
  if (err.empty()) err = r.err;
  // Any recorded error discards the partly filled message and returns only the prefixed error.
  if (!err.empty()) return base::Error("decode message: " + err);
  return m;
}

}  // namespace

base::Json ContentToJson(const MessageContent& m) { return ToJson(m); }

// Public decoding starts at depth 0, so the nesting limit counts from the outermost message.
base::Result<MessageContent> ContentFromJson(const base::Json& j) { return FromJson(j, 0); }

}  // namespace vyn::wa
