/*
 * Answers by the effective user id, where 0 is root.
 */
#include <unistd.h>

#include "services/platform/superuser.h"

namespace halvyn {

bool processRunsAsSuperuser() { return ::geteuid() == 0; }

}  // namespace halvyn
