#pragma once
// The window's file dialogs as the rest of the program asks for them. The window provides the
// implementation (the application hands it in); without a window there is none.
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vyn::platform {

// One file-type filter: its name and its patterns separated by ";" ("Imagens", "*.jpg;*.png").
struct FileFilter {
  std::string name;
  std::string patterns;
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

// The error of a dialog asked for while no window provides one.
inline constexpr const char* kNoFileDialog = "no file dialog is available";

// Answers every open dialog with one fixed path and saves like no dialog at all: the stand-in
// that lets a browser walk attach a file where no window can ask the user.
class FixedAnswerFileDialog final : public FileDialog {
 public:
  explicit FixedAnswerFileDialog(std::string path) : path_(std::move(path)) {}
  base::Result<std::string> OpenFile(const std::string&, const std::vector<FileFilter>&) override { return path_; }
  base::Result<std::string> SaveFile(const std::string&, const std::string&, const std::vector<FileFilter>&) override {
    return base::Error(kNoFileDialog);
  }

 private:
  const std::string path_;
};

}  // namespace vyn::platform
