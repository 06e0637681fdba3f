/*
 * Builds the fixed CRM errors, whose kind and message are the same text, and reduces any error to
 * one of five kept texts or the unavailable one.
 */
#include "crm/errors.hpp"

#include <array>
#include <string>

namespace vyn::crm {

base::Error CRMError(std::string_view text) { return base::Error(std::string(text), std::string(text)); }

base::Error RedactedEnrollmentError(const base::Error& err) {
  static constexpr std::array kept{kErrInvalidRequest, kErrInvalidCode, kErrPhoneMismatch, kErrTooManyAttempts,
                                   kErrInvalidResponse};
  for (auto text : kept)
    if (err.Is(text)) return CRMError(text);
  return CRMError(kErrUnavailable);
}

}  // namespace vyn::crm
