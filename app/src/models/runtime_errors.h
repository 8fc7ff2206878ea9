#pragma once

#include <stdexcept>
#include <string>

namespace halvyn {

// A failure of the runtime control whose message is the user's text (and a translation key).
class RuntimeStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A change for the running proxy that never reached it: no node resolves to render it for. The
// proxy runs on as it was; the caller reports the change as not applied.
class RuntimeChangeNotApplied : public RuntimeStateError {
 public:
  using RuntimeStateError::RuntimeStateError;
};

// The service ended while it started. The message is the whole start-up failure text, the log
// tail included (for the runtime log); the screen shows only its one-line head, with the exit code.
class RuntimeStartupFailure : public RuntimeStateError {
 public:
  RuntimeStartupFailure(const std::string& message, int exitCode)
      : RuntimeStateError(message), _exitCode(exitCode) {}
  int exitCode() const { return _exitCode; }

 private:
  int _exitCode;
};

// A file of the runtime control could not be written or secured; the message names the path.
class RuntimeFileError : public std::runtime_error {
 public:
  RuntimeFileError(const std::string& message, const std::string& path)
      : std::runtime_error(message + ", path = '" + path + "'"), _path(path) {}
  const std::string& path() const { return _path; }

 private:
  std::string _path;
};

// A routing, TUN or LAN change failed and the earlier runtime could not be brought back, so the
// runtime has been stopped (or was never restored): the connection is lost.
class RoutingRuntimeUnhealthyException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace halvyn
