#pragma once

// A small blocking HTTP/1.1 client for loopback tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace halvyn::service::test {

struct HttpAnswer {
  int status = 0;  // 0 when there was no answer
  std::string body;
  std::map<std::string, std::string> headers;
  std::string error;
};

HttpAnswer httpCall(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& authorization = {}, const std::string& body = {});

// One connection that stays open for request after request.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port);
  ~KeepAliveClient();
  HttpAnswer call(const std::string& method, const std::string& target,
                  const std::string& authorization = {});

 private:
  struct Connection;
  std::unique_ptr<Connection> _connection;
};

// Sends the bytes as they are and reads until the server closes the connection (closed) or
// stops sending for the read guard's time (not closed).
struct RawExchange {
  std::string received;
  bool closed = false;
};
RawExchange rawExchange(std::uint16_t port, const std::string& bytes);

// True once something accepts connections on the port.
bool portListening(std::uint16_t port);

// Opens a streamed GET and hands each body piece to `onPiece` until it returns false. Returns
// the status.
int httpStream(std::uint16_t port, const std::string& target, const std::string& authorization,
               const std::function<bool(const std::string&)>& onPiece);

// Opens a WebSocket and collects text messages until `count` arrived (or the socket ends).
std::vector<std::string> webSocketMessages(std::uint16_t port, const std::string& target,
                                           const std::string& authorization, std::size_t count);

}  // namespace halvyn::service::test
