#pragma once
// The fixed CRM error texts that may reach the user, and the redaction of enrollment errors.
// Each fixed error carries its text as its kind, so callers compare with base::Error::Is and the
// comparison survives wrapping.
#include <string_view>

#include "base/error.hpp"

namespace vyn::crm {

inline constexpr std::string_view kErrInvalidCode = "invalid or expired authorization code";
inline constexpr std::string_view kErrInvalidRequest = "invalid CRM enrollment request";
inline constexpr std::string_view kErrPhoneMismatch = "connected WhatsApp number does not match the CRM instance";
inline constexpr std::string_view kErrTooManyAttempts = "too many CRM enrollment attempts";
inline constexpr std::string_view kErrUnavailable = "CRM enrollment is temporarily unavailable";
inline constexpr std::string_view kErrInvalidResponse = "CRM returned an invalid enrollment response";
inline constexpr std::string_view kErrWhatsAppRequired = "connect WhatsApp before CRM enrollment";
inline constexpr std::string_view kErrOriginChange = "CRM origin change requires confirmation";
inline constexpr std::string_view kErrNotEnrolled = "CRM is not enrolled";
inline constexpr std::string_view kErrCredentialNotFound = "CRM credential not found";
inline constexpr std::string_view kErrStaleConfirmation = "CRM confirmation is invalid or stale";
inline constexpr std::string_view kErrExecutorPaused = "CRM executor is paused";
inline constexpr std::string_view kErrNameMismatch = "o nome enviado não corresponde ao nome da instância no CRM";

// Origin errors of ParseCRMOrigin.
inline constexpr std::string_view kErrInvalidOrigin = "invalid CRM origin";
inline constexpr std::string_view kErrOriginCredentials = "CRM origin must not contain credentials";
inline constexpr std::string_view kErrOriginHTTPS = "CRM origin must use HTTPS";

// A fixed error: message and kind are both text.
base::Error CRMError(std::string_view text);

// Maps any error to a fixed one: the first of invalid request, invalid code, phone mismatch,
// too many attempts and invalid response that err is or wraps; otherwise kErrUnavailable. The
// cause is dropped: transport and relay texts never reach the user through this path.
base::Error RedactedEnrollmentError(const base::Error& err);

}  // namespace vyn::crm
