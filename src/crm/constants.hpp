#pragma once
// Fixed values of the CRM service that the desktop relies on.
#include <string_view>

namespace vyn::crm {

// The CRM's own HTTPS origin, used when no origin was set.
inline constexpr std::string_view kDefaultOrigin = "https://crm.quil.example";
// Every device token the CRM issues starts with this.
inline constexpr std::string_view kDeviceTokenPrefix = "vdt_";

}  // namespace vyn::crm
