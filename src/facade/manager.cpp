// "manager.Service": the instance manager as the page sees it.
#include <string>

#include "facade/facade.hpp"

namespace vyn::facade {

// These bind through Method rather than OnActive, so the calls reach the manager itself and never
// fail with kNoInstance. The lambdas hold m by reference, so the manager must outlive the
// registry.
void BindManager(Registry& r, instance::Manager& m) {
  r.Bind("manager.Service",
         {
             {"List", Method([&m] { return m.List(); })},
             {"ActiveName", Method([&m] { return m.ActiveName(); })},
             {"SingleMode", Method([&m] { return m.Single(); })},
             {"SetActive", Method([&m](const std::string& name) { return m.SetActive(name); })},
             {"Create", Method([&m](const std::string& name) { return m.Create(name); })},
             {"Start", Method([&m](const std::string& name) { return m.Start(name); })},
             {"Stop", Method([&m](const std::string& name) { return m.Stop(name); })},
             {"Remove", Method([&m](const std::string& name) { return m.Remove(name); })},
             {"Delete", Method([&m](const std::string& name, const std::string& confirmation, bool force) {
                // force must be a JSON boolean: 1 or "true" fails decoding as "argument 3 must be
                // a boolean", before Delete runs.
                return m.Delete(name, confirmation, force);
              })},
         });
}

}  // namespace vyn::facade
