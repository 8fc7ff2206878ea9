#pragma once

#include <cstdint>
#include <memory>

#include "channel_messenger.h"
#include "proxy_watchdog.h"

namespace halvyn::runner {
class SystemProxyController;
}  // namespace halvyn::runner

namespace halvyn::runner {

// Where the system-settings channel hands a checked "setSystemProxy" call. The answer may come
// later (an enable waits until proxy recovery runs); whatever is still waiting when the window
// goes away is answered by cancelQueued.
class SystemProxyRequests {
 public:
  virtual ~SystemProxyRequests() = default;
  // Answers success with whether the settings were applied, or an error.
  virtual void request(bool enabled, std::uint16_t port, PendingReply reply) = 0;
  // Answers every waiting request "application-closed", "Proxy settings were cancelled".
  virtual void cancelQueued() = 0;
  // Gives the user's own settings back when the runner changed them.
  virtual bool restore() = 0;
};

// The requests wait for the recovery watchdog (SystemProxyController); the restore is the
// system proxy store's.
class WatchdogSystemProxy : public SystemProxyRequests {
 public:
  explicit WatchdogSystemProxy(WatchdogLauncher launcher);
  ~WatchdogSystemProxy() override;
  void request(bool enabled, std::uint16_t port, PendingReply reply) override;
  void cancelQueued() override;
  bool restore() override;

 private:
  std::unique_ptr<SystemProxyController> _controller;
};

}  // namespace halvyn::runner
