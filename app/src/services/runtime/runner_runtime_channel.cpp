/*
 * Turns each call on the elevated service into one method call on the runner's channel, with its
 * arguments packed as a map. Nothing is caught here, so a failing call ends in the awaiting
 * caller.
 */
#include "services/runtime/runner_runtime_channel.h"

namespace halvyn {

namespace {

// The pid is packed explicitly as a 64-bit value.
ChannelValue pidArgument(std::int64_t pid) { return ChannelMap{{"pid", ChannelValue::int64(pid)}}; }

ChannelValue launchArgument(const std::string& executable, const std::string& config,
                            bool monitorParent) {
  return ChannelMap{
      {"executable", executable}, {"config", config}, {"monitorParent", monitorParent}};
}

}  // namespace

QCoro::Task<std::optional<std::int64_t>> RunnerElevatedServiceChannel::launchElevated(
    std::string executable, std::string config, bool monitorParent) {
  const ChannelValue answer =
      co_await _channel.call("launchElevated", launchArgument(executable, config, monitorParent));
  co_return answer.toInteger();
}

QCoro::Task<std::optional<std::int64_t>> RunnerElevatedServiceChannel::queryElevatedExit(
    std::int64_t pid) {
  const ChannelValue answer = co_await _channel.call("queryElevatedExit", pidArgument(pid));
  co_return answer.toInteger();
}

QCoro::Task<void> RunnerElevatedServiceChannel::terminateElevated(std::int64_t pid) {
  // The answer is dropped; the task only tells that the runner has replied.
  co_await _channel.call("terminateElevated", pidArgument(pid));
}

}  // namespace halvyn
