// The instance mutex in the session's namespace, and the show request to the first instance
// through its activation pipe (the Qt window's own QLocalServer, see activation_listener.h).

#include <windows.h>

#include <chrono>

#include "single_instance.h"

namespace halvyn::runner {

namespace {

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::string windowsErrorText(DWORD error) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  for (DWORD i = 0; i < length; ++i) {
    if (buffer[i] != L'\r' && buffer[i] != L'\n') {
      text.push_back(buffer[i] < 0x80 ? static_cast<char>(buffer[i]) : '?');
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  return "error " + std::to_string(error) + (text.empty() ? "" : ": " + text);
}

using Clock = std::chrono::steady_clock;

DWORD millisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

// One overlapped read or write of the pipe that ends by the deadline; false when it did not
// complete in time (it is cancelled then) or failed.
bool transfer(HANDLE pipe, bool write, void* data, DWORD size, DWORD& done,
              Clock::time_point deadline) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return false;
  BOOL started = write ? WriteFile(pipe, data, size, nullptr, &overlapped)
                       : ReadFile(pipe, data, size, nullptr, &overlapped);
  bool ok = started || GetLastError() == ERROR_IO_PENDING;
  if (ok && WaitForSingleObject(overlapped.hEvent, millisecondsLeft(deadline)) != WAIT_OBJECT_0) {
    CancelIo(pipe);
    ok = false;
  }
  // After a cancel the wait lets the system finish with the buffer before it goes away.
  ok = GetOverlappedResult(pipe, &overlapped, &done, TRUE) && ok;
  CloseHandle(overlapped.hEvent);
  return ok;
}

}  // namespace

InstanceMutex::Outcome InstanceMutex::create(const std::string& name,
                                             std::unique_ptr<InstanceMutex>& mutex,
                                             std::string* failure) {
  HANDLE handle = CreateMutexW(nullptr, TRUE, (L"Local\\" + widen(name)).c_str());
  DWORD error = GetLastError();
  if (handle == nullptr) {
    if (error == ERROR_ACCESS_DENIED) return Outcome::HeldElsewhere;
    if (failure != nullptr)
      *failure = "cannot create the mutex " + name + ": " + windowsErrorText(error);
    return Outcome::Failed;
  }
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    return Outcome::HeldElsewhere;
  }
  mutex.reset(new InstanceMutex(reinterpret_cast<InstanceHandle>(handle)));
  return Outcome::Acquired;
}

InstanceMutex::~InstanceMutex() {
  HANDLE handle = reinterpret_cast<HANDLE>(_handle);
  ReleaseMutex(handle);
  CloseHandle(handle);
}

std::shared_ptr<const InstanceHandle> InstanceMutex::duplicate() const {
  HANDLE self = GetCurrentProcess();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(self, reinterpret_cast<HANDLE>(_handle), self, &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return std::shared_ptr<const InstanceHandle>(
      new InstanceHandle(reinterpret_cast<InstanceHandle>(copy)), [](const InstanceHandle* h) {
        CloseHandle(reinterpret_cast<HANDLE>(*h));
        delete h;
      });
}

std::string InstanceMutex::runtimeFolder() { return {}; }

std::string activationChannelName() {
  // Pipe names are seen by every session, the mutex by its own only: the session id keeps one
  // logon's request from reaching another's instance.
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
  return "\\\\.\\pipe\\" + instanceMutexName(false, 0) + "." + std::to_string(session);
}

bool activateRunningInstance(int waitMs) {
  const std::wstring name = widen(activationChannelName());
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs > 0 ? waitMs : 0);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (;;) {
    // Identification only: whoever serves the pipe may learn who asks, never act as this user.
    pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                       nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    // Every instance of the pipe busy: wait for one, within the time left.
    if (GetLastError() != ERROR_PIPE_BUSY) return false;
    const DWORD left = millisecondsLeft(deadline);
    if (left == 0 || !WaitNamedPipeW(name.c_str(), left)) return false;
  }
  // The first instance may bring its window to the front: a process in the background may not
  // take the foreground by itself, the one the user just started may hand it on.
  ULONG server = 0;
  if (GetNamedPipeServerProcessId(pipe, &server)) AllowSetForegroundWindow(server);

  std::string message = std::string(kShowMainWindowMessage) + "\n";
  DWORD done = 0;
  bool reached =
      transfer(pipe, true, message.data(), static_cast<DWORD>(message.size()), done, deadline) &&
      done == message.size();
  char answer = 0;
  reached =
      reached && transfer(pipe, false, &answer, 1, done, deadline) && done == 1 && answer == '1';
  CloseHandle(pipe);
  return reached;
}

}  // namespace halvyn::runner
