#pragma once

#include "channel_messenger.h"
#include "system_proxy_requests.h"

namespace halvyn::runner {

// The runner's handler of "halvyn/systemSettings": checks "setSystemProxy" and hands it on. In
// smoke-test mode it refuses every call.
class SystemSettingsChannelHandler {
 public:
  SystemSettingsChannelHandler(bool smokeTest, SystemProxyRequests& proxy)
      : _smokeTest(smokeTest), _proxy(proxy) {}

  void handle(MethodCall call, PendingReply reply);

 private:
  bool _smokeTest;
  SystemProxyRequests& _proxy;
};

}  // namespace halvyn::runner
