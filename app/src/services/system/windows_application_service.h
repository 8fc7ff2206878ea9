#pragma once

#include <QCoro/QCoroTask>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "method_channel.h"
#include "models/application_routing_rule.h"

namespace halvyn {

// An installed or running program as the runner lists it.
struct WindowsApplicationInfo {
  std::string displayName;
  std::string executablePath;  // "\" separators
  std::string processName;
  bool running = false;

  // Throws WindowsApplicationFormatError("invalid Windows application") for anything but a
  // program of the platform's naming.
  static WindowsApplicationInfo fromMethodChannelValue(
      const ChannelValue& value, ExecutableNaming naming = kHostExecutableNaming);

  bool operator==(const WindowsApplicationInfo&) const = default;
};

class WindowsApplicationFormatError : public std::runtime_error {
 public:
  WindowsApplicationFormatError() : std::runtime_error("invalid Windows application") {}
};

// One entry per lower-cased process name (the first, unless a later one runs and it does not),
// running ones first, then by lower-cased display name and process name.
std::vector<WindowsApplicationInfo> mergeWindowsApplications(
    const std::vector<WindowsApplicationInfo>& entries);

class WindowsApplicationService {
 public:
  virtual ~WindowsApplicationService() = default;
  virtual QCoro::Task<std::vector<WindowsApplicationInfo>> listApplications() = 0;
  virtual QCoro::Task<std::optional<WindowsApplicationInfo>> pickExecutable() = 0;
  // The program's icon as the runner gives it: 32 x 32 pixels of 4 bytes (blue, green, red,
  // alpha), rows from the top. None when it has none, when the runner cannot tell (a platform
  // error or no such method) and for an answer that is not a byte list.
  virtual QCoro::Task<std::optional<std::vector<std::uint8_t>>> applicationIcon(
      std::string executablePath) = 0;
};

// The runner's application list and executable picker ("halvyn/applications").
class NativeWindowsApplicationService final : public WindowsApplicationService {
 public:
  explicit NativeWindowsApplicationService(Messenger& messenger,
                                           ExecutableNaming naming = kHostExecutableNaming)
      : _channel(messenger, "halvyn/applications"), _naming(naming) {}

  // Malformed entries are skipped and a reply that is no list reads as none; a failed call
  // reaches the caller.
  QCoro::Task<std::vector<WindowsApplicationInfo>> listApplications() override;
  // Nothing when the user cancelled; a malformed entry throws its format error.
  QCoro::Task<std::optional<WindowsApplicationInfo>> pickExecutable() override;
  QCoro::Task<std::optional<std::vector<std::uint8_t>>> applicationIcon(
      std::string executablePath) override;

 private:
  MethodChannel _channel;
  ExecutableNaming _naming;
};

}  // namespace halvyn
