#pragma once

#include <QCoro/QCoroTask>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/async/clock.h"
#include "models/runtime_connection_info.h"

namespace halvyn {

// The core's "/logs" web socket, read at the info level and turned into connection events. The
// socket is reopened 250 ms after it dropped or failed, for as long as the stream is listened to;
// nothing is reported but the events. Listen once; cancel once to stop for good.
class ConnectionEventStream {
 public:
  static constexpr Millis kReconnectDelay{250};
  static constexpr Millis kOpenTimeout{3000};

  ConnectionEventStream(QUrl controllerBaseUrl, std::string secret, TimerService* timers);
  ~ConnectionEventStream();
  ConnectionEventStream(const ConnectionEventStream&) = delete;
  ConnectionEventStream& operator=(const ConnectionEventStream&) = delete;

  // Starts the pump; `onEvent` gets each event in order. A second call does nothing.
  void listen(std::function<void(RuntimeConnectionInfo)> onEvent);
  // Stops the pump and closes the current socket; no event follows.
  QCoro::Task<void> cancel();
  // The pump has left its loop.
  bool closed() const;
  // Sockets opened so far (each attempt counts once its opening succeeded).
  int connections() const;

  // "ws(s)://host:port/<base path>/logs?level=info".
  static QUrl logsUrl(const QUrl& controllerBaseUrl);

  struct State;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace halvyn
