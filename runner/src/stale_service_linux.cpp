// Stale service stop on Linux: the process is held through a pidfd from before its program is
// checked, so the signal cannot reach a process that took over the id meanwhile (the app's
// release wait ends a leftover service the same way).

#include <climits>
#include <cstdlib>

#include "common/service_process.h"
#include "stale_service.h"

namespace halvyn::runner {

std::optional<std::string> processEnvironmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void stopServiceProcess(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  stopProcessRunning(pid, "HALVYNService", 2000);
}

}  // namespace halvyn::runner
