#pragma once

#include <QVariant>

#include "base/async/task_tracker.h"
#include "channel_messenger.h"
#include "channel_value.h"
#include "shell/shell_ports.h"

namespace halvyn {

// Channel values as the shell reads them, and back: null, bool, integers, double, text, bytes,
// lists and text-keyed maps.
QVariant toQVariant(const ChannelValue& value);
ChannelValue toChannelValue(const QVariant& value);

// The shell's tray port on the runner's "halvyn/tray" channel. A handler's failure answers the
// call with an error: "invalid-arguments" for an argument of the wrong kind, "failed" otherwise.
class MessengerTrayChannel final : public TrayChannel {
 public:
  static constexpr const char* kChannel = "halvyn/tray";

  explicit MessengerTrayChannel(Messenger& messenger) : _messenger(&messenger) {}
  ~MessengerTrayChannel() override;

  void setHandler(Handler handler) override;
  QCoro::Task<void> invoke(std::string method, QVariant argument) override;

  TaskTracker tasks() const { return _tasks; }

 private:
  Messenger* _messenger;
  bool _handlerSet = false;
  TaskTracker _tasks;
};

}  // namespace halvyn
