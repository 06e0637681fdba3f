#include "instance/types.hpp"

namespace vyn::instance {

base::Json ToJson(const Envelope& e) {
  base::Json j;
  j["instance"] = e.Instance;
  j["payload"] = e.Payload;
  return j;
}

base::Json ToJson(const Info& i) {
  base::Json j;
  j["name"] = i.Name;
  j["running"] = i.Running;
  j["active"] = i.Active;
  j["epoch"] = i.Epoch;
  j["waStatus"] = i.WAStatus;
  j["crmStatus"] = i.CRMStatus;
  base::PutIfNotEmpty(j, "crmOrigin", i.CRMOrigin);
  base::PutIfNotZero(j, "crmInstanceId", i.CRMInstanceID);
  base::PutIfNotEmpty(j, "crmInstanceName", i.CRMInstanceName);
  base::PutIfNotEmpty(j, "error", i.Error);
  return j;
}

}  // namespace vyn::instance
