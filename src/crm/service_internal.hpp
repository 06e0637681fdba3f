#pragma once
// Helpers shared by the CRM service's source files: service.cpp (the page's state and operations)
// and service_lifecycle.cpp (start, connection changes, catch-up, unenrollment, shutdown, sync).
#include <string_view>

#include "crm/errors.hpp"
#include "crm/relay.hpp"
#include "crm/types.hpp"

namespace vyn::crm::internal {

// Until the real relay is supplied: the four basic operations succeed and do nothing.
class PlaceholderRelay final : public RelayController {
 public:
  base::Status Start(const base::Context&, const Enrollment&, const std::string&) override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
  base::Status Pause() override { return base::Ok(); }
  base::Status Resume() override { return base::Ok(); }
};

inline base::Error Unavailable() { return CRMError(kErrUnavailable); }

inline bool Is(const crm::Status& s, std::string_view v) { return s == v; }

}  // namespace vyn::crm::internal
