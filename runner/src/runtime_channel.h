#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "channel_messenger.h"
#include "elevated_runtime.h"
#include "route_inspection.h"

namespace halvyn::runner {

// The runner's handler of "halvyn/runtime": the route table and the runtime service started with
// raised rights, which the handler owns until it ends or the window goes away. In smoke-test mode
// it refuses every call.
class RuntimeChannelHandler {
 public:
  struct Environment {
    bool smokeTest = false;
    QString runnerFolder;  // the only places the service may start from: this folder and
                           // its "bin" folder
    std::uint32_t runnerPid = 0;
  };

  RuntimeChannelHandler(Environment environment, ElevatedLauncher& launcher,
                        RouteInspector& routes);
  ~RuntimeChannelHandler();

  void handle(MethodCall call, PendingReply reply);

  // For the window's teardown: ends a held service with exit code 0, waits up to 2 s for it and
  // releases it.
  void endHeldProcess();
  std::uint32_t heldPid() const { return _held ? _held->pid() : 0; }

  // The service program's file name on this system.
  static QString serviceProgramName();

 private:
  void launchElevated(const ChannelValue& argument, PendingReply& reply);
  void queryElevatedExit(const ChannelValue& argument, PendingReply& reply);
  void terminateElevated(const ChannelValue& argument, PendingReply& reply);
  bool ownsProcess(const ChannelValue& argument) const;
  QString allowedServicePath(const QString& requested) const;

  Environment _environment;
  ElevatedLauncher& _launcher;
  RouteInspector& _routes;
  std::unique_ptr<ElevatedProcess> _held;
};

}  // namespace halvyn::runner
