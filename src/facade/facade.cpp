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
}

base::Result<std::shared_ptr<instance::Instance>> ActiveInstance(const instance::Manager& m) {
  auto inst = m.Active();
  if (!inst) return base::Error(std::string(kNoInstance));
  return inst;
}

}  // namespace vyn::facade
