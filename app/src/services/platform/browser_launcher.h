#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/platform/system_paths.h"

namespace halvyn {

class BrowserLaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A program named by absolute path and the arguments it gets, one by one: no shell reads them.
struct LaunchCommand {
  std::string program;
  std::vector<std::string> arguments;

  bool operator==(const LaunchCommand&) const = default;
};

// Throws BrowserLaunchError unless `address` is a fully encoded http or https address with a
// host: printable ASCII without blanks or double quotes. Callers encode addresses first
// (QUrl::toEncoded), so a valid web address always passes and nothing else reaches a command
// line.
void checkBrowserAddress(const std::string& address);

// rundll32 under the system folder with "url.dll,FileProtocolHandler" and the address.
LaunchCommand windowsBrowserCommand(const std::string& address,
                                    const EnvironmentLookup& environment = processEnvironment);
// xdg-open by its absolute path with the address.
LaunchCommand linuxBrowserCommand(const std::string& address);

// The command line CreateProcess gets for `command`: each part quoted only when it needs it, by
// the rules the C runtime splits a command line with.
std::string windowsCommandLine(const LaunchCommand& command);

// Opens an address in the user's default browser: starts the platform's opener as a detached
// process and returns once it has started (the browser's own failures are not seen).
class BrowserLauncher {
 public:
  // Why the opener could not hand the address on, in English (the opener's own words when it
  // gave any).
  using Failure = std::function<void(const std::string& reason)>;

  virtual ~BrowserLauncher() = default;
  // Throws BrowserLaunchError for an address checkBrowserAddress refuses or a failed start.
  virtual void open(const std::string& address) = 0;
  // As open, for a caller that can say so when the hand-off fails: the start is not waited for,
  // and `failed` hears, later on the event loop, of a start that failed or an opener that ended
  // with an error (xdg-open finding no browser). An opener that reports nothing (the Windows
  // one) is only started. Throws BrowserLaunchError for an address checkBrowserAddress refuses.
  virtual void openWatched(const std::string& address, Failure failed) {
    (void)failed;
    open(address);
  }
};

std::unique_ptr<BrowserLauncher> createNativeBrowserLauncher();
// Linux: the launcher with another opener's command in place of linuxBrowserCommand.
using BrowserCommand = std::function<LaunchCommand(const std::string& address)>;
std::unique_ptr<BrowserLauncher> createLinuxBrowserLauncher(BrowserCommand command);

}  // namespace halvyn
