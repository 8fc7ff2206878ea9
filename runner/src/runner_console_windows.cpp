// A console for the runner's diagnostics on Windows.

#include <windows.h>

#include <cstdio>
#include <iostream>

#include "runner_console.h"

namespace halvyn::runner {

void attachDiagnosticsConsole() {
  if (AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!IsDebuggerPresent() || !AllocConsole()) return;
  FILE* stream = nullptr;
  freopen_s(&stream, "CONOUT$", "w", stdout);
  freopen_s(&stream, "CONOUT$", "w", stderr);
  // The C++ streams follow the reopened C streams.
  std::ios::sync_with_stdio(true);
  std::cout.clear();
  std::cerr.clear();
}

}  // namespace halvyn::runner
