/*
 * Keeps each bound name's handler in a hash map and the same names in a vector, in first-bound
 * order, for listing. Bind and MarkNoWorker fill these during setup, while Call and NeedsNoWorker
 * only read them. Call adds the method's name only to errors of kind kBadArguments.
 */
#include "facade/registry.hpp"

#include <algorithm>
#include <stdexcept>

namespace vyn::facade {

void Registry::Bind(std::string_view facade, std::initializer_list<Binding> methods) {
  for (const auto& b : methods) {
    std::string name = std::string(facade) + "." + b.method;
    // A name that is already bound keeps its first handler and is not listed a second time.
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

void Registry::MarkNoWorker(std::initializer_list<std::string_view> methods) {
  for (auto m : methods) {
    std::string name(m);
    if (!handlers_.contains(name)) throw std::logic_error("marking an unbound method " + name);
    if (!NeedsNoWorker(name)) no_worker_.push_back(std::move(name));
  }
}

bool Registry::NeedsNoWorker(std::string_view method) const {
  return std::find(no_worker_.begin(), no_worker_.end(), method) != no_worker_.end();
}

}  // namespace vyn::facade
