#pragma once
// The desktop window: a GTK window holding a WebKitGTK view of the bridge server's page.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/file_dialog.hpp"

namespace vyn::platform {

struct WindowConfig {
  std::string title;
  int width = 1280;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  // The view's background until the page paints, as bytes; alpha 255 is opaque.
  uint8_t bg_r = 0, bg_g = 0, bg_b = 0, bg_a = 255;
  std::string program_name;
  // The page's origin ("http://127.0.0.1:PORT"): the view never navigates anywhere else.
  std::string origin;
};

// Opens the window on url and runs the GTK main loop until the window is closed or QuitWindow is
// called; on_ready runs on this thread once the window is shown. Call from the main thread, at
// most once at a time. Fails at once when no display can be opened.
base::Status RunWindow(const WindowConfig& config, const std::string& url, const std::function<void()>& on_ready);

// Closes the running window from any thread; nothing happens when none runs.
void QuitWindow();

// The native single-file open dialog on the window, with these filters in this order. Any thread
// but the GTK one; blocks until the user answers. Returns the chosen path, empty when cancelled.
// Fails when no window is open, or when the window closes while the dialog is up.
base::Result<std::string> OpenFileDialog(const std::string& title, const std::vector<FileFilter>& filters);

// The native save dialog, under the same rules as OpenFileDialog: it starts on suggested_name and
// asks before an existing file is replaced. Returns the chosen path, empty when cancelled; writing
// the file is the caller's.
base::Result<std::string> SaveFileDialog(const std::string& title, const std::string& suggested_name,
                                         const std::vector<FileFilter>& filters);

}  // namespace vyn::platform
