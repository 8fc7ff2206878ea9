#pragma once

#include <functional>

#include "channel_messenger.h"
#include "tray_menu.h"

namespace halvyn::runner {

// The runner's handler of "halvyn/tray": the tray state the app pushes and the exit for an
// update. It keeps the tray state; the window acts through the two callbacks.
class TrayChannelHandler {
 public:
  struct Actions {
    std::function<void(bool connected)> setTrayConnected;
    std::function<void()> requestExit;
  };

  explicit TrayChannelHandler(Actions actions) : _actions(std::move(actions)) {}

  void handle(MethodCall call, PendingReply reply);
  const TrayState& state() const { return _state; }

 private:
  void setTrayState(const ChannelValue& argument);

  Actions _actions;
  TrayState _state;
};

}  // namespace halvyn::runner
