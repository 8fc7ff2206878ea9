// Stale service stop on Windows: the image name is checked through the same handle that ends
// the process, so an id taken over meanwhile cannot be hit.

#include <windows.h>

#include <string>

#include "common/windows_text.h"
#include "stale_service.h"

namespace halvyn::runner {

namespace {

std::string utf8(const std::wstring& text) {
  // The explicit length leaves the terminator out of the count; for an empty text this call
  // returns 0 and the result stays empty.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                  0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes,
                      nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> processEnvironmentValue(const std::string& name) {
  const std::wstring wideName = windowsWideText(name);
  DWORD units = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  // The size asked for here includes the terminator, so a variable that is set but empty gives 1
  // and is told apart from a missing one.
  if (units == 0) return std::nullopt;
  std::wstring value(units, L'\0');
  units = GetEnvironmentVariableW(wideName.c_str(), value.data(), units);
  // The second call returns the length without the terminator; the resize drops that extra
  // character.
  value.resize(units);
  return utf8(value);
}

void stopServiceProcess(std::uint32_t pid) {
  if (pid == 0) return;
  // One handle carries the rights for all three steps: query the image, terminate, wait.
  HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  std::wstring image(32768, L'\0');
  DWORD length = static_cast<DWORD>(image.size());
  if (QueryFullProcessImageNameW(process, 0, image.data(), &length)) {
    image.resize(length);
    if (isServiceImagePath(utf8(image)) && TerminateProcess(process, 0)) {
      // TerminateProcess returns before the process is gone, hence the wait; its result is not
      // looked at.
      WaitForSingleObject(process, 2000);
    }
  }
  CloseHandle(process);
}

}  // namespace halvyn::runner
