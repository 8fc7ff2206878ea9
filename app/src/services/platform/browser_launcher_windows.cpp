#include <windows.h>

#include <string>
#include <vector>

#include "common/windows_text.h"
#include "services/platform/browser_launcher.h"

namespace halvyn {

namespace {

// rundll32 is named by its full path as the application, so neither the search path nor the
// working folder can supply another program; the address is one quoted-as-needed argument.
class WindowsBrowserLauncher final : public BrowserLauncher {
 public:
  void open(const std::string& address) override {
    const LaunchCommand command = windowsBrowserCommand(address);
    const std::wstring program = windowsWideText(command.program);
    std::wstring line = windowsWideText(windowsCommandLine(command));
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
