// The elevated start through the shell's "runas" verb: Windows shows its elevation prompt and the
// call returns once the user has answered and the process exists.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "elevated_runtime.h"

namespace halvyn::runner {

namespace {

// Strict: invalid UTF-8 gives the empty text.
std::wstring widen(const std::string& text) {
  // MultiByteToWideChar treats a zero length as an error, so empty text is answered here.
  if (text.empty()) return {};
  // The first call only measures. With an explicit length the count has no terminator: the two
  // UTF-8 bytes of "é" give a size of 1.
  const int size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(std::size_t(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(),
                      size);
  return out;
}

// Owns the handle and closes it on destruction, which does not end the process.
class WindowsProcess : public ElevatedProcess {
 public:
  WindowsProcess(HANDLE handle, DWORD pid) : _handle(handle), _pid(pid) {}
  ~WindowsProcess() override { CloseHandle(_handle); }

  std::uint32_t pid() const override { return _pid; }

  Status poll() override {
    // Waiting first tells running from exited without relying on the exit code, since a process
    // may itself exit with 259, the value of STILL_ACTIVE.
    const DWORD wait = WaitForSingleObject(_handle, 0);
    if (wait == WAIT_TIMEOUT) return {State::Running, 0, 0};
    if (wait != WAIT_OBJECT_0) return {State::QueryFailed, 0, std::int32_t(GetLastError())};
    DWORD code = 1;
    if (!GetExitCodeProcess(_handle, &code)) code = 1;
    return {State::Exited, code, 0};
  }

  bool terminate(std::uint32_t exitCode) override {
    // Termination is only started here; use waitForExit() to see the process gone.
    return TerminateProcess(_handle, exitCode) != FALSE;
  }

  void waitForExit(int milliseconds) override { WaitForSingleObject(_handle, DWORD(milliseconds)); }

 private:
  HANDLE _handle;
  DWORD _pid;
};

class WindowsLauncher : public ElevatedLauncher {
 public:
  Result launch(const std::string& executable, const std::vector<std::string>& arguments) override {
    // `info` keeps plain pointers into both strings, so they must live until ShellExecuteExW
    // returns.
    const std::wstring file = widen(executable);
    const std::wstring parameters = widen(windowsParameters(arguments));
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS makes the shell hand back the process handle; NOASYNC makes the call finish
    // its work before returning.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    // An empty path is caught before the shell call, so no prompt appears. That case sets no
    // system error, hence the explicit code below.
    if (file.empty() || !ShellExecuteExW(&info) || !info.hProcess) {
      DWORD error = GetLastError();
      if (file.empty()) error = ERROR_INVALID_PARAMETER;
      return {nullptr, std::int32_t(error)};
    }
    const DWORD pid = GetProcessId(info.hProcess);
    // The handle passes to WindowsProcess, which closes it.
    return {std::make_unique<WindowsProcess>(info.hProcess, pid), 0};
  }
};

}  // namespace

std::unique_ptr<ElevatedLauncher> makeElevatedLauncher() {
  return std::make_unique<WindowsLauncher>();
}

}  // namespace halvyn::runner
