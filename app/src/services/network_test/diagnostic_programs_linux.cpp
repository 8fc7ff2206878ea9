/*
 * Picks the Linux programs, counting a path as present when access() grants this process execute
 * permission.
 */
#include <unistd.h>

#include "services/network_test/diagnostic_programs.h"

namespace halvyn {

DiagnosticPrograms nativeDiagnosticPrograms() {
  return linuxDiagnosticPrograms(
      [](const std::string& path) { return ::access(path.c_str(), X_OK) == 0; });
}

}  // namespace halvyn
