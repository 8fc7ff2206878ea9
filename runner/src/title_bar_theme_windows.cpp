#include <windows.h>
// After windows.h, which it needs.
#include <dwmapi.h>

#include "title_bar_theme.h"

namespace halvyn::runner {

namespace {

// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
constexpr DWORD kImmersiveDarkMode = 20;

}  // namespace

void applyTitleBarTheme(std::uintptr_t nativeWindow) {
  HWND window = reinterpret_cast<HWND>(nativeWindow);
  if (!window) return;
  DWORD light = 1;
  DWORD size = sizeof light;
  if (RegGetValueW(
          HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
          L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS) {
    return;
  }
  const BOOL dark = light == 0 ? TRUE : FALSE;
  DwmSetWindowAttribute(window, kImmersiveDarkMode, &dark, sizeof dark);
}

}  // namespace halvyn::runner
