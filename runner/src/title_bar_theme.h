#pragma once

// The title bar follows the user's light or dark application theme.
//
// This header uses the standard library only: the Windows sources include it.

#include <cstdint>

namespace halvyn::runner {

// Reads "AppsUseLightTheme" of the user's personalisation settings and sets the window manager's
// dark-mode attribute of the window `nativeWindow` (an HWND) to match; when the value cannot be
// read nothing changes. Nothing to do on other systems.
void applyTitleBarTheme(std::uintptr_t nativeWindow);

}  // namespace halvyn::runner
