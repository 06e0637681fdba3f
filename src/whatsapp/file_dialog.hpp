#pragma once
// The window's file dialogs, as the services ask for them. The window provides the
// implementation; without a window there is none.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vyn::whatsapp {

struct FileFilter {
  std::string DisplayName;
  std::string Pattern;  // "*.jpg;*.png"
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // A single-file open dialog on the application window; the chosen path, or empty text when the
  // user cancels. May block until the user answers.
  virtual base::Result<std::string> OpenFile(const std::string& title, const std::vector<FileFilter>& filters) = 0;
  // A save dialog starting on suggested_name that asks before replacing a file; the chosen path, or
  // empty text when the user cancels. The caller writes the file.
  virtual base::Result<std::string> SaveFile(const std::string& title, const std::string& suggested_name,
                                             const std::vector<FileFilter>& filters) = 0;
};

// Images, Videos, Audio, Documents, All Files: the filters of the attachment picker.
const std::vector<FileFilter>& attachmentFilters();

// The error of OpenFileDialog when no window provides a dialog.
inline constexpr const char* kNoFileDialog = "no file dialog is available";

}  // namespace vyn::whatsapp
