// The connection tick's interface refresh, the core's connection events and the usage counters,
// handed straight to the controller.
#include "app/runtime_port.h"

namespace halvyn {

namespace {

// The stream is a by-value parameter, so the coroutine frame keeps it alive until cancel() has
// finished, even when the subscription that started it is already destroyed.
QCoro::Task<void> closeStream(std::shared_ptr<ConnectionEventStream> stream) {
  co_await stream->cancel();
}

// One listening to the controller's event stream; the stream's close runs on after cancel().
class StreamSubscription final : public ConnectionEventSubscription {
 public:
  StreamSubscription(std::shared_ptr<ConnectionEventStream> stream, TaskTracker background)
      : _stream(std::move(stream)), _background(std::move(background)) {}
  ~StreamSubscription() override { cancel(); }

  void cancel() override {
    // Makes a repeated cancel harmless, such as an explicit one followed by the destructor's.
    if (!_stream) return;
    _background.start(closeStream(std::move(_stream)), "connection event stream close");
    // The move has already left the pointer null; this spells out the state that the test at the
    // top relies on.
    _stream.reset();
  }

 private:
  std::shared_ptr<ConnectionEventStream> _stream;
  TaskTracker _background;
};

}  // namespace

QCoro::Task<void> RuntimeControllerPort::refreshOutboundInterface() {
  auto controller = _controller;
  co_await controller->refreshOutboundInterface();
}

// The caller has to hold the returned subscription: releasing the last reference runs its
// destructor, which cancels the stream. The listener is attached before the subscription is made.
std::shared_ptr<ConnectionEventSubscription> RuntimeControllerPort::watchConnectionEvents(
    std::function<void(RuntimeConnectionInfo)> onEvent) {
  auto stream = _controller->watchConnectionEvents();
  stream->listen(std::move(onEvent));
  return std::make_shared<StreamSubscription>(std::move(stream), _background);
}

QCoro::Task<RuntimeUsageCounters> RuntimeControllerPort::fetchUsageCounters() {
  auto controller = _controller;
  co_return co_await controller->fetchUsageCounters();
}

QCoro::Task<void> RuntimeControllerPort::applyRouting(RuntimeStartRequest request) {
  auto controller = _controller;
  // Takes the same request type as start(), but isAdministrator is not passed on, because the
  // controller's routing call has no such argument.
  co_await controller->applyRoutingSnapshot(
      request.lanSharing, std::move(request.manifest), request.mixedPort, request.mode,
      std::move(request.node), std::move(request.routingSnapshot), request.scene,
      request.tunEnabled);
}

}  // namespace halvyn
