#include "support/http_client.h"

#include <sys/socket.h>
#include <sys/time.h>

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
// clang-format on

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <limits>

namespace halvyn::service::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// A guard against a hung test, not a timing check: a read or write that gets nowhere for this
// long fails.
void setGuard(tcp::socket& socket) {
  timeval limit{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

// Kept out of the header so that its users need no Boost. Member order matters: the socket is
// built from the context and must be destroyed before it, which declaring it second ensures.
struct KeepAliveClient::Connection {
  asio::io_context context;
  tcp::socket socket{context};
  // Lives as long as the socket because a read can take in bytes beyond the current response; the
  // next call() must find them here.
  beast::flat_buffer buffer;
};

KeepAliveClient::KeepAliveClient(std::uint16_t port) : _connection(new Connection) {
  _connection->socket.connect(loopback(port));
  setGuard(_connection->socket);
}

// Defined here, where Connection is complete, as unique_ptr needs that to delete it.
KeepAliveClient::~KeepAliveClient() = default;

HttpAnswer KeepAliveClient::call(const std::string& method, const std::string& target,
                                 const std::string& authorization) {
  HttpAnswer answer;
  http::request<http::empty_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (!authorization.empty()) request.set(http::field::authorization, authorization);
  boost::system::error_code error;
  http::write(_connection->socket, request, error);
  http::response<http::string_body> response;
  // Reading is tried only after a complete write, so error keeps the first failure.
  if (!error) http::read(_connection->socket, _connection->buffer, response, error);
  if (error) {
    answer.error = error.message();
    return answer;
  }
  answer.status = static_cast<int>(response.result_int());
  answer.body = response.body();
  return answer;
}

RawExchange rawExchange(std::uint16_t port, const std::string& bytes) {
  RawExchange result;
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(loopback(port));
  setGuard(socket);
  asio::write(socket, asio::buffer(bytes));
  char piece[4096];
  while (true) {
    boost::system::error_code error;
    std::size_t size = socket.read_some(asio::buffer(piece), error);
    result.received.append(piece, size);
    // A reset counts as closed too: a server that closes with input still unread can cause one
    // instead of a plain end of stream.
    if (error == asio::error::eof || error == asio::error::connection_reset) {
      result.closed = true;
      break;
    }
    if (error) break;  // the guard ran out: the server kept the connection open
  }
  return result;
}

HttpAnswer httpCall(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& authorization, const std::string& body) {
  HttpAnswer answer;
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect(loopback(port), error);
  // Returned rather than thrown, so callers can poll a port before anything listens.
  if (error) {
    answer.error = error.message();
    return answer;
  }
  setGuard(socket);
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (!authorization.empty()) request.set(http::field::authorization, authorization);
  if (!body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
  }
  // Must follow the body assignment, since it derives Content-Length from it: a 12-byte body gives
  // 12.
  request.prepare_payload();
  http::write(socket, request, error);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  if (!error) http::read(socket, buffer, response, error);
  if (error) {
    answer.error = error.message();
    return answer;
  }
  answer.status = static_cast<int>(response.result_int());
  answer.body = response.body();
  for (const auto& field : response) {
    // Names keep the spelling the server sent and the map is case-sensitive; of repeated fields
    // the last one stays.
    answer.headers[std::string(field.name_string())] = std::string(field.value());
  }
  return answer;
}

bool portListening(std::uint16_t port) {
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect(loopback(port), error);
  return !error;
}

int httpStream(std::uint16_t port, const std::string& target, const std::string& authorization,
               const std::function<bool(const std::string&)>& onPiece) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(loopback(port));
  // A proxy that held the stream back would leave this read waiting: give up after a while.
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::authorization, authorization);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Beast stops a response body at 8 MB by default, which a long stream would reach.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read_header(socket, buffer, parser);
  int status = static_cast<int>(parser.get().result_int());
  char piece[4096];
  while (!parser.is_done()) {
    parser.get().body().data = piece;
    // The parser moves data and shrinks size as it writes, so both are set anew for each pass.
    parser.get().body().size = sizeof piece;
    boost::system::error_code error;
    http::read_some(socket, buffer, parser, error);
    // need_buffer only says that piece is full; its bytes are still to be handed on.
    if (error == http::error::need_buffer) error = {};
    if (error) break;
    // The body's size now holds the room left over: with 4000 left, 4096 - 4000 = 96 bytes
    // arrived. Zero is possible when only chunk framing was read, and is not passed on.
    std::size_t size = sizeof piece - parser.get().body().size;
    if (size > 0 && !onPiece(std::string(piece, size))) break;
  }
  return status;
}

std::vector<std::string> webSocketMessages(std::uint16_t port, const std::string& target,
                                           const std::string& authorization, std::size_t count) {
  asio::io_context context;
  beast::websocket::stream<tcp::socket> socket(context);
  socket.next_layer().connect(loopback(port));
  // Has to be set before the handshake, the one HTTP request that can carry the header.
  socket.set_option(beast::websocket::stream_base::decorator(
      [authorization](beast::websocket::request_type& request) {
        request.set(http::field::authorization, authorization);
      }));
  socket.handshake("127.0.0.1", target);
  std::vector<std::string> messages;
  while (messages.size() < count) {
    // A fresh buffer for each message, since read() appends to what the buffer holds.
    beast::flat_buffer buffer;
    boost::system::error_code error;
    socket.read(buffer, error);
    if (error) break;
    messages.push_back(beast::buffers_to_string(buffer.data()));
  }
  boost::system::error_code ignored;
  socket.close(beast::websocket::close_code::normal, ignored);
  return messages;
}

}  // namespace halvyn::service::test
