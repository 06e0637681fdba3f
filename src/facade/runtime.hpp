#pragma once
// "runtime.*": what the desktop framework itself offers the page, beside the five facades. Its
// open-file dialog takes the filter the page asks for, where whatsapp.Service.OpenFileDialog always
// offers the attachment filters.
#include <memory>

#include "facade/registry.hpp"
#include "platform/file_dialog.hpp"

namespace vyn::facade {

// Binds "runtime.OpenFileDialog"(title, filter name, patterns) → chosen path, empty when cancelled.
// Empty patterns mean no filter (any file); a filter without a name is shown by its patterns.
// Binds "runtime.SaveTextFile"(title, suggested name, text) → the path the text was written to,
// empty when cancelled: the page's way to save what it made (an export), since the embedded view
// does not download. The file is replaced whole or not at all.
// dialog null (no window): every call fails with platform::kNoFileDialog.
void BindRuntime(Registry& r, std::shared_ptr<platform::FileDialog> dialog);

}  // namespace vyn::facade
