#include "system_settings_channel.h"

#include "native_channels.h"
#include "system_proxy.h"

namespace halvyn::runner {

void DirectSystemProxy::request(bool enabled, std::uint16_t port, PendingReply reply) {
  reply.success(applySystemProxy(enabled, port));
}

bool DirectSystemProxy::restore() { return restoreSystemProxy(); }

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
  if (!enabled || !enabled->isBool() || !number || *number < 1 || *number > 65535) {
    reply.error(kInvalidArguments, "Proxy settings are invalid");
    return;
  }
  _proxy.request(enabled->asBool(), std::uint16_t(*number), std::move(reply));
}

}  // namespace halvyn::runner
