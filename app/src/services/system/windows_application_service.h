#pragma once

#include <QCoro/QCoroTask>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "method_channel.h"

namespace halvyn {

// An installed or running program as the runner lists it.
struct WindowsApplicationInfo {
  std::string displayName;
  std::string executablePath;  // "\" separators
  std::string processName;
  bool running = false;

  // Throws WindowsApplicationFormatError("invalid Windows application").
  static WindowsApplicationInfo fromMethodChannelValue(const ChannelValue& value);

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
};

// The runner's application list and executable picker ("halvyn/applications").
class NativeWindowsApplicationService final : public WindowsApplicationService {
 public:
  explicit NativeWindowsApplicationService(Messenger& messenger)
      : _channel(messenger, "halvyn/applications") {}

  // Malformed entries are skipped and a reply that is no list reads as none; a failed call
  // reaches the caller.
  QCoro::Task<std::vector<WindowsApplicationInfo>> listApplications() override;
  // Nothing when the user cancelled; a malformed entry throws its format error.
  QCoro::Task<std::optional<WindowsApplicationInfo>> pickExecutable() override;

 private:
  MethodChannel _channel;
};

}  // namespace halvyn
