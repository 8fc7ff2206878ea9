/*
 * Answers the administrator check from the process's effective user id, without starting another
 * program.
 */
#include <unistd.h>

#include "services/system/system_settings_controller.h"

namespace halvyn {

QCoro::Task<bool> EffectiveUserAdministratorCheck::isAdministrator() { co_return ::geteuid() == 0; }

}  // namespace halvyn
