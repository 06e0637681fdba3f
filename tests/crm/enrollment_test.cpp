// The enrollment parsers, the answer's checks and the exchange's error mapping, over a recording
// stand-in for the HTTP POST (the real exchange is in enrollment_peer_test.cpp).
#include "crm/enrollment.hpp"

#include <gtest/gtest.h>

#include "crm/constants.hpp"
#include "crm/errors.hpp"

namespace vyn::crm {
namespace {

using base::Json;

// The canonical form that every accepted input in the parser table must yield.
constexpr const char* kCode = "VYD1-ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789";

TEST(ParseAuthorizationCode, Table) {
  // The lower-case code, which the parser must upper-case to kCode.
  const std::string lower = "vyd1-abcd-efgh-jklm-npqr-stuv-wxyz-2345-6789";
  // The JSON form the parser accepts when every key and type match; with() derives the rejected
  // variants from it.
  Json payload = {{"version", 1}, {"kind", "vyn-desktop-enrollment"}, {"baseUrl", "https://evil.example"}, {"authorizationCode", lower}};
  // Copies the payload, replaces one key and dumps it, so each variant changes exactly one thing.
  auto with = [&](const char* key, Json v) {
    Json p = payload;
    p[key] = std::move(v);
    return p.dump();
  };
  struct Case {
    std::string name, input;
    bool ok;
  };
  // Accepted: a bare code after trimming, including non-ASCII spaces, and case-folding; an https
  // link whose first code parameter is decoded from percent and plus escapes; and the exact JSON
  // payload, even with trailing text. Rejected: http, other schemes, links with no host or no
  // code, extra or mistyped JSON keys, and a wrong group count, group width, prefix or character.
  const Case cases[] = {
      {"bare", kCode, true},
      {"lower case with spaces", "  \t" + lower + " \n", true},
      {"unicode spaces around", "\u00a0" + lower + "\u3000", true},
      {"https link", "https://crm.example/enroll?x=1&code=" + lower, true},
      {"https link, upper-case scheme", "HTTPS://crm.example/?code=" + lower, true},
      {"https link, escaped code", "https://crm.example/?code=%20" + lower + "+", true},
      {"https link, first code wins", "https://crm.example/?code=" + lower + "&code=x", true},
      {"http link", "http://crm.example/enroll?code=" + lower, false},
      {"https link without code", "https://crm.example/enroll?c=" + lower, false},
      {"https link without host", "https:///enroll?code=" + lower, false},
      {"other scheme", "vyn:" + lower, false},
      {"json payload", payload.dump(), true},
      {"json payload, trailing text ignored", payload.dump() + " trailing {", true},
      {"json payload, extra key", with("extra", 1), false},
      {"json payload, version 2", with("version", 2), false},
      {"json payload, version as text", with("version", "1"), false},
      {"json payload, version 1.5", with("version", 1.5), false},
      {"json payload, other kind", with("kind", "vyn-desktop"), false},
      {"json payload, code as number", with("authorizationCode", 7), false},
      {"json payload, bad code", with("authorizationCode", "VYD1-ABCD"), false},
      {"json payload, broken", payload.dump().substr(0, 30), false},
      {"json array", "[1]", false},
      {"empty", "", false},
      {"blank", "   ", false},
      {"seven groups", "VYD1-ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345", false},
      {"nine groups", std::string(kCode) + "-ABCD", false},
      {"bad character", "VYD1-ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-67_9", false},
      {"letter outside A-Z after upper-casing", "VYD1-ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-67\u00e99", false},
      {"inner space", "VYD1-ABCD-EFGH-JKLM NPQR-STUV-WXYZ-2345-6789", false},
      {"wrong prefix", "VYD2-ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789", false},
      {"group of five", "VYD1-ABCDE-EFGH-JKLM-NPQR-STUV-WXYZ-2345-678", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseAuthorizationCode(c.input);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, kCode);
    } else {
      // On an unexpected success, *r shows the parsed code in the failure message.
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().Message(), kErrInvalidCode);
      // The error carries a kind as well as text, so callers can test it with Is.
      EXPECT_TRUE(r.error().Is(kErrInvalidCode));
    }
  }
}

