#include "app/runtime_port.h"

namespace halvyn {

QCoro::Task<void> RuntimeControllerPort::stop() {
  auto controller = _controller;
  co_await controller->stop();
}

}  // namespace halvyn
