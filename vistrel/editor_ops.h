#pragma once

#include <optional>
#include <string>

#include "native/window_access.h"

namespace kelvane::vistrel {

// Whether a window title names the wanted place: the " - Roblox Studio"
// suffix and surrounding white space are ignored, and one trailing "*" (an
// unsaved place) may follow the name.
bool editorTitleMatches(const std::string& windowTitle, const std::string& wanted);

// The id ("pid/window") of the one editor window showing `title`; with a
// non-empty `editor` id equal to it, that window is also asked to close.
// Failures are CodeErrors.
std::string nativeEditor(native::WindowAccess& windows, const std::string& title,
                         const std::string& editor);

bool nativeEditorGone(native::WindowAccess& windows, const std::string& editor);

bool studioMinimized(native::WindowAccess& windows, const std::optional<std::string>& title);

}  // namespace kelvane::vistrel