TEST(ParseCRMOrigin, Table) {
  struct Case {
    std::string name, input;
    bool allowLoopbackHTTP;
    std::string want;  // canonical origin or the error text
  };
  // Empty or blank input yields this default origin.
  const std::string def(kDefaultOrigin);
  // The canonical form keeps scheme, host and port, lower-cases only the scheme, and drops path,
  // query, fragment and a trailing slash. Percent escapes and IPv6 zones stay as written, but an
  // escape that decodes to ASCII in the host is refused. Any user information, even empty, is
  // refused. http passes only with allowLoopbackHTTP and only for localhost, addresses starting
  // 127, or [::1].
  const Case cases[] = {
      {"empty is the default", "", false, def},
      {"blank is the default", " \t ", false, def},
      {"plain", "https://crm.example", false, "https://crm.example"},
      {"path, query and fragment dropped", "https://crm.example:8443/a/b?c=d#e", false, "https://crm.example:8443"},
      {"host keeps its case, scheme lowered", "HTTPS://CRM.Example", false, "https://CRM.Example"},
      {"trimmed", "  https://crm.example/  ", false, "https://crm.example"},
      {"ipv6", "https://[2001:db8::1]:443/x", false, "https://[2001:db8::1]:443"},
      {"escapes kept as written", "https://crm%C3%A9.example/x", false, "https://crm%C3%A9.example"},
      {"ipv6 zone kept as written", "https://[fe80::1%25en0]:8443/x", false, "https://[fe80::1%25en0]:8443"},
      {"escaped ASCII in host", "https://crm%41.example", false, std::string(kErrInvalidOrigin)},
      {"user", "https://user@crm.example", false, std::string(kErrOriginCredentials)},
      {"user and password", "https://user:pw@crm.example/", false, std::string(kErrOriginCredentials)},
      {"empty user information", "https://@crm.example", false, std::string(kErrOriginCredentials)},
      {"http localhost with option", "http://localhost:3000/x", true, "http://localhost:3000"},
      {"http 127.0.0.1 with option", "http://127.0.0.1:3000", true, "http://127.0.0.1:3000"},
      {"http 127.8.9.10 with option", "http://127.8.9.10", true, "http://127.8.9.10"},
      {"http [::1] with option", "http://[::1]:3000", true, "http://[::1]:3000"},
      {"http localhost without option", "http://localhost:3000", false, std::string(kErrOriginHTTPS)},
      {"http 127.0.0.1 without option", "http://127.0.0.1", false, std::string(kErrOriginHTTPS)},
      {"http [::1] without option", "http://[::1]", false, std::string(kErrOriginHTTPS)},
      {"http elsewhere with option", "http://crm.example", true, std::string(kErrOriginHTTPS)},
      {"http on a name that starts like loopback", "http://localhost.crm.example", true, std::string(kErrOriginHTTPS)},
      {"http on 128.0.0.1", "http://128.0.0.1", true, std::string(kErrOriginHTTPS)},
      {"ftp", "ftp://crm.example", true, std::string(kErrOriginHTTPS)},
      {"no scheme", "crm.example", false, std::string(kErrInvalidOrigin)},
      {"host and port without scheme", "crm.example:443", false, std::string(kErrInvalidOrigin)},
      {"scheme-relative", "//crm.example", false, std::string(kErrInvalidOrigin)},
      {"no host", "https:///path", false, std::string(kErrInvalidOrigin)},
      {"opaque", "https:crm.example", false, std::string(kErrInvalidOrigin)},
      {"bad port", "https://crm.example:port", false, std::string(kErrInvalidOrigin)},
      {"space in host", "https://crm example", false, std::string(kErrInvalidOrigin)},
      {"control character", "https://crm.example/\x01", false, std::string(kErrInvalidOrigin)},
      {"unclosed bracket", "https://[::1", false, std::string(kErrInvalidOrigin)},
      {"leading colon", "://crm.example", false, std::string(kErrInvalidOrigin)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseCRMOrigin(c.input, c.allowLoopbackHTTP);
    if (r) {
      EXPECT_EQ(*r, c.want);
      // The canonical origin, fed back in, must come out unchanged; a refusal would show as the
      // text (refused).
      EXPECT_EQ(ParseCRMOrigin(*r, c.allowLoopbackHTTP).value_or("(refused)"), *r);  // canonical reads back as itself
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
      EXPECT_TRUE(r.error().Is(c.want));
    }
  }
}

// A valid answer carrying an extra unknown key, which the decoder must tolerate.
Json GoodAnswer() {
  return Json{{"token", "vdt_secret"},
              {"deviceUuid", "dev-1"},
              {"tenant", {{"id", 7}, {"name", "Loja"}}},
              {"instance", {{"id", 9}, {"name", "Vendas"}, {"phone", "+55 (11) 98888-7777"}, {"provider", "vyn-desktop"}}},
              {"relay", {{"namespace", "/desktop-relay"}, {"protocolVersion", 2}}},
              {"unknown", {1, 2, 3}}};
}

TEST(DecodeEnrollmentResponse, GoodAnswerKeepsWhatTheCRMReturned) {
  // The sent phone is bare digits and the returned one is formatted; decoding keeps the formatted
  // text.
  auto r = DecodeEnrollmentResponse(GoodAnswer().dump(), "5511988887777");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Token, "vdt_secret");
  EXPECT_EQ(r->DeviceUUID, "dev-1");
  EXPECT_EQ(r->Tenant.ID, 7);
  EXPECT_EQ(r->Tenant.Name, "Loja");
  EXPECT_EQ(r->Instance.ID, 9);
  EXPECT_EQ(r->Instance.Name, "Vendas");
  EXPECT_EQ(r->Instance.Phone, "+55 (11) 98888-7777");
  EXPECT_EQ(r->ProtocolVersion, 2);
}

