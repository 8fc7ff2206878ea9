#pragma once

// The runner's side of the app's "setSystemProxy": enabling waits until the recovery watchdog is
// known to run, so the system proxy never points at the local port without someone to put the
// user's settings back. Requests are answered one by one, in arrival order.

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "proxy_watchdog.h"
#include "proxy_watchdog_startup.h"

namespace halvyn::runner {

inline constexpr const char* kProxyRecoveryUnavailable = "proxy-recovery-unavailable";
inline constexpr const char* kProxyRecoveryUnavailableMessage =
    "Unable to start system proxy recovery. Restart HALVYN directly from Windows.";
inline constexpr const char* kApplicationClosed = "application-closed";
inline constexpr const char* kProxySettingsCancelled = "Proxy settings were cancelled";

// The answer to one request; exactly one of the two is called, once.
class SystemProxyReply {
 public:
  virtual ~SystemProxyReply() = default;
  // The request ran: `applied` is the result of the store's transaction.
  virtual void succeed(bool applied) = 0;
  virtual void fail(const std::string& code, const std::string& message) = 0;
};

class SystemProxyController final : public QObject {
  Q_OBJECT

 public:
  // Enables (port) or restores the system proxy; true on success.
  using ApplyFunction = std::function<bool(bool enabled, std::uint16_t port)>;

  // `apply` defaults to the platform's system proxy.
  explicit SystemProxyController(WatchdogLauncher launcher, ApplyFunction apply = {},
                                 QObject* parent = nullptr);
  // Answers what is still queued as cancelled.
  ~SystemProxyController() override;

  // The port has been checked by the caller (1 to 65535 when enabling). A disable with nothing
  // queued runs at once; everything else waits for the watchdog start that the first queued
  // request begins.
  void request(bool enabled, std::uint16_t port, std::unique_ptr<SystemProxyReply> reply);

  // The window is going away: the start in progress reports nothing any more and every queued
  // request is answered "application-closed".
  void cancelPending();

  bool hasPending() const { return !_queue.empty(); }

 private:
  struct Request {
    bool enabled;
    std::uint16_t port;
    std::unique_ptr<SystemProxyReply> reply;
  };

  void pollStartup();
  void complete(bool watchdogRunning);

  WatchdogLauncher _launcher;
  ApplyFunction _apply;
  ProxyWatchdogStartup _startup;
  QTimer _pollTimer;
  std::deque<Request> _queue;
};

}  // namespace halvyn::runner
