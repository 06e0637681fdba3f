// "crm.Service": the active instance's CRM link as the page sees it.
#include <string>

#include "crm/service.hpp"
#include "facade/facade.hpp"

namespace vyn::facade {

namespace {

using instance::Instance;
using std::string;

// The call keeps the service it started with.
std::shared_ptr<crm::Service> C(Instance& in) { return in.CRMService(); }

}  // namespace

// Every method goes through OnActive, so the argument count and types are checked before the
// active instance is looked up. With no instance registered, a well-formed call fails with
// kNoInstance. C returns a shared pointer that lives until the end of each call's full expression.
void BindCRM(Registry& r, instance::Manager& m) {
  // Each entry is bound as "crm.Service.<Method>". If a name were repeated in this list, only its
  // first handler would be kept.
  r.Bind("crm.Service",
         {
             {"GetState", OnActive(m, [](Instance& in) { return C(in)->GetState(); })},
             {"SetOrigin", OnActive(m, [](Instance& in, const string& origin) { return C(in)->SetOrigin(origin); })},
             {"ConfirmOriginChange",
              OnActive(m, [](Instance& in, const string& origin) { return C(in)->ConfirmOriginChange(origin); })},
             {"Enroll", OnActive(m, [](Instance& in, const string& input, const crm::DeviceInfo& device,
                                       const crm::WhatsAppIdentity& identity) {
                // Enroll takes three positional arguments: a text, then two records decoded by
                // their own from_json. A record that fails to decode reports, for example,
                // "argument 2 must be an object, not 5".
                return C(in)->Enroll(input, device, identity);
              })},
             {"Disconnect", OnActive(m, [](Instance& in) { return C(in)->Disconnect(); })},
             {"Pause", OnActive(m, [](Instance& in) { return C(in)->Pause(); })},
             {"Resume", OnActive(m, [](Instance& in) { return C(in)->Resume(); })},
             {"ConfirmDelivery",
              OnActive(m, [](Instance& in, const crm::ConfirmationRequest& req) { return C(in)->ConfirmDelivery(req); })},
             {"RejectDelivery", OnActive(m, [](Instance& in, const string& id) { return C(in)->RejectDelivery(id); })},
             {"GetDeliveryPreview",
              OnActive(m, [](Instance& in, const string& id) { return C(in)->GetDeliveryPreview(id); })},
             {"GetNextDeliveryPreview", OnActive(m, [](Instance& in) { return C(in)->GetNextDeliveryPreview(); })},
         });
}

}  // namespace vyn::facade