TEST(DecodeEnrollmentResponse, Plausibility) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    bool ok;
  };
  // Each case edits one field of the good answer. The tenant key matches in any case. token must
  // start with lower-case vdt_ and have more after it. IDs must be positive integers; 2^63, one
  // past the signed 64-bit maximum, is refused. Names and the device ID must not be blank.
  // provider, namespace and protocol version 2 must match exactly, and the top level must be an
  // object.
  const Case cases[] = {
      {"tenant key in any case", [](Json& j) { j["TeNaNt"] = j["tenant"]; j.erase("tenant"); }, true},
      {"empty instance phone skips the match", [](Json& j) { j["instance"]["phone"] = ""; }, true},
      {"instance phone absent", [](Json& j) { j["instance"].erase("phone"); }, true},
      {"token without prefix", [](Json& j) { j["token"] = "secret"; }, false},
      {"token that is only the prefix", [](Json& j) { j["token"] = "vdt_"; }, false},
      {"token prefix in another case", [](Json& j) { j["token"] = "VDT_secret"; }, false},
      {"token missing", [](Json& j) { j.erase("token"); }, false},
      {"token a number", [](Json& j) { j["token"] = 5; }, false},
      {"device id blank", [](Json& j) { j["deviceUuid"] = "  "; }, false},
      {"tenant id 0", [](Json& j) { j["tenant"]["id"] = 0; }, false},
      {"tenant id negative", [](Json& j) { j["tenant"]["id"] = -3; }, false},
      {"tenant id fractional", [](Json& j) { j["tenant"]["id"] = 7.5; }, false},
      {"tenant id as text", [](Json& j) { j["tenant"]["id"] = "7"; }, false},
      {"tenant id beyond 64 bits", [](Json& j) { j["tenant"]["id"] = uint64_t(1) << 63; }, false},
      {"tenant name blank", [](Json& j) { j["tenant"]["name"] = " "; }, false},
      {"tenant missing", [](Json& j) { j.erase("tenant"); }, false},
      {"tenant not an object", [](Json& j) { j["tenant"] = "Loja"; }, false},
      {"instance id 0", [](Json& j) { j["instance"]["id"] = 0; }, false},
      {"instance name blank", [](Json& j) { j["instance"]["name"] = ""; }, false},
      {"provider other", [](Json& j) { j["instance"]["provider"] = "other"; }, false},
      {"provider missing", [](Json& j) { j["instance"].erase("provider"); }, false},
      {"namespace other", [](Json& j) { j["relay"]["namespace"] = "/relay"; }, false},
      {"protocol version 3", [](Json& j) { j["relay"]["protocolVersion"] = 3; }, false},
      {"protocol version 1", [](Json& j) { j["relay"]["protocolVersion"] = 1; }, false},
      {"relay missing", [](Json& j) { j.erase("relay"); }, false},
      {"not an object", [](Json& j) { j = Json::array({1}); }, false},
      {"null", [](Json& j) { j = nullptr; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = GoodAnswer();
    c.edit(j);
    auto r = DecodeEnrollmentResponse(j.dump(), "5511988887777");
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // Every plausibility failure gives the same kErrInvalidResponse, whatever field caused it.
      EXPECT_EQ(r.error().Message(), kErrInvalidResponse);
      EXPECT_TRUE(r.error().Is(kErrInvalidResponse));
    }
  }
}

