// The recovery watchdog on Windows: the child inherits exactly four handles through a handle
// list and breaks away from a job the runner runs in, so that closing the job does not end it.

#include <windows.h>

#include <string>
#include <thread>

#include "proxy_watchdog.h"

namespace halvyn::runner {

namespace {

constexpr DWORD kReadyTimeoutMs = 5000;
constexpr DWORD kStopTimeoutMs = 5000;
constexpr DWORD kKillTimeoutMs = 1000;
constexpr DWORD kPathUnits = 32768;

HANDLE toHandle(std::uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

// Decimal digits are the only form parseWatchdogArguments accepts.
std::wstring decimal(HANDLE handle) {
  return std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
}

void closeHandle(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

// Fills `path` from the UTF-8 program name, or from the running executable when the name is empty.
// Invalid UTF-8 fails instead of being replaced, so a different path is never started.
bool executablePath(const std::string& program, std::wstring& path) {
  if (!program.empty()) {
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, program.data(),
                                    static_cast<int>(program.size()), nullptr, 0);
    if (units <= 0) return false;
    path.assign(static_cast<std::size_t>(units), L'\0');
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, program.data(),
                               static_cast<int>(program.size()), path.data(), units) == units;
  }
  std::wstring buffer(kPathUnits, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kPathUnits);
  // A path that fills the buffer may have been cut.
  if (length == 0 || length >= kPathUnits) return false;
  buffer.resize(length);
  path = std::move(buffer);
  return true;
}

// Creates the child from a modifiable copy of the command line.
bool spawnWatchdogProcess(const std::wstring& path, std::wstring commandLine, DWORD flags,
                          STARTUPINFOEXW& startup, PROCESS_INFORMATION& info) {
  // Inheritance must be on for the handle list to work; the list in `startup` then narrows it to
  // the four handles. CreateProcessW may write into the command line, so taking it by value keeps
  // the caller's string intact for a second attempt.
  return CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &startup.StartupInfo, &info) != FALSE;
}

}  // namespace

// Owns both handles. Closing the process handle does not end the process.
struct ProxyWatchdog::Child {
  HANDLE process = nullptr;
  HANDLE stopEvent = nullptr;
  DWORD pid = 0;

  ~Child() {
    closeHandle(process);
    closeHandle(stopEvent);
  }
};

ProxyWatchdog::ProxyWatchdog(std::string program) : _program(std::move(program)) {}

ProxyWatchdog::~ProxyWatchdog() { stop(); }

std::int64_t ProxyWatchdog::childProcessId() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _child ? _child->pid : 0;
}

// The caller must hold `_lock`. The child is forgotten even when it has not ended within the
// time-out.
void ProxyWatchdog::stopChildLocked() {
  if (!_child) return;
  SetEvent(_child->stopEvent);
  WaitForSingleObject(_child->process, kStopTimeoutMs);
  _child.reset();
}

void ProxyWatchdog::stop() {
  std::lock_guard<std::mutex> guard(_lock);
  // Set under the same lock that ensureRunning takes, so no later call can start another child.
  _stopping = true;
  stopChildLocked();
}

