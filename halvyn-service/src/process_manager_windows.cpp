// Kill-on-close job object on Windows. The core is created suspended, assigned to the job and only
// then resumed, so not one instruction of it runs outside the job.

// windows.h must come before shellapi.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "process_manager.h"
#include "runtime_state.h"

namespace halvyn::service {

namespace {

// wchar_t is 16 bits wide on Windows, so each UTF-16 unit becomes one wchar_t unchanged, surrogate
// pairs included.
std::wstring wide(const std::string& text) {
  std::u16string converted = utf8ToUtf16(text);
  return std::wstring(converted.begin(), converted.end());
}

// Nulls the caller's variable, so closing it a second time does nothing. resume() and the
// destructor of WindowsCoreProcess both close _thread and rely on this.
void closeHandle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

// Allocated by the WindowsCoreProcess constructor and freed by copyOutput. The pipe handle is only
// borrowed: the process object closes it after the reader thread has ended.
struct CopyJob {
  HANDLE pipe;
  std::shared_ptr<CoreOutputSink> sink;
};

// Reads until ReadFile fails, which happens once all write ends are closed or when finishOutput()
// cancels the pending read. The sink runs on this thread and gets raw chunks of up to 4096 bytes
// cut at any point, so a line or a UTF-8 character may be split between two calls.
DWORD WINAPI copyOutput(LPVOID parameter) {
  std::unique_ptr<CopyJob> job(static_cast<CopyJob*>(parameter));
  char buffer[4096];
  while (true) {
    DWORD read = 0;
    if (!ReadFile(job->pipe, buffer, sizeof buffer, &read, nullptr) || read == 0) return 0;
    // Without a usable sink the bytes are dropped but reading goes on, because a full pipe would
    // block the core in its next write.
    if (job->sink && *job->sink) (*job->sink)(std::string_view(buffer, read));
  }
}

// Owns the process, thread and pipe handles of one core. _mutex guards _thread and _ended, while
// _outputMutex guards _reader, so a slow finishOutput() does not hold up kill().
class WindowsCoreProcess final : public CoreProcess {
 public:
  WindowsCoreProcess(PROCESS_INFORMATION info, HANDLE outRead, std::shared_ptr<CoreOutputSink> sink)
      : _process(info.hProcess), _thread(info.hThread), _pid(info.dwProcessId), _outRead(outRead) {
    auto* job = new CopyJob{_outRead, std::move(sink)};
    _reader = CreateThread(nullptr, 0, copyOutput, job, 0, nullptr);
    // No thread took the job over, so it is freed here; finishOutput() then finds a null _reader
    // and returns at once.
    if (_reader == nullptr) delete job;
  }

  // The order matters: the core is terminated so that wait() can return, the reader is stopped
  // next, and only then is the pipe it reads from closed. A core that was never resumed ends the
  // same way.
  ~WindowsCoreProcess() override {
    {
      std::lock_guard lock(_mutex);
      if (!_ended) TerminateProcess(_process, 1);
    }
    wait();
    finishOutput();
    closeHandle(_outRead);
    closeHandle(_thread);
    closeHandle(_process);
  }

  long pid() const override { return static_cast<long>(_pid); }

  // To be called after the core has ended: on a running one the 500 ms would pass and the reader
  // would be stopped, losing later output. A repeated call finds _reader null and returns.
  void finishOutput() override {
    std::lock_guard lock(_outputMutex);
    if (_reader == nullptr) return;
    // What the ended process wrote is read to the pipe's end; a child of the core may still hold
    // the pipe, so after a short wait the pending read is stopped (again, should the reader not
    // have reached ReadFile yet).
    if (WaitForSingleObject(_reader, 500) == WAIT_TIMEOUT) {
      do {
        // This reaches only a read that is pending at this moment. While the reader is inside the
        // sink it has no effect, and the loop tries again 50 ms later.
        CancelSynchronousIo(_reader);
      } while (WaitForSingleObject(_reader, 50) == WAIT_TIMEOUT);
    }
    closeHandle(_reader);
  }

  void resume() override {
    std::lock_guard lock(_mutex);
    // The handle is null after the first call, so a second resume() does nothing.
    if (_thread != nullptr) {
      ResumeThread(_thread);
      closeHandle(_thread);
    }
  }

  void kill() override {
    std::lock_guard lock(_mutex);
    if (!_ended) TerminateProcess(_process, 1);
  }

  // Blocks until the core ends, then returns an empty string for exit code 0 and a text otherwise.
  // A core ended by kill() gives "exit status 1", the code passed to TerminateProcess.
  std::string wait() override {
    WaitForSingleObject(_process, INFINITE);
    DWORD code = 0;
    // Locked only after the blocking wait; held during it, the mutex would keep kill() from ever
    // ending the core.
    std::lock_guard lock(_mutex);
    _ended = true;
    if (!GetExitCodeProcess(_process, &code)) return "wait: " + windowsErrorText(GetLastError());
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }

 private:
  HANDLE _process;
  HANDLE _thread;
  DWORD _pid;
  HANDLE _outRead;
  HANDLE _reader = nullptr;
  std::mutex _outputMutex;
  std::mutex _mutex;
  bool _ended = false;
};

class WindowsProcessManager final : public ProcessManager {
 public:
  explicit WindowsProcessManager(HANDLE job) : _job(job) {}
  ~WindowsProcessManager() override {
    // An exception leaving a destructor would end the service, so a failed close is dropped here;
    // callers who need the error call close() themselves.
    try {
      close();
    } catch (...) {
    }
  }

  std::unique_ptr<CoreProcess> startSuspended(const CoreLaunch& launch,
                                              std::shared_ptr<CoreOutputSink> sink) override {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
      throw std::runtime_error("CreatePipe failed: " + windowsErrorText(GetLastError()));
    }
    // Both ends were created inheritable, but the read end belongs to the service alone.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