TEST(DecodeEnrollmentResponse, OnlyTheFirstValueOfTheFirst64KiBCounts) {
  const std::string good = GoodAnswer().dump();
  // Text after the first JSON value is ignored.
  EXPECT_TRUE(DecodeEnrollmentResponse(good + "garbage", "5511988887777"));
  // Leading spaces bring the total to exactly kEnrollBodyCap, which still decodes. One more space
  // puts the document's end past the cap, so the cut text fails.
  EXPECT_TRUE(DecodeEnrollmentResponse(std::string(kEnrollBodyCap - good.size(), ' ') + good, "5511988887777"));
  auto cut = DecodeEnrollmentResponse(std::string(kEnrollBodyCap - good.size() + 1, ' ') + good, "5511988887777");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), kErrInvalidResponse);
  // A value one byte short and an empty body both fail.
  EXPECT_FALSE(DecodeEnrollmentResponse(good.substr(0, good.size() - 1), "5511988887777"));
  EXPECT_FALSE(DecodeEnrollmentResponse("", "5511988887777"));
}

TEST(DecodeEnrollmentResponse, PhoneMatchComparesDigitsOnly) {
  struct Case {
    std::string returned, sent;
    bool ok;
  };
  // Only digits are compared, so spaces and punctuation on either side do not matter. A returned
  // phone with no digits skips the check, but an extra trailing digit, or a returned digit against
  // an empty sent phone, is a mismatch.
  const Case cases[] = {
      {"+55 (11) 98888-7777", "5511988887777", true},
      {"5511988887777", "+55 11 98888-7777", true},
      {"", "5511988887777", true},
      {"(+)", "5511988887777", true},  // no digits: no check
      {"+55 (11) 98888-7776", "5511988887777", false},
      {"5511988887777", "55119888877770", false},
      {"1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.returned + " vs " + c.sent);
    Json j = GoodAnswer();
    j["instance"]["phone"] = c.returned;
    auto r = DecodeEnrollmentResponse(j.dump(), c.sent);
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), kErrPhoneMismatch);
    }
  }
}

// An exchange over a recording stand-in for the POST.
struct Recorder {
  // Every request passed to the function, in call order.
  std::vector<platform::HttpPostRequest> requests;
  // The answer returned to every call; a test may set it to an HttpBody or to an error.
  base::Result<platform::HttpBody> answer = platform::HttpBody{200, GoodAnswer().dump()};
  // The lambda captures this, so the Recorder must outlive any client holding the function.
  HttpPostFn Fn() {
    return [this](const base::Context&, const platform::HttpPostRequest& r) -> base::Result<platform::HttpBody> {
      requests.push_back(r);
      return answer;
    };
  }
};

// A name with surrounding spaces, to check that it is sent untrimmed.
DeviceInfo Device() { return {"  Balcão 1 ", "linux", "1.0.0"}; }
// An empty display name, to check that it is left out of the body.
WhatsAppIdentity Identity() { return {"5511988887777@s.whatsapp.net", "5511988887777", ""}; }

