#pragma once

// Starting a hidden child whose standard handles are the only ones it inherits: its input from
// NUL, its output and error output into pipes the caller reads. Windows sources only.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "common/windows_text.h"

namespace halvyn {

struct WindowsHandleCloser {
  void operator()(HANDLE handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using WindowsHandle = std::unique_ptr<void, WindowsHandleCloser>;

struct WindowsChildStart {
  enum class Failure { none, pipes, handleList, start };
  Failure failure = Failure::none;
  DWORD error = 0;  // GetLastError() of the failed step
  WindowsHandle process;
  WindowsHandle thread;
  WindowsHandle output;  // read ends; the child holds the write ends
  WindowsHandle errorOutput;
};

// Starts `program` with `arguments` (quoted for the Windows command line) without a console
// window. `flags` are added to the creation flags. With `breakAwayFromJob` it first tries to
// start outside the app's job object and, where the job refuses, inside it.
WindowsChildStart startWindowsChild(const std::string& program,
                                    const std::vector<std::string>& arguments, DWORD flags,
                                    bool breakAwayFromJob);

}  // namespace halvyn