bool ProxyWatchdog::ensureRunning(InstanceHandle instanceMutex) {
  // Held through the whole start, including the wait for the ready event, so stop and
  // childProcessId block until it is over.
  std::lock_guard<std::mutex> guard(_lock);
  if (_stopping) return false;
  if (_child) {
    // A zero wait that times out means the process has not ended yet, so the present child is
    // kept.
    if (WaitForSingleObject(_child->process, 0) == WAIT_TIMEOUT) return true;
    stopChildLocked();
  }

  HANDLE self = GetCurrentProcess();
  HANDLE processCopy = nullptr;
  HANDLE mutexCopy = nullptr;
  HANDLE stopEvent = nullptr;
  HANDLE readyEvent = nullptr;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  std::vector<unsigned char> attributeStorage;
  bool keepStopEvent = false;
  bool started = false;

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  std::wstring path;
  // GetCurrentProcess returns a pseudo handle that would mean the child itself over there, so a
  // real handle is duplicated. The chain stops at the first failure; handles not yet made stay
  // null, and closeHandle skips them at the end.
  bool prepared =
      DuplicateHandle(self, self, self, &processCopy,
                      SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0) != FALSE &&
      DuplicateHandle(self, reinterpret_cast<HANDLE>(instanceMutex), self, &mutexCopy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS) != FALSE &&
      (stopEvent = CreateEventW(&inheritable, TRUE, FALSE, nullptr)) != nullptr &&
      (readyEvent = CreateEventW(&inheritable, TRUE, FALSE, nullptr)) != nullptr &&
      executablePath(_program, path);

  // The order must match the fields of WatchdogHandles. The attribute list keeps a pointer to this
  // array rather than a copy, so the array has to live until the list is deleted.
  HANDLE inherited[4] = {processCopy, stopEvent, readyEvent, mutexCopy};
  std::wstring commandLine = L"\"" + path + L"\" --proxy-watchdog";
  for (HANDLE handle : inherited) commandLine += L" " + decimal(handle);

  if (prepared) {
    SIZE_T size = 0;
    // This call is expected to fail; it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributeStorage.resize(size);
    attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
    if (size == 0 || !InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
      // Null keeps the cleanup below from deleting a list that was never initialized. When only
      // the update fails, the pointer stays set, because that list must be deleted.
      attributes = nullptr;
      prepared = false;
    } else if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                          inherited, sizeof inherited, nullptr, nullptr)) {
      prepared = false;
    }
  }

  BOOL inJob = FALSE;
  PROCESS_INFORMATION info{};
  // A null job handle asks whether the process runs in any job at all.
  if (prepared && IsProcessInJob(self, nullptr, &inJob)) {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.lpAttributeList = attributes;
    const DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
    started = spawnWatchdogProcess(path, commandLine,
                                   flags | (inJob ? CREATE_BREAKAWAY_FROM_JOB : 0), startup, info);
    // A job that forbids breakaway: the child stays in it.
    if (!started && inJob) started = spawnWatchdogProcess(path, commandLine, flags, startup, info);
  }

  bool ready = false;
  if (started) {
    CloseHandle(info.hThread);
    // Watching the process too ends the wait at once when the child dies early. That gives
    // WAIT_OBJECT_0 + 1, which counts as not ready; if both are signaled, the lower index wins and
    // the child is ready.
    HANDLE waits[2] = {readyEvent, info.hProcess};
    ready = WaitForMultipleObjects(2, waits, FALSE, kReadyTimeoutMs) == WAIT_OBJECT_0;
    if (ready) {
      // From here the Child owns the process handle and the stop event, so the cleanup below must
      // leave both alone.
      _child = std::make_unique<Child>();
      _child->process = info.hProcess;
      _child->stopEvent = stopEvent;
      _child->pid = info.dwProcessId;
      keepStopEvent = true;
    } else {
      TerminateProcess(info.hProcess, 1);
      // TerminateProcess returns before the process is gone, hence the short wait.
      WaitForSingleObject(info.hProcess, kKillTimeoutMs);
      CloseHandle(info.hProcess);
    }
  }

  if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
  // The child has its own inherited copies, so closing these here takes nothing from it.
  closeHandle(readyEvent);
  if (!keepStopEvent) closeHandle(stopEvent);
  closeHandle(processCopy);
  closeHandle(mutexCopy);
  return ready;
}

// The inherited mutex handle stays open until restoring is over, so the mutex object exists until
// then even if the runner has already gone.
int runProxyWatchdogChild(const WatchdogHandles& handles, const std::function<bool()>& restore) {
  HANDLE process = toHandle(handles.process);
  HANDLE stop = toHandle(handles.stopEvent);
  HANDLE ready = toHandle(handles.readyEvent);
  HANDLE mutex = toHandle(handles.instanceMutex);
  int code = 1;
  if (SetEvent(ready)) {
    HANDLE waits[2] = {process, stop};
    DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 || which == WAIT_OBJECT_0 + 1) {
      // Both the runner's end and a stop request lead to restoring. If all ten attempts fail, the
      // pauses add up to about a second and the result stays 1.
      for (int attempt = 0; attempt < 10; ++attempt) {
        if (restore()) {
          code = 0;
          break;
        }
        Sleep(100);
      }
    }
  }
  CloseHandle(process);
  CloseHandle(stop);
  CloseHandle(ready);
  CloseHandle(mutex);
  return code;
}

}  // namespace halvyn::runner
