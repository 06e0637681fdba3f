#include "facade/runtime.hpp"

#include <string>
#include <vector>

namespace vyn::facade {

void BindRuntime(Registry& r, std::shared_ptr<whatsapp::FileDialog> dialog) {
  r.Bind("runtime",
         {
             {"OpenFileDialog",
              Method([dialog](const std::string& title, const std::string& filter_name,
                              const std::string& patterns) -> base::Result<std::string> {
                if (!dialog) return base::Error(whatsapp::kNoFileDialog);
                std::vector<whatsapp::FileFilter> filters;
                if (!patterns.empty()) filters.push_back({filter_name.empty() ? patterns : filter_name, patterns});
                return dialog->OpenFile(title, filters);
              })},
         });
}

}  // namespace vyn::facade
