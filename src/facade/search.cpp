// "search.Service": message search over every running instance. A facade of its own rather than
// a method of manager.Service: that one is the instance manager's own operations, and a search
// forwards to no single instance either.
#include <string>

#include "facade/facade.hpp"
#include "instance/search.hpp"

namespace vyn::facade {

void BindSearch(Registry& r, instance::Manager& m) {
  r.Bind("search.Service",
         {
             {"SearchMessages", Method([&m](const std::string& text, const instance::SearchFilters& filters,
                                            int limit, const std::string& cursor) {
                return instance::SearchMessages(m, text, filters, limit, cursor);
              })},
         });
}

}  // namespace vyn::facade
