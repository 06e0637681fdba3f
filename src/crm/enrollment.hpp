#pragma once
// Enrollment: the authorization code and origin parsers, the records sent and received, and the
// HTTPS exchange of a code for a device token. Everything here is stateless and may be called
// from any thread.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "crm/types.hpp"
#include "platform/http_client.hpp"

namespace vyn::crm {

// The enrollment endpoint below the origin, and the exchange's limits.
inline constexpr std::string_view kEnrollPath = "/api/desktop/vyn/enroll";
inline constexpr std::chrono::seconds kEnrollTimeout{15};
inline constexpr size_t kEnrollErrorBodyCap = 16384;
inline constexpr size_t kEnrollBodyCap = 65536;
inline constexpr std::string_view kEnrollmentKind = "vyn-desktop-enrollment";
inline constexpr std::string_view kInstanceProvider = "vyn-desktop";

struct OriginOptions {
  bool AllowLoopbackHTTP = false;
};

struct DeviceInfo {
  std::string Name;
  std::string Platform;    // "linux", "darwin" or "win32"
  std::string AppVersion;
};
constexpr auto JsonFields(base::RecordOf<DeviceInfo>) {
  return base::Fields("CrmDeviceInfo", base::Field("name", &DeviceInfo::Name),
                      base::Field("platform", &DeviceInfo::Platform),
                      base::Field("appVersion", &DeviceInfo::AppVersion, base::kOmitEmpty));
}
void to_json(base::Json& j, const DeviceInfo& d);
void from_json(const base::Json& j, DeviceInfo& d);

struct WhatsAppIdentity {
  std::string JID;
  std::string Phone;
  std::string DisplayName;
};
constexpr auto JsonFields(base::RecordOf<WhatsAppIdentity>) {
  return base::Fields("WhatsAppIdentity", base::Field("jid", &WhatsAppIdentity::JID),
                      base::Field("phone", &WhatsAppIdentity::Phone),
                      base::Field("displayName", &WhatsAppIdentity::DisplayName, base::kOmitEmpty));
}
void to_json(base::Json& j, const WhatsAppIdentity& w);
void from_json(const base::Json& j, WhatsAppIdentity& w);

struct EnrollmentResult {
  std::string Token;
  std::string DeviceUUID;
  TenantIdentity Tenant;
  InstanceIdentity Instance;
  int ProtocolVersion = 0;
};

// The normalized (upper-case) code of a bare code, an https link with a "code" parameter or an
// enrollment payload (JSON); kErrInvalidCode otherwise.
base::Result<std::string> ParseAuthorizationCode(std::string_view input);

// The canonical origin "scheme://host[:port]" (default kDefaultOrigin for blank input), or
// kErrInvalidOrigin, kErrOriginCredentials or kErrOriginHTTPS. Plain http only on a loopback
// host and only when allowed.
base::Result<std::string> ParseCRMOrigin(std::string_view raw, bool allowLoopbackHTTP);

// Every character other than 0-9 removed.
std::string DigitsOnly(std::string_view phone);

// Decodes a 2xx enrollment answer (at most kEnrollBodyCap bytes of it are looked at), checks it
// is plausible and that its instance phone matches sentPhone. kErrInvalidResponse or
// kErrPhoneMismatch on failure. Pure.
base::Result<EnrollmentResult> DecodeEnrollmentResponse(std::string_view body, std::string_view sentPhone);

// The fixed error of a non-2xx status.
base::Error EnrollmentStatusError(int status);

class EnrollmentClient {
 public:
  virtual ~EnrollmentClient() = default;
  // Exchanges the authorization input for a device token at origin. Errors are the fixed ones.
  virtual base::Result<EnrollmentResult> Exchange(const base::Context& ctx, const std::string& origin,
                                                  const std::string& authorizationCode, const DeviceInfo& device,
                                                  const WhatsAppIdentity& whatsapp) = 0;
};

// The one POST the client makes; tests may replace it.
using HttpPostFn = std::function<base::Result<platform::HttpBody>(const base::Context&, const platform::HttpPostRequest&)>;

// Stateless apart from its settings; safe to share between threads.
class HTTPEnrollmentClient : public EnrollmentClient {
 public:
  explicit HTTPEnrollmentClient(OriginOptions options = {}, HttpPostFn post = platform::HttpPost,
                                std::chrono::milliseconds timeout = kEnrollTimeout);
  base::Result<EnrollmentResult> Exchange(const base::Context& ctx, const std::string& origin,
                                          const std::string& authorizationCode, const DeviceInfo& device,
                                          const WhatsAppIdentity& whatsapp) override;

 private:
  OriginOptions options_;
  HttpPostFn post_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vyn::crm
