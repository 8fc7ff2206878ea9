#pragma once

namespace halvyn {

// Whether the process runs as the system's superuser (root on Linux). Windows has no account the
// web engine refuses to run under, so there it is always false.
bool processRunsAsSuperuser();

}  // namespace halvyn
