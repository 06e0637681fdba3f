// The CRM's enrollment answer: none may crash; an accepted answer passed every check and its
// phone matches the one sent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crm/constants.hpp"
#include "crm/enrollment.hpp"
#include "crm/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyn::crm;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto r = DecodeEnrollmentResponse(s, "+55 11 98888-7777");
  if (r) {
    if (!r->Token.starts_with(kDeviceTokenPrefix) || r->Token.size() <= kDeviceTokenPrefix.size()) __builtin_trap();
    if (r->Tenant.ID <= 0 || r->Instance.ID <= 0 || r->ProtocolVersion != 2 || r->DeviceUUID.empty()) __builtin_trap();
    auto digits = DigitsOnly(r->Instance.Phone);
    if (!digits.empty() && digits != "5511988887777") __builtin_trap();
  } else {
    const auto& m = r.error().Message();
    if (m != kErrInvalidResponse && m != kErrPhoneMismatch) __builtin_trap();
  }
  return 0;
}
