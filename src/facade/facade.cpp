#include "facade/facade.hpp"

namespace vyn::facade {

void BindAll(Registry& r, instance::Manager& m) {
  BindWhatsApp(r, m);
  BindContacts(r, m);
  BindBulk(r, m);
  BindCRM(r, m);
  BindManager(r, m);
  // Beyond the five: after them, so that their own order stays as it is.
  BindSearch(r, m);
  // Answered on the bridge's own thread. Each reads memory under locks held only for copies and
  // swaps; the manager's lock also covers registering an instance (a few local file-system metadata
  // calls, at start-up and on Create or Delete). Not here: List (waits on an instance's lock held
  // while it starts or stops), crm GetState (the CRM lock is held across vault, store and network
  // calls), GetDeviceIdentity (reads a file), everything that reaches a database or the network.
  r.MarkNoWorker({
      "manager.Service.ActiveName",
      "manager.Service.SingleMode",
      "whatsapp.Service.GetConnectionStatus",
  });
}

base::Result<std::shared_ptr<instance::Instance>> ActiveInstance(const instance::Manager& m) {
  auto inst = m.Active();
  if (!inst) return base::Error(std::string(kNoInstance));
  return inst;
}

}  // namespace vyn::facade
