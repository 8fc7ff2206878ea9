#pragma once

#include <cstdint>

#include "channel_messenger.h"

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

// Applies each request at once through the system proxy store.
class DirectSystemProxy : public SystemProxyRequests {
 public:
  void request(bool enabled, std::uint16_t port, PendingReply reply) override;
  void cancelQueued() override {}
  bool restore() override;
};

}  // namespace halvyn::runner
