#pragma once

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "method_channel.h"
#include "services/platform/process_runner.h"
#include "services/platform/system_paths.h"

namespace halvyn {

// One route row: the adapter's alias, the destination prefix, whether the adapter is hardware.
struct WindowsCaptureRoute {
  std::string interfaceAlias;
  std::string destinationPrefix;
  bool hardwareInterface = false;

  bool operator==(const WindowsCaptureRoute&) const = default;
};

// The route rows that matter for the TUN: on our adapter, or to one of the capture prefixes.
struct WindowsTunRouteSnapshot {
  std::vector<WindowsCaptureRoute> routes;

  // Lenient: anything unreadable gives the empty snapshot, unreadable rows are skipped.
  static WindowsTunRouteSnapshot fromPowerShellJson(const std::string& text);
  // Our "HALVYN" adapter's routes cover at least half of the IPv4 or the IPv6 address space.
  bool hasOwnedCaptureRoute() const;
  // The first adapter that is neither hardware, nor ours, nor `excluded`, holding a capture
  // prefix.
  std::optional<std::string> findCompetingInterface(const std::string& excluded) const;
};

enum class AddressFamily { ipv4, ipv6 };
// Whether the prefixes cover at least half of the family's address space (ranges merged).
bool _hasCaptureCoverage(const std::vector<std::string>& prefixes, AddressFamily family);
// The name holds "halvyn", "clash" or "mihomo" (any case).
bool _isLoopingProxyInterfaceName(const std::string& name);

class NativeRouteFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The runner's answer to "inspectNetworkRoutes".
struct WindowsNativeRouteState {
  std::string outboundInterfaceName;
  WindowsTunRouteSnapshot snapshot;

  // Throws NativeRouteFormatError.
  static WindowsNativeRouteState fromMethodChannelValue(const ChannelValue& value);
};

// The raw answer of "inspectNetworkRoutes" (throws the channel's own errors).
using NativeRouteStateReader = std::function<QCoro::Task<ChannelValue>()>;
NativeRouteStateReader runnerRouteStateReader(std::shared_ptr<MethodChannel> runtimeChannel);

// The scripts, with their placeholders filled in.
std::string outboundInterfaceScript();
std::string routeInspectionScript();
std::string captureRouteWaitScript(Millis remaining, const std::string& excludedInterface);

class WindowsTunRouteInspector {
 public:
  virtual ~WindowsTunRouteInspector() = default;
  virtual QCoro::Task<WindowsTunRouteSnapshot> inspect() = 0;
  virtual QCoro::Task<WindowsTunRouteSnapshot> waitForCaptureRoute(std::string excluded) = 0;
};

// The runner's native inspection, else PowerShell (started by its system path; a script still
// running at its time limit is ended).
class DefaultWindowsTunRouteInspector final : public WindowsTunRouteInspector {
 public:
  static constexpr Millis kPollInterval{50};
  static constexpr Millis kCaptureWait{30000};
  static constexpr Millis kInspectionLimit{8000};

  DefaultWindowsTunRouteInspector(NativeRouteStateReader native, ProcessRunner* processes,
                                  TimerService* timers, EnvironmentLookup environment)
      : _native(std::move(native)),
        _processes(processes),
        _timers(timers),
        _environment(std::move(environment)) {}

  // Throws TunRouteInspectionException.
  QCoro::Task<WindowsTunRouteSnapshot> inspect() override;
  QCoro::Task<WindowsTunRouteSnapshot> waitForCaptureRoute(std::string excluded) override;

  QCoro::Task<std::optional<WindowsNativeRouteState>> _tryReadNativeState();
  QCoro::Task<WindowsTunRouteSnapshot> _runRouteScript(std::string script, Millis limit);

 private:
  NativeRouteStateReader _native;
  ProcessRunner* _processes;
  TimerService* _timers;
  EnvironmentLookup _environment;
};

// The physical interface of the IPv4 default route that is not a proxy tunnel: the runner's
// answer, else the PowerShell query (3 s), else nothing. Only unexpected errors of the runner's
// call reach the caller.
class OutboundInterfaceResolver {
 public:
  static constexpr Millis kFallbackLimit{3000};

  OutboundInterfaceResolver(bool platformIsWindows, NativeRouteStateReader native,
                            ProcessRunner* processes, EnvironmentLookup environment)
      : _windows(platformIsWindows),
        _native(std::move(native)),
        _processes(processes),
        _environment(std::move(environment)) {}

  QCoro::Task<std::optional<std::string>> resolve();

 private:
  bool _windows;
  NativeRouteStateReader _native;
  ProcessRunner* _processes;
  EnvironmentLookup _environment;
};

// The TUN readiness after a start: the capture routes are in place and no other TUN competes.
// Throws TunRouteConflictException, TunRouteReadinessTimeoutException or
// TunRouteInspectionException.
QCoro::Task<void> waitForTunnelRouteReady(WindowsTunRouteInspector* inspector,
                                          std::string outboundInterfaceName);

}  // namespace halvyn
