// Short-lived children on Windows: CreateProcessW with the three standard handles alone
// inherited (input from NUL, both outputs into pipes), no console window, read to their end on
// the calling thread and one more for the error output.
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/windows_command_line.h"
#include "services/platform/child_process.h"

namespace halvyn {

namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

void readAll(HANDLE read, std::string* into) {
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(read, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    into->append(buffer, count);
  }
}

// A stop terminates the child once it runs, or keeps it from starting.
class TerminatingStopSignal final : public ChildStopSignal {
 public:
  void stop() override {
    std::lock_guard lock(_mutex);
    _stopped = true;
    if (_process) _terminated = TerminateProcess(_process, 1) != 0;
  }
  // False when a stop came first: the child must not start.
  bool attach(HANDLE process) {
    std::lock_guard lock(_mutex);
    _process = process;
    if (_stopped && process) _terminated = TerminateProcess(process, 1) != 0;
    return !_stopped;
  }
  bool terminated() {
    std::lock_guard lock(_mutex);
    return _terminated;
  }

 private:
  std::mutex _mutex;
  bool _stopped = false;
  bool _terminated = false;
  HANDLE _process = nullptr;
};

class Win32ChildRun final : public ChildProcessRun {
 public:
  ChildStopSignal& stopSignal() override { return _stop; }

  ProcessResult runToEnd(const std::string& program,
                         const std::vector<std::string>& arguments) override {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    HANDLE errRead = nullptr;
    HANDLE errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inheritable, 0) ||
        !CreatePipe(&errRead, &errWrite, &inheritable, 0)) {
      for (HANDLE handle : {outRead, outWrite, errRead, errWrite}) HandleCloser{}(handle);
      throw ProcessError("cannot start " + program + ": no pipes");
    }
    Handle ownedOutRead(outRead), ownedOutWrite(outWrite), ownedErrRead(errRead),
        ownedErrWrite(errWrite);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr));

    HANDLE inherited[] = {input.get(), outWrite, errWrite};
    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<unsigned char> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
      throw ProcessError("cannot start " + program + ": no handle list");
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = outWrite;
    startup.StartupInfo.hStdError = errWrite;
    startup.lpAttributeList = attributes;

    const std::wstring path = wide(program);
    std::string text = quoteWindowsArgument(program);
    for (const auto& argument : arguments) text += " " + quoteWindowsArgument(argument);
    std::wstring line = wide(text);
    PROCESS_INFORMATION process{};
    const BOOL created = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                            EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                                        nullptr, nullptr, &startup.StartupInfo, &process);
    const DWORD startError = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    ownedOutWrite.reset();
    ownedErrWrite.reset();
    if (!created) {
      throw ProcessError("cannot start " + program + " (error " + std::to_string(startError) + ")");
    }
    Handle processHandle(process.hProcess);
    Handle threadHandle(process.hThread);
    if (_stop.attach(process.hProcess)) ResumeThread(process.hThread);

    ProcessResult result;
    std::thread errors(readAll, errRead, &result.standardError);
    readAll(outRead, &result.standardOutput);
    errors.join();
    WaitForSingleObject(process.hProcess, INFINITE);
    _stop.attach(nullptr);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exitCode = static_cast<int>(code);
    // A child stopped here or one that ended on an unhandled exception (NTSTATUS error codes).
    result.crashed = _stop.terminated() || (code & 0xC0000000u) == 0xC0000000u;
    return result;
  }

 private:
  TerminatingStopSignal _stop;
};

}  // namespace

std::unique_ptr<ChildProcessRun> createChildProcessRun() {
  return std::make_unique<Win32ChildRun>();
}

}  // namespace halvyn
