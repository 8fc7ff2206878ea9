/*
 * Opens a TCP connection through one chosen interface as a coroutine. Every step up to the connect
 * runs without suspending; only the connect waits, and there the limit can cut it short.
 */
#include "dial.h"

#include <boost/asio/this_coro.hpp>
#include <stdexcept>

namespace halvyn::service {

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  // An IPv6 host needs brackets to keep its colons apart from the port's, as in "[::1]:443".
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

asio::awaitable<asio::ip::tcp::socket> dialBound(std::shared_ptr<Limit> limit, InterfaceBinder bind,
                                                 DirectInterface iface,
                                                 asio::ip::tcp::endpoint remote) {
  std::string prefix = "dial tcp " + endpointText(remote) + ": ";
  if (limit->ended()) throw std::runtime_error(prefix + limit->error());
  if (!remote.address().is_v4()) throw std::runtime_error(prefix + "address family mismatch");

  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code error;
  socket.open(asio::ip::tcp::v4(), error);
  if (error) throw std::runtime_error(prefix + "socket: " + error.message());
  std::string bindError = bind ? bind(socket.native_handle(), iface) : std::string();
  if (!bindError.empty()) throw std::runtime_error(prefix + bindError);
  // Port 0 lets the system choose the source port.
  socket.bind(asio::ip::tcp::endpoint(asio::ip::address_v4(iface.ip), 0), error);
  if (error) throw std::runtime_error(prefix + "bind: " + error.message());

  {
    // Closing the socket makes a pending connect complete with an error. The lambda refers to the
    // local socket, so the hook's scope must end before the socket is returned.
    ScopedHook closer(limit, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    co_await socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, error));
  }
  // Tested before the connect error, so an aborted connect reports the limit's reason.
  if (limit->ended()) throw std::runtime_error(prefix + limit->error());
  if (error) throw std::runtime_error(prefix + "connect: " + error.message());
  co_return socket;
}

}  // namespace halvyn::service
