/*
 * Builds the name that the mutex takes and that activationChannelName extends, there without smoke
 * mode.
 */
#include "single_instance.h"

namespace halvyn::runner {

std::string instanceMutexName(bool smokeTest, std::int64_t processId) {
  if (smokeTest) return "HALVYN.Windows.Smoke." + std::to_string(processId);
  return "HALVYN.Windows.SingleInstance";
}

}  // namespace halvyn::runner
