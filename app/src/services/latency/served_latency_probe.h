#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/shared.h"
#include "services/latency/node_latency_probe.h"

namespace halvyn {

// A running child spoken to in lines: what is sent goes to its standard input, and each line of
// its standard output comes back through the `onLine` given at its start. Destroying it ends the
// child.
class LineChild {
 public:
  virtual ~LineChild() = default;
  virtual void send(std::string line) = 0;
};

// Starts `program` with `arguments`; `onLine` gets each output line (without its line end) and
// `onEnded` the child's end or a failed start, both on the caller's thread and never from within
// this call. Returns nothing when the program cannot be started at all.
using StartLineChild = std::function<std::unique_ptr<LineChild>(
    std::string program, std::vector<std::string> arguments,
    std::function<void(std::string)> onLine, std::function<void()> onEnded)>;

// QProcess on a thread of its own: starting the child (a fork of a large process on Linux) and
// reading its output never hold up the caller's event loop.
StartLineChild threadedLineChildStarter();

// The measurement while no runtime service runs, for many nodes through one process: the service
// program in its serving mode ("--icmp-latency-serve"), started by the first measurement and
// ended after `idleEnd` without one. A request is a line "ID HOST TIMEOUT_MS [PORT]" and its
// answer "ID " and the one-shot mode's JSON answer. A child that ends or cannot start gives the
// measurements waiting on it no result; the next measurement starts a new one.
class ServedNodeLatencyProbe final : public NodeLatencyProbe {
 public:
  static constexpr Millis kIdleEnd{20'000};
  // How long past the budget a measurement waits for the child's answer before giving none.
  static constexpr Millis kAnswerGrace{1'000};

  ServedNodeLatencyProbe(StartLineChild start,
                         IcmpNodeLatencyProbe::FindServiceFile findServiceFile,
                         TimerService* timers, bool passNodePort = false,
                         Millis idleEnd = kIdleEnd);
  ~ServedNodeLatencyProbe() override;

  QCoro::Task<std::optional<std::int64_t>> measure(std::string host, std::int64_t port,
                                                   Millis budget) override;

 private:
  struct Channel;

  std::shared_ptr<Channel> _channel();
  void _scheduleIdleEnd();

  StartLineChild _start;
  IcmpNodeLatencyProbe::FindServiceFile _findServiceFile;
  TimerService* _timers;
  bool _passNodePort;
  Millis _idleEnd;
  std::shared_ptr<Channel> _current;
  std::unique_ptr<Timer> _idleTimer;
  std::int64_t _nextId = 0;
  std::shared_ptr<void> _alive = std::make_shared<int>(0);
};

}  // namespace halvyn
