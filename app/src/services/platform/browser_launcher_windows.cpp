#include <windows.h>

#include <string>
#include <vector>

#include "services/platform/browser_launcher.h"

namespace halvyn {

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// rundll32 is named by its full path as the application, so neither the search path nor the
// working folder can supply another program; the address is one quoted-as-needed argument.
class WindowsBrowserLauncher final : public BrowserLauncher {
 public:
  void open(const std::string& address) override {
    const LaunchCommand command = windowsBrowserCommand(address);
    const std::wstring program = wide(command.program);
    std::wstring line = wide(windowsCommandLine(command));
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), buffer.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                        &process)) {
      throw BrowserLaunchError("cannot start " + command.program + ": error " +
                               std::to_string(GetLastError()));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
};

}  // namespace

std::unique_ptr<BrowserLauncher> createNativeBrowserLauncher() {
  return std::make_unique<WindowsBrowserLauncher>();
}

}  // namespace halvyn
