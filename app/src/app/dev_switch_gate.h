#pragma once

// Whether this build reads the developer switches (app/dev_backend_switches.h). Only builds
// compiled with HALVYN_DEVELOPMENT_SWITCHES do (every build but a release one); a release build
// leaves the arguments and the environment as they are, whatever they hold.

#include <cstdlib>
#include <string>
#include <vector>

#include "app/running_app.h"

namespace halvyn {

#ifdef HALVYN_DEVELOPMENT_SWITCHES
inline constexpr bool kDevSwitchesBuilt = true;
#else
inline constexpr bool kDevSwitchesBuilt = false;
#endif

// Takes the developer switches off `arguments` (after those of the switches file that
// HALVYN_DEV_SWITCHES_FILE names, so that the command line's come last and win) and applies them
// to `environment`; the error lines of malformed switches (the app must not start then).
inline std::vector<std::string> takeDevBackendSwitches(std::vector<std::string>& arguments,
                                                       RunningAppEnvironment& environment) {
  if constexpr (!kDevSwitchesBuilt) {
    return {};
  } else {
    std::vector<std::string> given;
    if (const char* file = std::getenv(kDevSwitchesFileVariable); file && *file) {
      std::vector<std::string> errors;
      given = readDevSwitchesFile(file, &errors);
      if (!errors.empty()) return errors;
    }
    given.insert(given.end(), arguments.begin(), arguments.end());
    DevSwitchParse parsed = parseDevBackendSwitches(given);
    if (!parsed.errors.empty()) return parsed.errors;
    arguments = std::move(parsed.remaining);
    return applyDevBackendSwitches(parsed.switches, environment);
  }
}

}  // namespace halvyn
