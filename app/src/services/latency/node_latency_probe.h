#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "services/platform/process_runner.h"
#include "services/runtime/node_latency_errors.h"

namespace halvyn {

// Measures the direct latency of one host.
class NodeLatencyProbe {
 public:
  virtual ~NodeLatencyProbe() = default;
  // Milliseconds, or nothing; never fails.
  virtual QCoro::Task<std::optional<std::int64_t>> measure(std::string host, std::int64_t port,
                                                           Millis budget) = 0;
};

// A host that is safe to put on the one-shot tool's command line: 1 to 253 characters, not
// starting with "-", and an IP literal or letters, digits, "." and "-" only.
bool _isSafeLatencyHost(std::string_view text);

// The host a measurement reaches, trimmed: an internationalised name, or an address written in
// full-width digits and stops, in the ASCII form the core's configuration dials; any other text
// as it stands (the checks above judge it).
std::string latencyTargetHost(std::string_view host);

// The measurement while no runtime service runs: the service program in its one-shot ICMP mode.
class IcmpNodeLatencyProbe final : public NodeLatencyProbe {
 public:
  // The service program's full path, or nothing when it is not installed.
  using FindServiceFile = std::function<std::optional<std::string>(std::string fileName)>;

  // `passNodePort`: the node's port goes to the tool as a fourth argument. The Linux service
  // measures a TCP connect to it where it cannot send the node an ICMP echo; the Windows one
  // always echoes and is called with three.
  IcmpNodeLatencyProbe(ProcessRunner* processes, FindServiceFile findServiceFile,
                       TimerService* timers, bool passNodePort = false)
      : _processes(processes),
        _findServiceFile(std::move(findServiceFile)),
        _timers(timers),
        _passNodePort(passNodePort) {}

  QCoro::Task<std::optional<std::int64_t>> measure(std::string host, std::int64_t port,
                                                   Millis budget) override;
  // One run of "--icmp-latency host milliseconds [port]", within the budget; never fails.
  QCoro::Task<std::optional<std::int64_t>> measureWindowsIcmpLatency(std::string host,
                                                                     Millis budget,
                                                                     std::int64_t port = 0);

 private:
  ProcessRunner* _processes;
  FindServiceFile _findServiceFile;
  TimerService* _timers;
  bool _passNodePort;
  bool _connectNoted = false;  // the process log has said that connects stand in for echoes
};

}  // namespace halvyn
