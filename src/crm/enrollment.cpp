/*
 * Turns what the user pastes into a normalized authorization code, canonicalizes the CRM origin,
 * and exchanges the code for a device token with one HTTPS POST. Exchange checks its inputs, posts
 * a JSON body through the injected post function, maps non-2xx statuses to fixed errors and hands
 * a 2xx body to DecodeEnrollmentResponse. That body is read by small typed readers that walk
 * objects key by key. It is then checked against the token prefix, provider, relay namespace and
 * protocol version.
 */
#include "crm/enrollment.hpp"

#include <limits>
#include <regex>
#include <sstream>

#include "base/strings.hpp"
#include "crm/constants.hpp"
#include "crm/errors.hpp"
#include "crm/relay_types.hpp"
#include "crm/url.hpp"

namespace vyn::crm {

namespace {

const std::regex& CodePattern() {
  // VYD1 plus eight groups of a dash and four characters is 4 + 8 × 5 = 44 characters, the length
  // tested before matching.
  static const std::regex re("^VYD1(?:-[A-Z0-9]{4}){8}$");
  return re;
}

// Only a-z change; every other byte, including UTF-8 sequences, is kept as is.
std::string ToUpperASCII(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// The first JSON value of text; what follows it is not read.
std::optional<base::Json> FirstJsonValue(std::string_view text) {
  // Extraction reads a single value and stops, so trailing text is ignored; malformed input throws
  // and yields nullopt.
  std::istringstream in{std::string(text)};
  base::Json j;
  try {
    in >> j;
  } catch (const base::Json::exception&) {
    return std::nullopt;
  }
  return j;
}

// Typed reads that fail on a value of the wrong type; an absent key or null leaves out unchanged.
bool ReadString(const base::Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool ReadInt(const base::Json& v, int64_t& out) {
  if (v.is_null()) return true;
  // Integers above the int64 maximum, such as 9223372036854775808, are refused rather than wrapped
  // to a negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = int64_t(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

template <typename Fn>
bool ReadObject(const base::Json& v, Fn&& field) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items())
    if (!field(key, value)) return false;
  return true;
}

bool NonBlank(std::string_view s) { return !base::TrimSpace(s).empty(); }

struct Response {
  std::string token, deviceUuid;
  TenantIdentity tenant;
  InstanceIdentity instance;
  std::string provider;
  std::string relayNamespace;
  int64_t protocolVersion = 0;
};

bool DecodeResponse(const base::Json& j, Response& r) {
  // Unknown keys return true, so extra fields from the CRM are tolerated, but a known key with a
  // wrong-typed value fails the whole decode.
  return ReadObject(j, [&](const std::string& key, const base::Json& v) {
    if (key == "token") return ReadString(v, r.token);
    if (key == "deviceUuid") return ReadString(v, r.deviceUuid);
    if (base::ToLowerASCII(key) == "tenant")
      return ReadObject(v, [&](const std::string& k, const base::Json& f) {
        if (k == "id") return ReadInt(f, r.tenant.ID);
        if (k == "name") return ReadString(f, r.tenant.Name);
        return true;
      });
    if (key == "instance")
      return ReadObject(v, [&](const std::string& k, const base::Json& f) {
        if (k == "id") return ReadInt(f, r.instance.ID);
        if (k == "name") return ReadString(f, r.instance.Name);
        if (k == "phone") return ReadString(f, r.instance.Phone);
        // The provider sits inside the instance object but is kept apart from InstanceIdentity,
        // since it is only checked and never returned.
        if (k == "provider") return ReadString(f, r.provider);
        return true;
      });
    if (key == "relay")
      return ReadObject(v, [&](const std::string& k, const base::Json& f) {
        if (k == "namespace") return ReadString(f, r.relayNamespace);
        if (k == "protocolVersion") return ReadInt(f, r.protocolVersion);
        return true;
      });
    return true;
  });
}

bool ValidEnrollmentResponse(const Response& r) {
  // The token must be longer than its prefix, so a bare "vdt_" fails; absent ids stay 0 and fail
  // the > 0 tests.
  return r.token.size() > kDeviceTokenPrefix.size() && r.token.starts_with(kDeviceTokenPrefix) && NonBlank(r.deviceUuid) &&
         r.tenant.ID > 0 && NonBlank(r.tenant.Name) && r.instance.ID > 0 && NonBlank(r.instance.Name) &&
         r.provider == kInstanceProvider && r.relayNamespace == kRelayNamespace && r.protocolVersion == kRelayProtocolVersion;
}

}  // namespace

void to_json(base::Json& j, const DeviceInfo& d) { base::WriteFields(j, d); }
void from_json(const base::Json& j, DeviceInfo& d) { base::ReadFields(j, d); }
void to_json(base::Json& j, const WhatsAppIdentity& w) { base::WriteFields(j, w); }
void from_json(const base::Json& j, WhatsAppIdentity& w) { base::ReadFields(j, w); }

base::Result<std::string> ParseAuthorizationCode(std::string_view input) {
  std::string in = base::TrimSpace(input);
  if (in.empty()) return CRMError(kErrInvalidCode);
  std::string candidate;
  // The first character picks the form: '{' means a JSON payload, a parsed URL with a scheme means
  // a link, and anything else is taken as the bare code.
  if (in[0] == '{') {
    auto j = FirstJsonValue(in);
    if (!j || !j->is_object()) return CRMError(kErrInvalidCode);
    int64_t version = 0;
    std::string kind, baseUrl;
    bool ok = ReadObject(*j, [&](const std::string& key, const base::Json& v) {
      if (key == "version") return ReadInt(v, version);
      if (key == "kind") return ReadString(v, kind);
      if (key == "baseUrl") return ReadString(v, baseUrl);  // read and ignored: never the origin
      if (key == "authorizationCode") return ReadString(v, candidate);
      // Unlike the response decoder, any unexpected key rejects the whole payload.
      return false;
    });
    if (!ok || version != 1 || kind != kEnrollmentKind) return CRMError(kErrInvalidCode);
  } else if (auto u = ParseURL(in); u && !u->scheme.empty()) {
    if (u->scheme != "https" || u->host.empty()) return CRMError(kErrInvalidCode);
    // A link without a code parameter yields an empty candidate, which the length check below
    // rejects.
    candidate = QueryValue(u->rawQuery, "code").value_or("");
  } else {
    candidate = in;
  }
  // All three forms meet here, so a lower-case code with surrounding spaces still matches
  // whichever form carried it.
  std::string code = ToUpperASCII(base::TrimSpace(candidate));
  if (code.size() != 44 || !std::regex_match(code, CodePattern())) return CRMError(kErrInvalidCode);
  return code;
}

base::Result<std::string> ParseCRMOrigin(std::string_view raw, bool allowLoopbackHTTP) {
  std::string in = base::TrimSpace(raw);
  if (in.empty()) return std::string(kDefaultOrigin);
  auto u = ParseURL(in);
  if (!u || u->host.empty() || u->scheme.empty()) return CRMError(kErrInvalidOrigin);
  if (u->hasUser) return CRMError(kErrOriginCredentials);
  bool loopback = IsLoopbackHostname(Hostname(u->host));
  if (u->scheme != "https" && !(u->scheme == "http" && allowLoopbackHTTP && loopback)) return CRMError(kErrOriginHTTPS);
  // As written: a decoded zone or escape would not read back as the same origin.
  return u->scheme + "://" + u->rawHost;
}

std::string DigitsOnly(std::string_view phone) {
  std::string out;
  for (char c : phone)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

base::Result<EnrollmentResult> DecodeEnrollmentResponse(std::string_view body, std::string_view sentPhone) {
  // Only the first kEnrollBodyCap bytes are parsed; a value cut off by the cap fails to parse and
  // gives kErrInvalidResponse.
  auto j = FirstJsonValue(body.substr(0, kEnrollBodyCap));
  Response r;
  if (!j || !DecodeResponse(*j, r) || !ValidEnrollmentResponse(r)) return CRMError(kErrInvalidResponse);
  std::string returned = DigitsOnly(r.instance.Phone);
  // Only digits are compared, so "+1 (555) 010-0000" matches "15550100000"; a response with no
  // phone digits skips the check.
  if (!returned.empty() && returned != DigitsOnly(sentPhone)) return CRMError(kErrPhoneMismatch);
  EnrollmentResult out;
  out.Token = std::move(r.token);
  out.DeviceUUID = std::move(r.deviceUuid);
  out.Tenant = std::move(r.tenant);
  out.Instance = std::move(r.instance);
  // protocolVersion already equals kRelayProtocolVersion here, as ValidEnrollmentResponse
  // required.
  out.ProtocolVersion = int(r.protocolVersion);
  return out;
}

base::Error EnrollmentStatusError(int status) {
  switch (status) {
    case 400: return CRMError(kErrInvalidRequest);
    case 401: return CRMError(kErrInvalidCode);
    case 409: return CRMError(kErrPhoneMismatch);
    case 429: return CRMError(kErrTooManyAttempts);
    // Any other status, such as 403 or 503, reads as unavailable.
    default: return CRMError(kErrUnavailable);
  }
}

HTTPEnrollmentClient::HTTPEnrollmentClient(OriginOptions options, HttpPostFn post, std::chrono::milliseconds timeout)
    : options_(options), post_(std::move(post)), timeout_(timeout) {}

base::Result<EnrollmentResult> HTTPEnrollmentClient::Exchange(const base::Context& ctx, const std::string& origin,
                                                              const std::string& authorizationCode, const DeviceInfo& device,
                                                              const WhatsAppIdentity& whatsapp) {
  auto canonical = ParseCRMOrigin(origin, options_.AllowLoopbackHTTP);
  // Every origin failure becomes kErrInvalidRequest here, so the origin-specific texts do not
  // surface from Exchange.
  if (!canonical) return CRMError(kErrInvalidRequest);
  auto code = ParseAuthorizationCode(authorizationCode);
  if (!code) return std::move(code).error();
  bool platformOK = device.Platform == "linux" || device.Platform == "darwin" || device.Platform == "win32";
  if (!NonBlank(device.Name) || !platformOK || !NonBlank(whatsapp.JID) || !NonBlank(whatsapp.Phone))
    return CRMError(kErrInvalidRequest);

  platform::HttpPostRequest req;
  req.url = *canonical + std::string(kEnrollPath);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // Invalid UTF-8 in a name becomes U+FFFD rather than failing the request.
  req.body = base::Json{{"authorizationCode", *code}, {"device", device}, {"whatsapp", whatsapp}}.dump(
      -1, ' ', false, base::Json::error_handler_t::replace);
  req.maxBytes = kEnrollBodyCap;
  req.maxBytesNon2xx = kEnrollErrorBodyCap;
  req.timeout = timeout_;
  auto resp = post_(ctx, req);
  // A transport failure of any kind maps to unavailable, and its text is not passed on.
  if (!resp) return CRMError(kErrUnavailable);
  if (resp->status < 200 || resp->status > 299) return EnrollmentStatusError(resp->status);
  return DecodeEnrollmentResponse(resp->body, whatsapp.Phone);
}

}  // namespace vyn::crm