    // The core reads the service's own standard input; hand it over as an inheritable copy.
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE inheritedInput = nullptr;
    if (input != nullptr && input != INVALID_HANDLE_VALUE) {
      DuplicateHandle(GetCurrentProcess(), input, GetCurrentProcess(), &inheritedInput, 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = inheritedInput;
    startup.StartupInfo.hStdOutput = outWrite;
    startup.StartupInfo.hStdError = outWrite;

    // The core inherits its standard handles and nothing else the service may hold inheritable
    // (its listening sockets among them).
    HANDLE inherited[2] = {outWrite, inheritedInput};
    // A null handle must not be in the list, so without a standard input only the pipe's write end
    // is counted.
    const SIZE_T inheritedCount = inheritedInput != nullptr ? 2 : 1;
    SIZE_T attributeSize = 0;
    // This first call is expected to fail; it only reports the buffer size needed.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<unsigned char> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) != 0;
    // Kept apart from `listed`: if the update below fails, the list was still initialised and must
    // be deleted.
    const bool initialised = listed;
    listed = listed &&
             UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                       inheritedCount * sizeof(HANDLE), nullptr, nullptr) != 0;
    if (listed) startup.lpAttributeList = attributes;

    std::wstring application = wide(launch.executable);
    // CreateProcessW may write into the command line, so it gets a mutable buffer rather than
    // c_str().
    std::wstring commandLine = wide(windowsCommandLine(launch.executable, launch.arguments));
    std::wstring workDir = wide(launch.workingDirectory);
    PROCESS_INFORMATION info{};
    BOOL created =
        listed
            ? CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                 EXTENDED_STARTUPINFO_PRESENT,
                             nullptr, launch.workingDirectory.empty() ? nullptr : workDir.c_str(),
                             &startup.StartupInfo, &info)
            : FALSE;
    // Read before the cleanup calls, which could overwrite the last error.
    DWORD error = listed ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    if (initialised) DeleteProcThreadAttributeList(attributes);
    // The service must drop its own write end, or the reader would never see the end of the pipe
    // after the core exits.
    closeHandle(outWrite);
    closeHandle(inheritedInput);
    if (!created) {
      closeHandle(outRead);
      throw std::runtime_error("CreateProcess " + launch.executable + ": " +
                               windowsErrorText(error));
    }
    return std::make_unique<WindowsCoreProcess>(info, outRead, std::move(sink));
  }

  // Call this between startSuspended() and resume(). After close() there is no job left and the
  // call returns without assigning anything.
  void assign(CoreProcess& process) override {
    std::lock_guard lock(_mutex);
    if (_job == nullptr || process.pid() <= 0) return;
    // These two rights are what AssignProcessToJobObject requires of the process handle.
    HANDLE handle = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE,
                                static_cast<DWORD>(process.pid()));
    if (handle == nullptr) throw std::runtime_error(windowsErrorText(GetLastError()));
    BOOL assigned = AssignProcessToJobObject(_job, handle);
    DWORD error = GetLastError();
    CloseHandle(handle);
    if (!assigned) {
      throw std::runtime_error("AssignProcessToJobObject failed: " + windowsErrorText(error));
    }
  }

  void close() override {
    std::lock_guard lock(_mutex);
    if (_job == nullptr) return;
    HANDLE job = _job;
    // Cleared before closing, so a failed CloseHandle is reported once and the handle is not
    // closed again by the destructor.
    _job = nullptr;
    if (!CloseHandle(job)) {
      throw std::runtime_error("CloseHandle failed: " + windowsErrorText(GetLastError()));
    }
  }

 private:
  std::mutex _mutex;
  HANDLE _job;
};

}  // namespace

std::unique_ptr<ProcessManager> newCoreProcessManager() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) throw std::runtime_error(windowsErrorText(GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  std::memset(&limits, 0, sizeof limits);
  // Closing the last handle to the job, which also happens when the service itself dies, makes
  // Windows terminate the processes in it.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    DWORD error = GetLastError();
    CloseHandle(job);
    throw std::runtime_error("SetInformationJobObject failed: " + windowsErrorText(error));
  }
  return std::make_unique<WindowsProcessManager>(job);
}

std::string executableName(std::string_view base) { return std::string(base) + ".exe"; }

std::string ownExecutablePath() {
  std::wstring buffer(32768, L'\0');
  DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A result equal to the buffer size means the path was cut off, so it counts as a failure too.
  if (size == 0 || size >= buffer.size()) {
    throw std::runtime_error("GetModuleFileName failed: " + windowsErrorText(GetLastError()));
  }
  return utf16ToUtf8(std::u16string(buffer.begin(), buffer.begin() + size));
}

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // The fallback also leaves out the program name, and an argc of 0 gives an empty list.
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) {
    std::wstring arg(wide[i]);
    out.push_back(utf16ToUtf8(std::u16string(arg.begin(), arg.end())));
  }
  LocalFree(wide);
  return out;
}

// Blocks until the program ends and returns its exit code. No job is involved here, so the program
// is not tied to the service's lifetime.
int runInForeground(const std::string& executable, const std::vector<std::string>& arguments) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring application = wide(executable);
  std::wstring commandLine = wide(windowsCommandLine(executable, arguments));
  PROCESS_INFORMATION info{};
  // The console and the standard handles are the service's own.
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info)) {
    throw std::runtime_error("CreateProcess " + executable + ": " +
                             windowsErrorText(GetLastError()));
  }
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  // Stays 1, a failure, if the exit code cannot be read.
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

}  // namespace halvyn::service
