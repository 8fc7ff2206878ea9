#pragma once

// A small blocking HTTP/1.1 client for loopback tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
