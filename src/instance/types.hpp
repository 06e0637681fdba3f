#pragma once
// Records and callbacks shared by the manager, the instances and the page bridge.
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"

namespace vyn::instance {

// Sends an event with a JSON payload to the page. May be called from any thread.
using EmitFn = std::function<void(const std::string& event, const base::Json& payload)>;

// Checks that a CRM instance (origin, id) is not linked to another local instance.
using EnrollGuard = std::function<base::Status(const std::string& origin, int64_t crm_instance_id)>;

// An instance event as the page receives it.
struct Envelope {
  std::string Instance;
  base::Json Payload;
};
constexpr auto JsonFields(base::RecordOf<Envelope>) {
  return base::Fields("Envelope", base::Field("instance", &Envelope::Instance),
                      base::Field("payload", &Envelope::Payload));
}
void to_json(base::Json& j, const Envelope& e);
void from_json(const base::Json& j, Envelope& e);

// The summary of one instance shown in the instance rail.
struct Info {
  std::string Name;
  bool Running = false;
  bool Active = false;
  int64_t Epoch = 0;
  std::string WAStatus;
  std::string CRMStatus;
  std::string CRMOrigin;
  int64_t CRMInstanceID = 0;
  std::string CRMInstanceName;
  std::string Error;
};
constexpr auto JsonFields(base::RecordOf<Info>) {
  using R = Info;
  using base::kOmitEmpty;
  return base::Fields("InstanceInfo", base::Field("name", &R::Name), base::Field("running", &R::Running),
                      base::Field("active", &R::Active), base::Field("epoch", &R::Epoch),
                      base::Field("waStatus", &R::WAStatus), base::Field("crmStatus", &R::CRMStatus),
                      base::Field("crmOrigin", &R::CRMOrigin, kOmitEmpty),
                      base::Field("crmInstanceId", &R::CRMInstanceID, kOmitEmpty),
                      base::Field("crmInstanceName", &R::CRMInstanceName, kOmitEmpty),
                      base::Field("error", &R::Error, kOmitEmpty));
}
void to_json(base::Json& j, const Info& i);
void from_json(const base::Json& j, Info& i);

// What the manager reads of an instance's CRM link.
struct CRMLinkState {
  std::string Status;
  std::string Origin;
  int64_t InstanceID = 0;  // the linked CRM instance; 0 when not linked
  std::string InstanceName;
  bool Linked() const { return InstanceID != 0; }
};

// The part of an instance's CRM service that the manager uses.
class CRMLink {
 public:
  virtual ~CRMLink() = default;
  virtual CRMLinkState State() const = 0;
  virtual base::Status DeleteEnrollmentRemote() = 0;
  virtual base::Status PurgeLocalEnrollment() = 0;
};

}  // namespace vyn::instance
