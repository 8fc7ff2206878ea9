#pragma once

// TCP connections that leave through one chosen interface: the socket is bound to the interface
// before it is bound to the interface's address and connected, all under a cancellable limit.

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "direct_interfaces.h"
#include "limit.h"

namespace halvyn::service {

using InterfaceBinder = std::function<std::string(std::intptr_t, const DirectInterface&)>;

// Connects to `remote` from the interface. Throws std::runtime_error ("dial tcp <remote>: ...",
// or the limit's error when it ended first).
asio::awaitable<asio::ip::tcp::socket> dialBound(std::shared_ptr<Limit> limit, InterfaceBinder bind,
                                                 DirectInterface iface,
                                                 asio::ip::tcp::endpoint remote);

std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace halvyn::service
