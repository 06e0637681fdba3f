/*
 * Wraps the platform file dialog as two page methods. One opens a file under a filter the page
 * names; the other picks a save path, with filters taken from the suggested name, and writes the
 * text there. The dialog pointer is copied into each handler, and when it is null both methods
 * fail before showing anything.
 */
#include "facade/runtime.hpp"

#include <string>
#include <vector>

#include "base/files.hpp"

namespace vyn::facade {

namespace {

// The suggested name's own type first ("contacts.csv" → "*.csv"), then any file.
std::vector<platform::FileFilter> SaveFilters(const std::string& suggested_name) {
  std::vector<platform::FileFilter> filters;
  auto dot = suggested_name.rfind('.');
  // The tests dot > 0 and dot + 1 < size leave ".env" and "notes." with only the any-file filter,
  // while "report.tar.gz" gets "*.gz".
  if (dot != std::string::npos && dot > 0 && dot + 1 < suggested_name.size()) {
    std::string ext = suggested_name.substr(dot + 1);
    filters.push_back({"Arquivos ." + ext, "*." + ext});
  }
  filters.push_back({"Todos os arquivos", "*"});
  return filters;
}

// What the user saves is an ordinary document of theirs: the umask decides who may read it.
constexpr mode_t kDocumentPerm = 0666;

}  // namespace

void BindRuntime(Registry& r, std::shared_ptr<platform::FileDialog> dialog) {
  r.Bind("runtime",
         {
             {"OpenFileDialog",
              Method([dialog](const std::string& title, const std::string& filter_name,
                              const std::string& patterns) -> base::Result<std::string> {
                if (!dialog) return base::Error(platform::kNoFileDialog);
                std::vector<platform::FileFilter> filters;
                // With patterns "*.csv" and no filter name, the filter is shown as "*.csv".
                if (!patterns.empty()) filters.push_back({filter_name.empty() ? patterns : filter_name, patterns});
                return dialog->OpenFile(title, filters);
              })},
             {"SaveTextFile",
              Method([dialog](const std::string& title, const std::string& suggested_name,
                              const std::string& text) -> base::Result<std::string> {
                if (!dialog) return base::Error(platform::kNoFileDialog);
                auto path = dialog->SaveFile(title, suggested_name, SaveFilters(suggested_name));
                // A dialog error or an empty path (a cancel) is returned as it came, and nothing
                // is written.
                if (!path || path->empty()) return path;
                if (auto st = base::WriteFileAtomic(*path, text, kDocumentPerm); !st) {
                  return base::Wrap("não foi possível salvar o arquivo", std::move(st).error());
                }
                return path;
              })},
         });
}

}  // namespace vyn::facade
