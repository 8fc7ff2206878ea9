#pragma once

#include <stdexcept>
#include <string>

namespace halvyn {

// Another TUN adapter holds the system route, so ours cannot take it over.
class TunRouteConflictException : public std::runtime_error {
 public:
  explicit TunRouteConflictException(std::string interfaceAlias)
      : std::runtime_error("Another TUN is using the system route (" + interfaceAlias +
                           "). Close it and reconnect HALVYN."),
        _interfaceAlias(std::move(interfaceAlias)) {}

  const std::string& interfaceAlias() const { return _interfaceAlias; }

 private:
  std::string _interfaceAlias;
};

// The route table could not be read (for instance the query tool failed).
class TunRouteInspectionException : public std::runtime_error {
 public:
  explicit TunRouteInspectionException(std::string detail)
      : std::runtime_error(
            "HALVYN could not inspect Windows TUN routes. Run as administrator and retry. (" +
            detail + ")"),
        _detail(std::move(detail)) {}

  const std::string& detail() const { return _detail; }

 private:
  std::string _detail;
};

// Windows did not install the capture routes of our adapter within the wait.
class TunRouteReadinessTimeoutException : public std::runtime_error {
 public:
  TunRouteReadinessTimeoutException()
      : std::runtime_error(
            "HALVYN TUN initialization timed out before Windows installed the system route. Retry "
            "the connection.") {}
};

}  // namespace halvyn
