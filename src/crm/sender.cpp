/*
 * Sends one confirmed CRM item over WhatsApp. It decodes the item's rendered JSON content, then
 * asks the link which candidate number for the destination is on WhatsApp and picks the account.
 * It builds a text or media message; media is fetched through the hardened HTTP client under a
 * size limit and checked for type and checksum before it is uploaded. Sending uses the caller's
 * stable id. Every failure comes back as a CRMSendError category with its retry flag, and
 * HistoryFieldsOf separately maps the same content to what the local chat history keeps.
 */
#include "crm/sender.hpp"

#include <algorithm>
#include <array>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "media/mime.hpp"
#include "media/sniff.hpp"

namespace vyn::crm {

namespace {

// Brazilian area codes whose mobiles may be registered on WhatsApp without the ninth digit.
constexpr std::array<std::string_view, 53> kNinthDigitAreaCodes = {
    "31", "32", "33", "34", "35", "37", "38", "41", "42", "43", "44", "45", "46", "47", "48", "49", "51", "53",
    "54", "55", "61", "62", "63", "64", "65", "66", "67", "68", "69", "71", "73", "74", "75", "77", "79", "81",
    "82", "83", "84", "85", "86", "87", "88", "89", "91", "92", "93", "94", "95", "96", "97", "98", "99"};

// Digits only, unless the text is already an address with "@".
std::string NormalizeDestination(std::string_view d) {
  // Every non-digit is dropped, so "+55 (31) 9 8765-4321" becomes "5531987654321".
  if (d.find('@') != std::string_view::npos) return std::string(d);
  std::string out;
  for (char c : d)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// The parsed media type without parameters, lower-case; empty when it does not parse.
std::string BaseType(std::string_view mime) {
  auto r = media::ParseMediaType(mime);
  return r ? *r : std::string();
}

// Reads a text field; null counts as absent, any other non-text is an error.
bool ReadText(const base::Json& v, std::string& out) {
  // On null, out is left untouched, so the field keeps its default empty string.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// An exact match is tried first, then a case-insensitive scan. If several keys differ only in case
// and none matches exactly, the first one in the object's iteration order wins.
const base::Json* FindKey(const base::Json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  std::string want = base::ToLowerASCII(key);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::ToLowerASCII(it.key()) == want) return &*it;
  return nullptr;
}

// The retry hint comes from the caller: true for 5xx statuses and transport errors, false for
// other non-2xx statuses and declared lengths over the limit.
base::Error DownloadFailed(bool retryable) { return CRMSendError(kSendMediaDownloadFailed, retryable); }

}  // namespace

base::Result<RenderedContent> DecodeRenderedContent(std::string_view raw) {
  // Parsing with exceptions off yields a discarded value for malformed text instead of throwing;
  // arrays and scalars are rejected as well.
  auto j = base::Json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error("rendered content is not a JSON object");
  RenderedContent c;
  // Each JSON key is paired with the field it fills, so one loop decodes every text field, and the
  // first mistyped key ends decoding with its name in the error.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"kind", &c.Kind},         {"body", &c.Body},
      {"caption", &c.Caption},   {"url", &c.URL},
      {"mediaUrl", &c.MediaURL}, {"mediaType", &c.MediaType},
      {"mimeType", &c.MIMEType}, {"mediaMimeType", &c.MediaMIMEType},
      {"fileName", &c.FileName}, {"sha256", &c.SHA256}};
  for (const auto& [key, field] : texts) {
    if (const base::Json* v = FindKey(j, key); v && !ReadText(*v, *field))
      return base::Errorf("rendered content: {} is not a text", key);
  }
  // PTT stays empty when "ptt" is absent or null, which BuildMessage treats differently from an
  // explicit false.
  if (const base::Json* v = FindKey(j, "ptt"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::Error("rendered content: ptt is not a boolean");
    c.PTT = v->get<bool>();
  }
  return c;
}

CRMHistoryFields HistoryFieldsOf(const RenderedContent& c) {
  CRMHistoryFields h;
  // For example, kind "media" with mediaType "image" and caption "hi" gives Type "image" and
  // Content "hi"; kind "text" takes Content from the body.
  h.Type = c.Kind == "media" ? c.MediaType : c.Kind;
  h.Content = h.Type == "text" ? c.Body : c.Caption;
  h.Caption = c.Caption;
  h.MediaURL = c.URL.empty() ? c.MediaURL : c.URL;
  h.MediaMIME = c.MIMEType.empty() ? c.MediaMIMEType : c.MIMEType;
  h.FileName = c.FileName;
  // Only an audio item can be a voice note in history.
  h.PTT = h.Type == "audio" && c.PTT.value_or(false);
  return h;
}

bool NinthDigitAreaCode(std::string_view code) {
  return std::find(kNinthDigitAreaCodes.begin(), kNinthDigitAreaCodes.end(), code) != kNinthDigitAreaCodes.end();
}

std::vector<std::string> CRMRecipientCandidates(std::string_view destination) {
  std::string n = NormalizeDestination(destination);
  if (n.empty()) return {};
  std::vector<std::string> out{"+" + n};
  // The number must have 13 digits, start with 55, have a listed area code and a 9 after it. For
  // "5531987654321", area code "31" qualifies and n[4] is '9', so the second candidate is
  // "+553187654321". Twelve-digit numbers get only the first candidate.
  if (n.size() == 13 && n.starts_with("55") && n[4] == '9' && NinthDigitAreaCode(n.substr(2, 2)))
    out.push_back("+" + n.substr(0, 4) + n.substr(5));
  return out;
}

std::string WAAudioMimetype(std::string_view mime) {
  std::string b = BaseType(mime);
  // Only these three base types are rewritten; any other value is returned verbatim, parameters
  // included.
  if (b == "audio/ogg" || b == "application/ogg" || b == "audio/opus") return "audio/ogg; codecs=opus";
  return std::string(mime);
}

bool ValidMediaMIME(std::string_view kind, std::string_view mime) {
  std::string b = BaseType(mime);
  if (kind == "image") return b.starts_with("image/");
  if (kind == "video") return b.starts_with("video/");
  if (kind == "audio") return b.starts_with("audio/");
  // Any parsable type except text/html is accepted for a document; an unknown kind rejects every
  // type.
  if (kind == "document") return !b.empty() && !b.starts_with("text/html");
  return false;
}

// With no '/', find returns npos and substr keeps the whole string. So "image/png" and
// "image/jpeg" are compatible, while "image/png" and "video/mp4" are not.
bool MimeCompatible(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto sa = a.find('/'), sb = b.find('/');
  return a.substr(0, sa) == b.substr(0, sb);
}

std::string_view MediaTypeLabel(std::string_view kind) {
  if (kind == "image") return wa::kMediaImage;
  if (kind == "video") return wa::kMediaVideo;
  if (kind == "audio") return wa::kMediaAudio;
  if (kind == "document") return wa::kMediaDocument;
  return {};
}

CRMSender::CRMSender(const platform::SafeHttpClient& http, int64_t maxMediaBytes)
    : http_(http), maxMediaBytes_(maxMediaBytes > 0 ? maxMediaBytes : kDefaultMaxMediaBytes) {}

base::Result<SentCRMItem> CRMSender::Send(const base::Context& ctx, CRMWhatsAppLink* link, const OutboundItem& item,
                                          const std::string& stableId) const {
  // This is checked before any network call, and it is retryable because a link may exist on a
  // later attempt.
  if (link == nullptr || stableId.empty()) return CRMSendError(kSendNotConnected, true);
  auto to = ResolveRecipient(ctx, *link, item.Destination);
  // Resolution errors are already CRMSendError values and pass through unchanged.
  if (!to) return std::move(to).error();
  auto content = DecodeRenderedContent(item.Content);
  // Content that does not decode would fail the same way every time, so it is not retryable.
  if (!content) return CRMSendError(kSendInvalidContent, false);
  auto message = BuildMessage(ctx, *link, *content);
  if (!message) return std::move(message).error();
  // The stable id travels in SendExtra, so every retry of the item reuses the same WhatsApp
  // message id.
  auto sent = link->SendMessage(ctx, *to, *message, wa::SendExtra{stableId});
  if (!sent) {
    // The underlying error is only logged; the caller sees the retryable wire_error category.
    base::Logf("[CRM-SENDER] send item={} failed: {}", item.ClientMessageID, sent.error().Message());
    return CRMSendError(kSendWireError, true);
  }
  // The message went out under the stable id; an empty answer still names it.
  return SentCRMItem{sent->ID.empty() ? stableId : sent->ID, *to};
}

base::Result<wa::JID> CRMSender::ResolveRecipient(const base::Context& ctx, CRMWhatsAppLink& link,
                                                  std::string_view destination) const {
  auto candidates = CRMRecipientCandidates(destination);
  if (candidates.empty()) return CRMSendError(kSendInvalidDestination, false);
  // All candidates go out in one query. A failed query is retryable, unlike an empty candidate
  // list.
  auto answers = link.IsOnWhatsApp(ctx, candidates);
  if (!answers) return CRMSendError(kSendRecipientResolutionFailed, true);
  // Candidates form the outer loop, so the full number wins over the ninth-digit variant whatever
  // order the answers come in. Each answer is keyed by its query, else its phone JID user, else
  // its JID user, all reduced to digits. Answers that are not on WhatsApp or have no server are
  // skipped.
  for (const auto& cand : candidates) {
    std::string want = NormalizeDestination(cand);
    for (const auto& a : *answers) {
      if (!a.IsIn || a.JID.Server.empty()) continue;
      std::string key = NormalizeDestination(a.Query);
      if (key.empty()) key = NormalizeDestination(a.PhoneJID.User);
      if (key.empty()) key = NormalizeDestination(a.JID.User);
      if (key == want) return a.JID;
    }
  }
  return CRMSendError(kSendRecipientNotOnWhatsApp, false);
}

base::Result<wa::MessageContent> CRMSender::BuildMessage(const base::Context& ctx, CRMWhatsAppLink& link,
                                                         const RenderedContent& c) const {
  wa::MessageContent m;
  if (c.Kind == "text") {
    // A body of only whitespace is rejected as invalid content.
    if (base::TrimSpace(c.Body).empty()) return CRMSendError(kSendInvalidContent, false);
    m.Conversation = c.Body;
    return m;
  }
  // Kind "media" defers to mediaType. The label check below lets only image, video, audio and
  // document through.
  std::string kind = c.Kind == "media" ? c.MediaType : c.Kind;
  std::string_view label = MediaTypeLabel(kind);
  if (label.empty()) return CRMSendError(kSendUnsupportedContent, false);
  // "url" is preferred over "mediaUrl", and "mimeType" over "mediaMimeType", the same precedence
  // HistoryFieldsOf uses.
  const std::string& url = c.URL.empty() ? c.MediaURL : c.URL;
  const std::string& mime = c.MIMEType.empty() ? c.MediaMIMEType : c.MIMEType;
  auto media = DownloadMedia(ctx, url, kind, mime, c.SHA256);
  if (!media) return std::move(media).error();
  auto up = link.Upload(ctx, media->Data, label);
  if (!up) {
    base::Logf("[CRM-SENDER] media upload failed: {}", up.error().Message());
    return CRMSendError(kSendMediaUploadFailed, true);
  }
  wa::MediaMessage mm;
  mm.URL = up->URL;
  mm.DirectPath = up->DirectPath;
  mm.MediaKey = up->MediaKey;
  mm.FileEncSHA256 = up->FileEncSHA256;
  mm.FileSHA256 = up->FileSHA256;
  // The length is taken from the downloaded bytes, not from any declared size.
  mm.FileLength = media->Data.size();
  if (kind == "audio") {
    mm.Mimetype = WAAudioMimetype(media->MIME);
    // An explicit ptt wins. When ptt is absent, the item is a voice note exactly when the final
    // type is Ogg: "audio/ogg; codecs=opus" gives true, "audio/mpeg" gives false. Audio carries no
    // caption.
    mm.PTT = c.PTT ? *c.PTT : mm.Mimetype.starts_with("audio/ogg");
    m.Audio = std::move(mm);
    return m;
  }
  mm.Caption = c.Caption;
  mm.Mimetype = media->MIME;
  if (kind == "image") m.Image = std::move(mm);
  else if (kind == "video") m.Video = std::move(mm);
  else {
    mm.FileName = c.FileName;
    m.Document = std::move(mm);
  }
  return m;
}

base::Result<DownloadedMedia> CRMSender::DownloadMedia(const base::Context& ctx, const std::string& url,
                                                       std::string_view kind, const std::string& declaredMime,
                                                       const std::string& sha256) const {
  const bool allowLoopback = http_.Options().allowLoopback;
  // The URL policy is checked before any request; loopback is allowed only when the client's own
  // options permit it.
  if (!platform::ValidateURLPolicy(url, allowLoopback)) return CRMSendError(kSendInvalidMediaURL, false);
  // A declared type must suit the kind before anything is fetched.
  if (!declaredMime.empty() && !ValidMediaMIME(kind, declaredMime)) return CRMSendError(kSendInvalidMediaMIME, false);
  std::string declaredBase = declaredMime.empty() ? std::string() : BaseType(declaredMime);
  // An unparsable declared type falls back to its raw lower-cased text for the compatibility
  // check.
  if (declaredBase.empty()) declaredBase = base::ToLowerASCII(declaredMime);

  const uint64_t limit = uint64_t(maxMediaBytes_);
  std::string responseType;
  // This runs on the response headers before the body is read. A non-2xx status fails (retryable
  // only for 5xx). A declared length over the limit fails without reading the body, while an
  // unknown length (negative) is left to the body cap. A Content-Type whose top-level type differs
  // from the declared one is rejected.
  auto onHead = [&](const platform::SafeHttpHead& h) -> base::Status {
    if (h.status < 200 || h.status > 299) return DownloadFailed(h.status >= 500);
    if (h.contentLength >= 0 && uint64_t(h.contentLength) > limit) return DownloadFailed(false);
    responseType = BaseType(h.contentType);
    if (!declaredBase.empty() && !responseType.empty() && !MimeCompatible(declaredBase, responseType))
      return CRMSendError(kSendInvalidMediaMIME, false);
    return base::Ok();
  };
  // The limit is also passed as the body cap; when the body exceeds it, the result reports
  // overLimit instead of failing.
  auto res = http_.Get(ctx, url, size_t(limit), onHead);
  if (!res) {
    const base::Error& err = res.error();
    // Errors returned by onHead come back through res already categorised and are kept as they
    // are.
    if (FindCRMSendError(err)) return err;
    if (err.Is(platform::kSafeHttpRefused)) return CRMSendError(kSendInvalidMediaURL, false);
    base::Logf("[CRM-SENDER] media download failed: {}", err.Message());
    return DownloadFailed(true);
  }
  if (res->overLimit) return CRMSendError(kSendMediaTooLarge, false);
  DownloadedMedia out;
  out.Data = std::move(res->body);
  // Both hex digests are lower-cased, so checksum case does not matter.
  if (!sha256.empty() && base::ToLowerASCII(base::Sha256Hex(out.Data)) != base::ToLowerASCII(sha256))
    return CRMSendError(kSendMediaChecksumMismatch, false);
  // A declared type is used verbatim, parameters included; it was already validated before the
  // download.
  if (!declaredMime.empty()) {
    out.MIME = declaredMime;
    return out;
  }
  out.MIME = responseType;
  // Sniffing happens only when the server gave no type or a generic one; a failed sniff keeps the
  // response type.
  if (responseType.empty() || responseType == "application/octet-stream") {
    std::string sniffed = BaseType(media::SniffContentType(out.Data));
    if (!sniffed.empty()) out.MIME = sniffed;
  }
  // Without a declared type, only this final check ties the resolved type to the kind.
  if (!ValidMediaMIME(kind, out.MIME)) return CRMSendError(kSendInvalidMediaMIME, false);
  return out;
}

}  // namespace vyn::crm
