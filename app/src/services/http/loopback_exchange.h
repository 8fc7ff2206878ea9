#pragma once

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/http/http_types.h"

namespace halvyn {

// Plain HTTP/1.1 to a loopback address, spoken on the calling thread's own event loop. Qt's
// network access hands every exchange to a network thread of its own, so each piece of an answer
// wakes two threads; a local controller that streams a line a second needs neither the thread
// nor TLS. Connections the server leaves open are kept for the next request of the same client.
class LoopbackConnections {
 public:
  LoopbackConnections() = default;
  ~LoopbackConnections();
  LoopbackConnections(const LoopbackConnections&) = delete;
  LoopbackConnections& operator=(const LoopbackConnections&) = delete;

  // An idle open connection to the address, or none.
  QTcpSocket* take(const QHostAddress& address, quint16 port);
  // Keeps a connection whose exchange ended cleanly for the next request.
  void put(QTcpSocket* socket);
  // Closes the idle connections.
  void clear();
  int idleCount() const { return static_cast<int>(_idle.size()); }

  // Whether `host` is an address of this machine's loopback (127.0.0.0/8 or ::1).
  static bool isLoopbackHost(const QString& host);

 private:
  static constexpr std::size_t kIdleLimit = 4;
  std::vector<QPointer<QTcpSocket>> _idle;
};

// One request and its answer on a loopback connection. The callbacks report the connection, the
// head, each piece of the body and the end (a null failure: the answer is whole); none comes
// after abort().
class LoopbackExchange : public std::enable_shared_from_this<LoopbackExchange> {
 public:
  struct Callbacks {
    std::function<void()> connected;
    std::function<void(HttpResponseHead)> head;
    std::function<void(std::string_view)> data;
    std::function<void(std::exception_ptr)> end;
  };

  // `wire` names the loopback address and port; `hostHeader` the host the request is for.
  static std::shared_ptr<LoopbackExchange> start(std::shared_ptr<LoopbackConnections> pool,
                                                 const QUrl& wire, const std::string& hostHeader,
                                                 const std::string& method,
                                                 const HttpHeaders& headers,
                                                 const std::string& body, Callbacks callbacks);
  ~LoopbackExchange();

  void abort();

 private:
  enum class Phase { head, sized, chunkSize, chunkData, chunkEnd, trailer, untilClose, done };

  LoopbackExchange() = default;
  void send();
  void read();
  void parse();
  bool parseHead();
  void body(std::string_view bytes);
  void finish();
  void fail(std::exception_ptr failure);
  void closed(QAbstractSocket::SocketError error);
  void detach();

  std::weak_ptr<LoopbackConnections> _pool;
  QTcpSocket* _socket = nullptr;
  std::string _request;
  std::string _buffer;
  Callbacks _callbacks;
  Phase _phase = Phase::head;
  bool _headOnly = false;
  bool _reusable = false;
  bool _ended = false;
  std::uint64_t _remaining = 0;
  QUrl _url;
};

}  // namespace halvyn
