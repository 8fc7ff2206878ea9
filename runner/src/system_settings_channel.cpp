/*
 * Checks "setSystemProxy" calls and passes the valid ones on with their reply. WatchdogSystemProxy
 * wraps that reply for the controller, so the answer may come after handle has returned. Its
 * restore goes straight to the proxy store and does not touch the queue.
 */
#include "system_settings_channel.h"

#include "native_channels.h"
#include "system_proxy.h"
#include "system_proxy_controller.h"

namespace halvyn::runner {

namespace {

// Carries the controller's answer to the channel: a store that reports false is still a success
// reply with the value false, not an error.
class ChannelProxyReply : public SystemProxyReply {
 public:
  explicit ChannelProxyReply(PendingReply reply) : _reply(std::move(reply)) {}
  void succeed(bool applied) override { _reply.success(applied); }
  void fail(const std::string& code, const std::string& message) override {
    _reply.error(code, message);
  }

 private:
  PendingReply _reply;
};

}  // namespace

WatchdogSystemProxy::WatchdogSystemProxy(WatchdogLauncher launcher)
    : _controller(std::make_unique<SystemProxyController>(std::move(launcher))) {}

// Defined here because the header only declares SystemProxyController, and the unique_ptr needs
// the complete type to delete it.
WatchdogSystemProxy::~WatchdogSystemProxy() = default;

void WatchdogSystemProxy::request(bool enabled, std::uint16_t port, PendingReply reply) {
  _controller->request(enabled, port, std::make_unique<ChannelProxyReply>(std::move(reply)));
}

void WatchdogSystemProxy::cancelQueued() { _controller->cancelPending(); }

bool WatchdogSystemProxy::restore() { return restoreSystemProxy(); }

void SystemSettingsChannelHandler::handle(MethodCall call, PendingReply reply) {
  if (_smokeTest) {
    reply.error(kSmokeTestDisabled, "System settings are disabled during startup verification");
    return;
  }
  if (call.method != "setSystemProxy") {
    reply.notImplemented();
    return;
  }
  if (!call.argument.isMap()) {
    reply.error(kInvalidArguments, "Proxy settings are missing");
    return;
  }
  const ChannelValue* enabled = call.argument.get("enabled");
  const ChannelValue* port = call.argument.get("port");
  const std::optional<std::int64_t> number = port ? port->toInteger() : std::nullopt;
  // The port is required for a disable as well: a call with "enabled" false and port 0 is refused
  // here, before the store's restore is reached.
  if (!enabled || !enabled->isBool() || !number || *number < 1 || *number > 65535) {
    reply.error(kInvalidArguments, "Proxy settings are invalid");
    return;
  }
  // The range check above makes the narrowing to 16 bits lossless.
  _proxy.request(enabled->asBool(), std::uint16_t(*number), std::move(reply));
}

}  // namespace halvyn::runner
