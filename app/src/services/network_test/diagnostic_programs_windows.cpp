#include "services/network_test/diagnostic_programs.h"

namespace halvyn {

// Both tools ship in the system folder; they are never looked up on the search path.
DiagnosticPrograms nativeDiagnosticPrograms() {
  return windowsDiagnosticPrograms(processEnvironment);
}

}  // namespace halvyn
