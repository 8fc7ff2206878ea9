#include "services/platform/superuser.h"

namespace halvyn {

// An elevated process runs the web engine like any other.
bool processRunsAsSuperuser() { return false; }

}  // namespace halvyn
