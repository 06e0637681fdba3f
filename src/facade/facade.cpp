#include "facade/facade.hpp"

namespace vyn::facade {

void BindAll(Registry& r, instance::Manager& m) {
  BindWhatsApp(r, m);
  BindContacts(r, m);
  // bulk and crm come here, in that order, as their services are built; until then their calls
  // fail as unknown methods.
  BindManager(r, m);
}

base::Result<std::shared_ptr<instance::Instance>> ActiveInstance(const instance::Manager& m) {
  auto inst = m.Active();
  if (!inst) return base::Error(std::string(kNoInstance));
  return inst;
}

}  // namespace vyn::facade
