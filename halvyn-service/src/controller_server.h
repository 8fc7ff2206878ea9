#pragma once

// The HTTP front on the public controller address. It answers "/latency/test" and
// "/runtime/shutdown" itself, rewrites "PUT /configs" reloads into a temporary copy that keeps the
// core on its private port, and passes every other request to the core: streamed answers chunk by
// chunk, protocol upgrades (the "/logs" WebSocket) as a byte tunnel.
//
// Runs on one io_context thread; each connection is a coroutine of its own. File work of a reload
// runs on a thread of its own so that a slow or blocking file never holds the other connections.

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "controller_front.h"
#include "direct_latency.h"
#include "runtime_state.h"

namespace halvyn::service {

inline constexpr auto kHeaderReadLimit = std::chrono::seconds(5);
inline constexpr auto kShutdownGrace = std::chrono::seconds(2);
// Longer than the app's HTTP stack keeps an unused connection, so that the app, not the front,
// ends an idle connection and never sends a request into one the front is closing.
inline constexpr auto kIdleLimit = std::chrono::seconds(180);
// Connections that have not shown the bearer (every new one until its first request has been
// read) are held at most this many at once: a newer one closes the oldest. A local program
// without the secret thus never takes the room, sockets or files the app's own calls need.
inline constexpr std::size_t kUnprovenConnectionLimit = 64;
// All connections at once, the app's own included; a new one beyond it closes the oldest
// unproven one, or itself when every connection has shown the bearer.
inline constexpr std::size_t kConnectionLimit = 512;

using LatencyMeasure = std::function<asio::awaitable<LatencyOutcome>(
    std::string host, int port, std::chrono::milliseconds timeout)>;

struct FrontSettings {
  std::string internalAddress;  // the core's private controller, "127.0.0.1:port"
  std::string secret;
  std::string workDirectory;           // where reload copies are written
  std::string allowedReloadDirectory;  // empty: any file may be named
  // With an allowed directory: that folder as held since start. A reload reads its file through
  // this hold, never through a link, so neither a link in the folder nor a link put in the
  // folder's place can hand the core a file from elsewhere.
  std::shared_ptr<StateDirectory> reloadDirectory;
  // A keep-alive connection with no request under way is closed after this long.
  std::chrono::steady_clock::duration idleLimit = kIdleLimit;
  std::function<void()> requestShutdown;
  LatencyMeasure measure;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class ControllerServer {
 public:
  ControllerServer(asio::io_context& context, FrontSettings settings);
  ~ControllerServer();
  ControllerServer(const ControllerServer&) = delete;
  ControllerServer& operator=(const ControllerServer&) = delete;

  // Listens on the address and serves until shutdown. Ends with "" after an orderly shutdown,
  // else with the failure ("listen tcp <address>: ..." or the accept error).
  asio::awaitable<std::string> serve(std::string address);

  // Stops listening, closes idle connections, and waits for requests under way for at most
  // `grace`; then closes what is left.
  asio::awaitable<void> shutdown(std::chrono::steady_clock::duration grace = kShutdownGrace);

  // The port listened on (0 before listening).
  std::uint16_t port() const;

  struct State;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace halvyn::service
