#include "facade/registry.hpp"

namespace vyn::facade {

void Registry::Bind(std::string_view facade, std::initializer_list<Binding> methods) {
  for (const auto& b : methods) {
    std::string name = std::string(facade) + "." + b.method;
    if (handlers_.emplace(name, b.handler).second) order_.push_back(name);
  }
}

base::Result<base::Json> Registry::Call(const std::string& method, const base::Json& args) const {
  auto it = handlers_.find(method);
  if (it == handlers_.end()) return base::Error("unknown method " + base::Quote(method));
  auto r = it->second(args);
  if (!r && r.error().Kind() == kBadArguments) return base::Wrap(method, r.error());
  return r;
}

}  // namespace vyn::facade
