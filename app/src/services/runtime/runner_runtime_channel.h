/*
 * Declares the elevated service that reaches the runner through a method channel, and the name of
 * that channel, which other code opens as well.
 */
#pragma once

#include "method_channel.h"
#include "services/runtime/service_supervisor.h"

namespace halvyn {

// Shared so that runtime_assembly.cpp opens its route channel under the same name.
inline constexpr char kRuntimeChannelName[] = "halvyn/runtime";

// The elevated service through the runner's "halvyn/runtime" channel.
class RunnerElevatedServiceChannel final : public ElevatedServiceChannel {
 public:
  explicit RunnerElevatedServiceChannel(Messenger& messenger)
      : _channel(messenger, kRuntimeChannelName) {}

  QCoro::Task<std::optional<std::int64_t>> launchElevated(std::string executable,
                                                          std::string config,
                                                          bool monitorParent) override;
  QCoro::Task<std::optional<std::int64_t>> queryElevatedExit(std::int64_t pid) override;
  QCoro::Task<void> terminateElevated(std::int64_t pid) override;

 private:
  MethodChannel _channel;
};

}  // namespace halvyn
