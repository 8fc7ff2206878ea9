/*
 * Converts in two calls, one to measure and one to fill. The length is passed explicitly, so no
 * terminator is counted.
 */
#include <windows.h>

#include "common/windows_text.h"

namespace halvyn {

std::wstring windowsWideText(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // Zero means that the conversion failed, which the caller sees as empty text.
  if (size <= 0) return {};
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

}  // namespace halvyn