TEST(HTTPEnrollmentClient, SendsOneJsonPostToTheCanonicalOrigin) {
  Recorder rec;
  HTTPEnrollmentClient client({}, rec.Fn());
  // The origin has a path and a query, and the code is padded and lower-case. The URL uses only
  // the canonical origin plus the fixed enroll path, and the body carries the canonical code.
  auto r = client.Exchange(base::Context::Background(), "https://crm.example/some/path?x=1", " vyd1-abcd-efgh-jklm-npqr-stuv-wxyz-2345-6789 ",
                           Device(), Identity());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Token, "vdt_secret");
  ASSERT_EQ(rec.requests.size(), 1u);
  const auto& q = rec.requests[0];
  EXPECT_EQ(q.url, "https://crm.example/api/desktop/vyn/enroll");
  // A 15 s timeout, a 64 KiB cap for 2xx bodies and a 16 KiB cap for all others.
  EXPECT_EQ(q.timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(q.maxBytes, 65536u);
  EXPECT_EQ(q.maxBytesNon2xx, 16384u);
  std::vector<std::pair<std::string, std::string>> wantHeaders{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  EXPECT_EQ(q.headers, wantHeaders);
  // The device goes untrimmed; empty optional fields are left out.
  EXPECT_EQ(q.body, Json({{"authorizationCode", kCode},
                          {"device", {{"name", "  Balcão 1 "}, {"platform", "linux"}, {"appVersion", "1.0.0"}}},
                          {"whatsapp", {{"jid", "5511988887777@s.whatsapp.net"}, {"phone", "5511988887777"}}}})
                        .dump());
}

TEST(HTTPEnrollmentClient, LocalChecksFailWithoutContactingTheCRM) {
  struct Case {
    std::string name, origin, code;
    DeviceInfo device;
    WhatsAppIdentity whatsapp;
    bool loopback;
    std::string_view want;
  };
  // Every case fails a local check, so the recorder must see no request. A bad code maps to
  // kErrInvalidCode and every other local failure to kErrInvalidRequest. Win32 and windows are
  // refused, while win32 passes below.
  const Case cases[] = {
      {"bad origin", "ftp://crm.example", kCode, Device(), Identity(), false, kErrInvalidRequest},
      {"origin with credentials", "https://a:b@crm.example", kCode, Device(), Identity(), false, kErrInvalidRequest},
      {"http loopback without the option", "http://127.0.0.1:1", kCode, Device(), Identity(), false, kErrInvalidRequest},
      {"bad code", "https://crm.example", "VYD1-ABCD", Device(), Identity(), false, kErrInvalidCode},
      {"blank device name", "https://crm.example", kCode, {" ", "linux", ""}, Identity(), false, kErrInvalidRequest},
      {"platform Win32", "https://crm.example", kCode, {"PC", "Win32", ""}, Identity(), false, kErrInvalidRequest},
      {"platform windows", "https://crm.example", kCode, {"PC", "windows", ""}, Identity(), false, kErrInvalidRequest},
      {"blank jid", "https://crm.example", kCode, Device(), {" ", "55", ""}, false, kErrInvalidRequest},
      {"blank phone", "https://crm.example", kCode, Device(), {"55@s.whatsapp.net", "\t", ""}, false, kErrInvalidRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // {c.loopback} sets the option that allows http on loopback; every case here leaves it off.
    HTTPEnrollmentClient client({c.loopback}, rec.Fn());
    auto r = client.Exchange(base::Context::Background(), c.origin, c.code, c.device, c.whatsapp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(rec.requests.empty());
  }
  // Each accepted platform sends one request, and an empty origin falls back to kDefaultOrigin.
  for (const char* platform : {"linux", "darwin", "win32"}) {
    Recorder rec;
    HTTPEnrollmentClient client({}, rec.Fn());
    EXPECT_TRUE(client.Exchange(base::Context::Background(), "", kCode, {"PC", platform, ""}, Identity())) << platform;
    ASSERT_EQ(rec.requests.size(), 1u);
    EXPECT_EQ(rec.requests[0].url, std::string(kDefaultOrigin) + "/api/desktop/vyn/enroll");
  }
}

TEST(HTTPEnrollmentClient, StatusAndTransportMapping) {
  struct Case {
    std::string name;
    base::Result<platform::HttpBody> answer;
    std::string_view want;
  };
  const std::string good = GoodAnswer().dump();
  // The body is a valid answer in every status case, so the mapping depends on the status alone.
  // 400, 401, 409 and 429 get their own errors. Any other non-2xx status, including 199 and 3xx,
  // and any transport error give kErrUnavailable. A 2xx whose body fails to decode gives
  // kErrInvalidResponse.
  const Case cases[] = {
      {"400", platform::HttpBody{400, good}, kErrInvalidRequest},
      {"401", platform::HttpBody{401, good}, kErrInvalidCode},
      {"409", platform::HttpBody{409, good}, kErrPhoneMismatch},
      {"429", platform::HttpBody{429, good}, kErrTooManyAttempts},
      {"500", platform::HttpBody{500, good}, kErrUnavailable},
      {"403", platform::HttpBody{403, good}, kErrUnavailable},
      {"302", platform::HttpBody{302, good}, kErrUnavailable},
      {"199", platform::HttpBody{199, good}, kErrUnavailable},
      {"300", platform::HttpBody{300, good}, kErrUnavailable},
      {"transport", base::Error("http post: Couldn't connect to server"), kErrUnavailable},
      {"201 with an undecodable body", platform::HttpBody{201, "<html>"}, kErrInvalidResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.answer = c.answer;
    HTTPEnrollmentClient client({}, rec.Fn());
    auto r = client.Exchange(base::Context::Background(), "https://crm.example", kCode, Device(), Identity());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(r.error().Is(c.want));
  }
  Recorder rec;
  // 299 is still 2xx, so it succeeds with the good body.
  rec.answer = platform::HttpBody{299, good};
  EXPECT_TRUE(HTTPEnrollmentClient({}, rec.Fn()).Exchange(base::Context::Background(), "https://crm.example", kCode, Device(), Identity()));
}

TEST(RedactedEnrollmentError, KeepsFixedErrorsInOrderAndHidesTheRest) {
  struct Case {
    std::string name;
    base::Error in;
    std::string_view want;
  };
  // Five fixed errors pass through, even when wrapped several levels deep. Anything else becomes
  // kErrUnavailable, including other CRM kinds and a plain error whose text equals a fixed
  // message.
  const Case cases[] = {
      {"invalid request", CRMError(kErrInvalidRequest), kErrInvalidRequest},
      {"wrapped invalid code", base::Wrap("exchange", CRMError(kErrInvalidCode)), kErrInvalidCode},
      {"phone mismatch", CRMError(kErrPhoneMismatch), kErrPhoneMismatch},
      {"too many attempts", base::Wrap("a", base::Wrap("b", CRMError(kErrTooManyAttempts))), kErrTooManyAttempts},
      {"invalid response", CRMError(kErrInvalidResponse), kErrInvalidResponse},
      {"transport text", base::Error("dial tcp 10.0.0.1: connection refused"), kErrUnavailable},
      {"credential not found", CRMError(kErrCredentialNotFound), kErrUnavailable},
      {"relay's name mismatch", CRMError(kErrNameMismatch), kErrUnavailable},
      {"same text without the kind", base::Error(std::string(kErrPhoneMismatch)), kErrUnavailable},
      {"unavailable", CRMError(kErrUnavailable), kErrUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RedactedEnrollmentError(c.in);
    EXPECT_EQ(out.Message(), c.want);
    EXPECT_TRUE(out.Is(c.want));
    // The redacted error has no cause, so wrapped detail such as transport text is dropped.
    EXPECT_EQ(out.Cause(), nullptr);
  }
  // A chain holding two fixed errors gives the one first in the fixed order, not the outer one.
  base::Error both = base::Wrap("outer", CRMError(kErrInvalidCode));
  // Gives the outer error the too-many-attempts kind while its cause keeps the invalid-code kind.
  both.WithKind(std::string(kErrTooManyAttempts));
  EXPECT_EQ(RedactedEnrollmentError(both).Message(), kErrInvalidCode);
}

}  // namespace
}  // namespace vyn::crm
