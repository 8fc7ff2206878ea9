#pragma once

#include <functional>
#include <vector>

#include "channel_messenger.h"
#include "native_applications.h"

class QWidget;

namespace halvyn::runner {

// The runner's handler of "halvyn/applications" (served in smoke-test mode too). Calls for the
// application list wait together for one discovery run.
class ApplicationsChannelHandler {
 public:
  ApplicationsChannelHandler(NativeApplications& applications, std::function<QWidget*()> owner);
  ~ApplicationsChannelHandler();

  void handle(MethodCall call, PendingReply reply);

  // For the window's teardown: stops the run and answers every waiting call
  // "application-closed"; closes an open picker, whose calls get null.
  void cancel();
  std::size_t waitingCount() const { return _waiting.size(); }
  std::size_t pickingCount() const { return _picking.size(); }

 private:
  void finish(std::optional<ChannelList> entries, const std::string& error);
  void answerPicks(std::optional<ChannelMap> entry);

  NativeApplications& _applications;
  std::function<QWidget*()> _owner;
  std::vector<PendingReply> _waiting;
  std::vector<PendingReply> _picking;
  bool _running = false;
  std::shared_ptr<int> _generation = std::make_shared<int>(0);
};

}  // namespace halvyn::runner
