/*
 * Windows answers for the shared path rule, with the temporary folder converted from UTF-16 to
 * UTF-8.
 */
#include <windows.h>

#include "common/runtime_state_folder.h"

namespace halvyn {

char nativePathSeparator() { return '\\'; }

std::string userConfigurationFallback(const EnvironmentLookup&) { return {}; }

std::string systemTemporaryFolder(const EnvironmentLookup&) {
  wchar_t buffer[MAX_PATH + 2] = {};
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  // Zero means failure, and a length above the buffer size means the path did not fit. In both
  // cases the buffer holds no usable path.
  if (length == 0 || length > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring wide(buffer, length);
  // Paths of three characters keep their separator, because "C:" without it is not the drive's
  // root.
  if (wide.size() > 3 && (wide.back() == L'\\' || wide.back() == L'/')) wide.pop_back();
  // The first call only measures; the second fills a string of exactly that size.
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

}  // namespace halvyn
