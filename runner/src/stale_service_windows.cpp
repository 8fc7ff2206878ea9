// Stale service stop on Windows: the image name is checked through the same handle that ends
// the process, so an id taken over meanwhile cannot be hit.

#include <windows.h>

#include <string>

#include "stale_service.h"

namespace halvyn::runner {

void stopServiceProcess(std::uint32_t pid) {
  if (pid == 0) return;
  HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  std::wstring image(32768, L'\0');
  DWORD length = static_cast<DWORD>(image.size());
  if (QueryFullProcessImageNameW(process, 0, image.data(), &length)) {
    image.resize(length);
    // The service's name is ASCII: any other letter makes the names differ.
    std::string narrow;
    for (wchar_t c : image) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    if (isServiceImagePath(narrow) && TerminateProcess(process, 0)) {
      WaitForSingleObject(process, 2000);
    }
  }
  CloseHandle(process);
}

}  // namespace halvyn::runner
