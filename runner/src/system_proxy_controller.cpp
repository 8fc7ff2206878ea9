/*
 * Queues proxy requests behind one watchdog start and answers them together once its outcome is
 * known. The first queued request begins the start, later ones only join the queue. pollStartup,
 * called by the timer and by the start thread's post, takes the result and hands it to complete,
 * which empties the queue; cancelPending empties it with failures instead.
 */
#include "system_proxy_controller.h"

#include <QMetaObject>
#include <QPointer>

#include "system_proxy.h"

namespace halvyn::runner {

SystemProxyController::SystemProxyController(WatchdogLauncher launcher, ApplyFunction apply,
                                             QObject* parent)
    : QObject(parent), _launcher(std::move(launcher)), _apply(std::move(apply)) {
  if (!_apply) {
    _apply = [](bool enabled, std::uint16_t port) { return applySystemProxy(enabled, port); };
  }
  // The start thread also posts its result; the timer delivers it should that post be lost.
  _pollTimer.setInterval(100);
  connect(&_pollTimer, &QTimer::timeout, this, &SystemProxyController::pollStartup);
}

SystemProxyController::~SystemProxyController() { cancelPending(); }

void SystemProxyController::request(bool enabled, std::uint16_t port,
                                    std::unique_ptr<SystemProxyReply> reply) {
  // A disable that arrives behind a queued enable must wait its turn: run at once, it would be
  // undone by the older enable.
  if (!enabled && _queue.empty()) {
    reply->succeed(_apply(false, port));
    return;
  }
  _queue.push_back(Request{enabled, port, std::move(reply)});
  if (_queue.size() > 1) return;  // a start is in progress; this request waits for it

  _pollTimer.start();
  QPointer<SystemProxyController> self(this);
  bool begun = _startup.begin(
      [self] {
        // Runs on the start thread; the controller cancels the start before it goes away.
        QMetaObject::invokeMethod(self.data(), &SystemProxyController::pollStartup,
                                  Qt::QueuedConnection);
      },
      _launcher);
  if (!begun) {
    // No start thread will report, so the queue is answered here; otherwise later requests would
    // wait behind it forever.
    _pollTimer.stop();
    complete(false);
  }
}

void SystemProxyController::pollStartup() {
  ProxyWatchdogStartup::Result result = _startup.takeResult();
  if (!result.done) return;
  _pollTimer.stop();
  complete(result.started);
}

void SystemProxyController::complete(bool watchdogRunning) {
  std::deque<Request> batch;
  // Emptied before the replies run, so a request made from within a reply begins a new start and
  // does not change the batch being walked.
  batch.swap(_queue);
  for (Request& request : batch) {
    // A disable needs no watchdog: with an enable and a disable queued and the start failed, the
    // enable is refused and the disable still restores.
    if (!request.enabled || watchdogRunning) {
      request.reply->succeed(_apply(request.enabled, request.port));
    } else {
      request.reply->fail(kProxyRecoveryUnavailable, kProxyRecoveryUnavailableMessage);
    }
  }
}

void SystemProxyController::cancelPending() {
  _startup.cancel();
  _pollTimer.stop();
  std::deque<Request> batch;
  batch.swap(_queue);
  for (Request& request : batch) request.reply->fail(kApplicationClosed, kProxySettingsCancelled);
}

}  // namespace halvyn::runner
