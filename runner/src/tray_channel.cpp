/*
 * Merges each "setTrayState" map into the kept TrayState, key by key, and answers the calls. A key
 * that is absent or of another type leaves its field as it was, so the app can push just what
 * changed.
 */
#include "tray_channel.h"

namespace halvyn::runner {

void TrayChannelHandler::handle(MethodCall call, PendingReply reply) {
  if (call.method == "setTrayState") {
    setTrayState(call.argument);
    reply.success();
  } else if (call.method == "exitForUpdate") {
    // The answer goes out before the window closes, so the app hears it.
    reply.success();
    if (_actions.requestExit) _actions.requestExit();
  } else {
    reply.notImplemented();
  }
}

void TrayChannelHandler::setTrayState(const ChannelValue& argument) {
  if (!argument.isMap()) return;
  if (const ChannelValue* connected = argument.get("connected"); connected && connected->isBool()) {
    _state.connected = connected->asBool();
    // Runs on each push with a boolean "connected", changed or not, and before the fields below
    // are merged.
    if (_actions.setTrayConnected) _actions.setTrayConnected(_state.connected);
  }
  if (const ChannelValue* mode = argument.get("mode"); mode && mode->isString()) {
    _state.mode = mode->asString();
  }
  if (const ChannelValue* language = argument.get("languageCode");
      language && language->isString()) {
    // Stores "en" for an unknown code, which keeps the field within its five values.
    _state.languageCode = trayLanguage(language->asString());
  }
  if (const ChannelValue* boot = argument.get("startOnBoot"); boot && boot->isBool()) {
    _state.startOnBoot = boot->asBool();
  }
  if (const ChannelValue* able = argument.get("canConnect"); able && able->isBool()) {
    _state.canConnect = able->asBool();
  }
}

}  // namespace halvyn::runner
