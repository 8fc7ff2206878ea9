#pragma once

// What the service reads from and rewrites in the core configuration, and how it forms the core's
// arguments, so that the core's controller listens only on a private loopback port.
//
// The configuration can be megabytes long, so lines are scanned by hand. White space inside a
// controller or secret line is horizontal only: an empty value never reaches into the next line.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvyn::service {

inline constexpr const char* kDefaultControllerAddress = "127.0.0.1:19090";
inline constexpr const char* kCoreConfigPrefix = ".halvyn-core-";
inline constexpr const char* kCoreConfigSuffix = ".yaml";

struct ProxyConfigInfo {
  std::string controllerAddress;  // public controller address, host and port
  std::string secret;             // bearer secret; empty when the configuration has none
};

// Reads the first external-controller line and the first secret line, at any indentation.
// Throws the address error of normalizeControllerAddr.
ProxyConfigInfo parseProxyConfig(std::string_view config);

// White space, then quote characters (" and '), then white space removed from both ends.
std::string trimYamlScalar(std::string_view text);

// "host:port" with an empty host read as 127.0.0.1 and an IPv6 host in brackets; a URL gives its
// host part. Throws "external-controller is empty", "external-controller is missing port: %s",
// "external-controller port is invalid: %s" or the splitter's error.
std::string normalizeControllerAddr(std::string_view text);

// The same host rules without errors: text that does not split into host and port is returned
// unchanged.
std::string normalizeListenAddr(std::string_view text);

// Splits "host:port" or "[host]:port". Returns false and sets `error` when it cannot.
bool splitHostPort(std::string_view text, std::string& host, std::string& port, std::string& error);

// 127.0.0.1 with a port the system reports free right now; nothing holds it afterwards.
std::string reserveLoopbackAddress();

// 127.0.0.1 with a port for the core's private controller, held while this object lives: it is
// bound with the shared-address option and never listened on, so the system hands the port to no
// other program, while the core, whose listener takes the same option, can still listen on it.
// With `hold` false (Windows, where a shared bind would let any program take a port) the port is
// only picked, as reserveLoopbackAddress does. Throws "listen tcp 127.0.0.1:0: <reason>".
class LoopbackPortHold {
 public:
  explicit LoopbackPortHold(bool hold);
  ~LoopbackPortHold();
  LoopbackPortHold(const LoopbackPortHold&) = delete;
  LoopbackPortHold& operator=(const LoopbackPortHold&) = delete;

  const std::string& address() const { return _address; }

 private:
  struct Socket;
  std::unique_ptr<Socket> _socket;
  std::string _address;
};

// Every external-controller line pointed at `address` (indentation, key and a trailing comment
// kept), or one such line appended when there is none.
std::string rewriteExternalController(std::string_view config, std::string_view address);

// rewriteExternalController, and the core's own (top-level) secret made the running secret: a
// top-level secret line that says otherwise gets the running value, and a document without one
// gets one appended. Whatever a configuration says, the core never runs without the bearer check
// or with another bearer than the front's.
std::string rewriteControllerAccess(std::string_view config, std::string_view address,
                                    std::string_view secret);

// Writes the configuration as rewriteControllerAccess leaves it into a new ".halvyn-core-*.yaml"
// file in `directory` and returns its path. A failed write removes the file.
std::string writeCoreConfig(std::string_view config, std::string_view address,
                            std::string_view secret, const std::string& directory);

// Removes every ".halvyn-core-*.yaml" file in `directory`; failures are ignored.
void cleanupStaleCoreConfigs(const std::string& directory);
bool isCoreConfigName(std::string_view name);

// The first config option's path: "-f" or "--config" with a following argument, or "-f=" /
// "--config=" joined; a bare option at the end is passed over. Empty when there is none. Read as
// the core reads its options: "-f", "--config" and "-d" take the next argument as their value,
// whatever it begins with, so "-d -f x" names no configuration.
std::string findConfigPath(const std::vector<std::string>& args);

// A copy of `args` whose first config option names `path` (same form), or with "-f" and `path`
// appended when there is no config option.
std::vector<std::string> replaceConfigPath(const std::vector<std::string>& args,
                                           const std::string& path);

// A copy of `args` whose first "-d" option names `directory`, or with "-d" and `directory`
// appended when there is none.
std::vector<std::string> replaceHomeDirectory(const std::vector<std::string>& args,
                                              const std::string& directory);

// The core's arguments: the config option pointed at the temporary configuration, then the home
// directory option pointed at the work directory.
std::vector<std::string> coreArguments(const std::vector<std::string>& args,
                                       const std::string& coreConfigPath,
                                       const std::string& workDirectory);

}  // namespace halvyn::service
