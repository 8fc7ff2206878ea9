/*
 * Gives the Linux program names and data folder.
 */
#include "models/json_readers.h"
#include "services/runtime/runtime_paths.h"

namespace halvyn {

std::string programFileName(const std::string& baseName) { return baseName; }

std::string userDataFallback(const EnvironmentLookup& environment) {
  std::string data = trimText(environment("XDG_DATA_HOME").value_or(""));
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory specification asks, and HOME is
  // tried next.
  if (!data.empty() && data.front() == '/') return data;
  const std::string home = trimText(environment("HOME").value_or(""));
  if (!home.empty() && home.front() == '/') return home + "/.local/share";
  return {};
}

}  // namespace halvyn
