/*
 * Gives the shared console call an empty body, so callers need no platform check.
 */
#include "runner_console.h"

namespace halvyn::runner {

void attachDiagnosticsConsole() {}

}  // namespace halvyn::runner
