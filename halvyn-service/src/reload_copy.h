#pragma once

// The file side of a configuration reload, done away from the front's network thread: the named
// file read (through the held state folder in protected mode) and its private copy written with
// the core kept on its private port and the running secret.

#include <memory>
#include <string>

#include "runtime_state.h"

namespace halvyn::service {

struct ReloadCopy {
  unsigned status = 200;  // the HTTP status of a refusal, 200 when the copy was written
  std::string message;
  std::string temporary;  // the copy's path
};

// With `reloadDirectory`, the file (already checked to lie directly in it) is read by its name in
// that held folder; a link there is refused as lying outside it.
ReloadCopy prepareReloadCopy(const std::string& file,
                             const std::shared_ptr<StateDirectory>& reloadDirectory,
                             const std::string& internalAddress, const std::string& secret,
                             const std::string& workDirectory);

void removeQuietly(const std::string& path);

}  // namespace halvyn::service
