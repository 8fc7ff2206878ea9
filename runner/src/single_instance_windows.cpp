// The instance mutex in the session's namespace and the show message to the first instance.

#include <windows.h>

#include "single_instance.h"

namespace halvyn::runner {

namespace {

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

unsigned showMainWindowMessage() {
  static const UINT message = RegisterWindowMessageW(widen(kShowMainWindowMessage).c_str());
  return message;
}

InstanceMutex::Outcome InstanceMutex::create(const std::string& name,
                                             std::unique_ptr<InstanceMutex>& mutex) {
  HANDLE handle = CreateMutexW(nullptr, TRUE, (L"Local\\" + widen(name)).c_str());
  DWORD error = GetLastError();
  if (handle == nullptr) {
    return error == ERROR_ACCESS_DENIED ? Outcome::HeldElsewhere : Outcome::Failed;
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

bool activateRunningInstance() {
  HWND window = FindWindowW(kMainWindowClass, widen(kMainWindowTitle).c_str());
  if (window == nullptr) return false;
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(window, showMainWindowMessage(), 0, 0, SMTO_ABORTIFHUNG, 2000,
                             &result) != 0;
}

}  // namespace halvyn::runner
