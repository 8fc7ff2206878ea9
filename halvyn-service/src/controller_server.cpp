#include "controller_server.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "common/json_parse.h"
#include "core_command.h"
#include "reload_copy.h"
#include "runtime_state.h"

namespace halvyn::service {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SocketPtr = std::shared_ptr<tcp::socket>;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr const char* kCoreNotReady = "HALVYNCore controller is not ready";
// Boost 1.74 compares a content length with an unset limit as exceeding it: "no limit" has to be
// the largest number.
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

void closeSocket(const SocketPtr& socket) {
  if (!socket) return;
  error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

// Small answers go out at once rather than waiting for the peer's acknowledgement of the last.
void setNoDelay(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

http::response<http::string_body> plainResponse(http::status status, std::string_view message) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::string(message) + "\n";
  return response;
}

http::response<http::string_body> latencyResponse(http::status status,
                                                  const LatencyResponse& answer) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.body() = encodeLatencyResponse(answer);
  return response;
}

http::response<http::string_body> latencyError(http::status status, std::string error) {
  LatencyResponse answer;
  answer.error = std::move(error);
  return latencyResponse(status, answer);
}

// Hop-by-hop fields never travel past the front (the framing of a relayed body is kept).
void removeHopByHop(http::fields& fields, bool keepFraming) {
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                           "Proxy-Authorization", "TE", "Trailer", "Upgrade"}) {
    fields.erase(name);
  }
  if (!keepFraming) fields.erase(http::field::transfer_encoding);
}

bool isUpgrade(const http::request<http::string_body>& request) {
  if (request[http::field::upgrade].empty()) return false;
  for (auto token : http::token_list(request[http::field::connection])) {
    if (boost::beast::iequals(token, "upgrade")) return true;
  }
  return false;
}

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

tcp::endpoint internalEndpoint(const std::string& address, error_code& error) {
  std::string host;
  std::string port;
  std::string splitError;
  if (!splitHostPort(address, host, port, splitError)) {
    error = asio::error::invalid_argument;
    return {};
  }
  asio::ip::address ip = asio::ip::make_address(host, error);
  if (error) return {};
  return {ip, static_cast<unsigned short>(std::stoi(port))};
}

bool temporaryAcceptError(const error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error == asio::error::connection_aborted;
}

}  // namespace

struct ControllerServer::State {
  State(asio::io_context& io, FrontSettings front)
      : context(io),
        settings(std::move(front)),
        limiter(settings.now),
        acceptor(io),
        idleSignal(io),
        fileWork(1) {}

  struct Session {
    SocketPtr client;
    // The core connection of the request under way, or one kept open for the next request.
    SocketPtr upstream;
    bool busy = false;
    // A request on it carried the bearer. Until then it may be closed to make room; a request
    // without the bearer is answered and its connection closed.
    bool proven = false;
    bool dropped = false;  // closed to make room, not yet ended
  };

  asio::io_context& context;
  FrontSettings settings;
  LatencyRateLimiter limiter;
  tcp::acceptor acceptor;
  asio::steady_timer idleSignal;  // woken whenever a session becomes idle or ends
  asio::thread_pool fileWork;     // reload files are read and written here
  bool stopping = false;
  std::size_t measuring = 0;  // latency measurements under way
  std::uint16_t port = 0;
  std::uint64_t nextSession = 1;
  std::map<std::uint64_t, Session> sessions;

  // Makes room for one more connection: closes the oldest connection that has not shown the
  // bearer when the limits are reached. False when every connection has shown it and there is
  // no room.
  bool admit() {
    std::size_t open = 0;
    std::size_t unproven = 0;
    Session* oldest = nullptr;  // sessions are ordered by id, that is by age
    for (auto& [id, session] : sessions) {
      if (session.dropped) continue;
      ++open;
      if (session.proven) continue;
      ++unproven;
      if (oldest == nullptr) oldest = &session;
    }
    if (unproven < kUnprovenConnectionLimit && open < kConnectionLimit) return true;
    if (oldest == nullptr) return false;
    oldest->dropped = true;
    closeSocket(oldest->client);
    return true;
  }

  bool anyBusy() const {
    for (const auto& [id, session] : sessions) {
      if (session.busy) return true;
    }
    return false;
  }
  void wakeShutdown() { idleSignal.cancel(); }
};

namespace {

using State = ControllerServer::State;
using HeaderParser = http::request_parser<http::empty_body>;
using Request = http::request<http::string_body>;

// The connection stays open only when the request allowed it and the exchange left it in step.
asio::awaitable<bool> writeResponse(SocketPtr socket, http::response<http::string_body> response,
                                    unsigned version, bool keepAlive) {
  response.version(version == 10 ? 10 : 11);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  error_code error;
  co_await http::async_write(*socket, response, asio::redirect_error(asio::use_awaitable, error));
  co_return keepAlive && !error;
}

struct BodyRead {
  error_code error;
  Request request;
};

// Reads the body that follows an already read header, up to `limit` bytes.
asio::awaitable<BodyRead> readBody(SocketPtr socket, boost::beast::flat_buffer* buffer,
                                   HeaderParser* header, std::uint64_t limit) {
  http::request_parser<http::string_body> parser(std::move(*header));
  parser.body_limit(limit);
  BodyRead read;
  co_await http::async_read(*socket, *buffer, parser,
                            asio::redirect_error(asio::use_awaitable, read.error));
  read.request = parser.release();
  co_return read;
}

// Copies bytes one way until either side ends, then closes both.
asio::awaitable<void> pump(SocketPtr from, SocketPtr to) {
  std::array<char, 16384> data;
  while (true) {
    error_code error;
    std::size_t size = co_await from->async_read_some(
        asio::buffer(data), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    co_await asio::async_write(*to, asio::buffer(data.data(), size),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
  }
  closeSocket(from);
  closeSocket(to);
}

// A connection to the core: the one the session kept from its last request, or a new one.
asio::awaitable<SocketPtr> connectUpstream(std::shared_ptr<State> state, std::uint64_t sessionId,
                                           error_code& error) {
  auto executor = co_await asio::this_coro::executor;
  tcp::endpoint endpoint = internalEndpoint(state->settings.internalAddress, error);
  if (error) co_return nullptr;
  auto upstream = std::make_shared<tcp::socket>(executor);
  state->sessions[sessionId].upstream = upstream;
  co_await upstream->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
  if (!error) setNoDelay(*upstream);
  co_return upstream;
}

// `coreAnswered` runs once the core's answer head has arrived (or the exchange failed), before
// anything is relayed, so that the client never sees an answer ahead of its effects.
asio::awaitable<bool> forward(std::shared_ptr<State> state, std::uint64_t sessionId,
                              SocketPtr client, boost::beast::flat_buffer* clientBuffer,
                              Request request, std::function<void()> coreAnswered = {}) {
  auto executor = co_await asio::this_coro::executor;
  bool keepAlive = request.keep_alive();
  unsigned version = request.version();
  bool upgrade = isUpgrade(request);
  bool head = request.method() == http::verb::head;

  std::string upgradeTo(request[http::field::upgrade]);
  removeHopByHop(request.base(), false);
  if (upgrade) {
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, upgradeTo);
  } else {
    // The core connection is kept for the session's next request.
    request.version(11);
    request.keep_alive(true);
  }
  request.prepare_payload();

  error_code error;
  SocketPtr upstream = state->sessions[sessionId].upstream;
  boost::beast::flat_buffer upstreamBuffer;
  std::optional<http::response_parser<http::buffer_body>> parsing;
  // A kept connection the core has closed in the meantime fails before any answer arrives: the
  // request then goes once more over a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = upstream && upstream->is_open() && !upgrade;
    if (!reused) {
      closeSocket(upstream);
      auto connecting = connectUpstream(state, sessionId, error);
      upstream = co_await std::move(connecting);
    }
    if (!error) {
      co_await http::async_write(*upstream, request,
                                 asio::redirect_error(asio::use_awaitable, error));
    }
    parsing.emplace();
    parsing->body_limit(kNoBodyLimit);
    if (head) parsing->skip(true);
    upstreamBuffer.clear();
    if (!error) {
      co_await http::async_read_header(*upstream, upstreamBuffer, *parsing,
                                       asio::redirect_error(asio::use_awaitable, error));
    }
    bool stale = reused && upstreamBuffer.size() == 0 &&
                 (error == http::error::end_of_stream || error == asio::error::eof ||
                  error == asio::error::connection_reset || error == asio::error::broken_pipe);
    if (!stale) break;
    error = {};
    closeSocket(upstream);
    upstream.reset();
  }
  if (coreAnswered) coreAnswered();
  if (error) {
    closeSocket(upstream);
    state->sessions[sessionId].upstream.reset();
    auto answer = writeResponse(client, plainResponse(http::status::bad_gateway, kCoreNotReady),
                                version, keepAlive);
    co_return co_await std::move(answer);
  }

  auto& parser = *parsing;
  auto& response = parser.get();
  if (upgrade && response.result() == http::status::switching_protocols) {
    // The connection now belongs to the upgraded protocol: pass bytes both ways until it ends.
    std::ostringstream headerText;
    headerText << response.base();
    std::string bytes = headerText.str();
    auto early = upstreamBuffer.data();  // what the core sent right after its answer
    bytes.append(static_cast<const char*>(early.data()), early.size());
    co_await asio::async_write(*client, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, error));
    if (!error && clientBuffer->size() > 0) {
      co_await asio::async_write(*upstream, clientBuffer->data(),
                                 asio::redirect_error(asio::use_awaitable, error));
      clientBuffer->consume(clientBuffer->size());
    }
    state->sessions[sessionId].upstream.reset();
    if (error) {
      closeSocket(upstream);
      co_return false;
    }
    state->sessions[sessionId].busy = false;  // like a hijacked connection: not waited for
    state->wakeShutdown();
    asio::co_spawn(executor, pump(upstream, client), asio::detached);
    auto upward = pump(client, upstream);
    co_await std::move(upward);
    co_return false;
  }

  bool coreKeepsConnection = response.keep_alive() && !parser.need_eof();
  removeHopByHop(response.base(), true);
  bool clientKeepAlive = keepAlive && !parser.need_eof();
  response.version(version == 10 ? 10 : 11);
  response.keep_alive(clientKeepAlive);
  http::serializer<false, http::buffer_body> serializer{response};
  // An answer whose body has already arrived goes out with its head in one write; a streamed
  // one gets its head at once, and each piece as it comes.
  if (!parser.is_done() && upstreamBuffer.size() == 0) {
    co_await http::async_write_header(*client, serializer,
                                      asio::redirect_error(asio::use_awaitable, error));
  }
  std::array<char, 8192> chunk;
  while (!error && !serializer.is_done()) {
    if (!parser.is_done()) {
      response.body().data = chunk.data();
      response.body().size = chunk.size();
      co_await http::async_read_some(*upstream, upstreamBuffer, parser,
                                     asio::redirect_error(asio::use_awaitable, error));
      if (error == http::error::need_buffer) error = {};
      if (error) break;
      std::size_t got = chunk.size() - response.body().size;
      // Only framing was read: an empty piece would end a chunked answer early.
      if (got == 0 && !parser.is_done()) continue;
      response.body().size = got;
      response.body().data = chunk.data();
      response.body().more = !parser.is_done();
    } else {
      response.body().data = nullptr;
      response.body().size = 0;
      response.body().more = false;
    }
    co_await http::async_write(*client, serializer,
                               asio::redirect_error(asio::use_awaitable, error));
    if (error == http::error::need_buffer) error = {};
  }
  if (!error && parser.is_done() && coreKeepsConnection && upstreamBuffer.size() == 0) {
    state->sessions[sessionId].upstream = upstream;
  } else {
    closeSocket(upstream);
    state->sessions[sessionId].upstream.reset();
  }
  co_return clientKeepAlive && !error;
}

// The service's own POST endpoints check the method first, then the bearer token.
std::optional<http::response<http::string_body>> refusePostRequest(
    const State& state, const http::request<http::empty_body>& request) {
  if (request.method() != http::verb::post) {
    return plainResponse(http::status::method_not_allowed, "method not allowed");
  }
  if (!authorized(view(request[http::field::authorization]), state.settings.secret)) {
    return plainResponse(http::status::unauthorized, "unauthorized");
  }
  return std::nullopt;
}

// An answer given before the request's body was read: the connection can only go on when there
// was no body to read.
asio::awaitable<bool> answerBeforeBody(SocketPtr socket, HeaderParser* header,
                                       http::response<http::string_body> response) {
  bool keepAlive = header->get().keep_alive() && header->is_done();
  auto answer = writeResponse(socket, std::move(response), header->get().version(), keepAlive);
  co_return co_await std::move(answer);
}

asio::awaitable<bool> handleLatency(std::shared_ptr<State> state, SocketPtr socket,
                                    boost::beast::flat_buffer* buffer, HeaderParser* header) {
  if (auto refusal = refusePostRequest(*state, header->get())) {
    auto answer = answerBeforeBody(socket, header, std::move(*refusal));
    co_return co_await std::move(answer);
  }
  unsigned version = header->get().version();
  auto reading = readBody(socket, buffer, header, kFrontBodyLimit);
  BodyRead read = co_await std::move(reading);
  bool keepAlive = !read.error && read.request.keep_alive();
  if (read.error) {
    auto answer = writeResponse(
        socket, latencyError(http::status::bad_request, read.error.message()), version, false);
    co_return co_await std::move(answer);
  }
  LatencyTarget target;
  std::string invalid;
  try {
    target = parseLatencyRequest(read.request.body());
  } catch (const std::exception& failure) {
    invalid = failure.what();
  }
  if (!invalid.empty()) {
    auto answer =
        writeResponse(socket, latencyError(http::status::bad_request, invalid), version, keepAlive);
    co_return co_await std::move(answer);
  }
  // Too many at once is refused like a test too soon, before the target's window is taken.
  std::optional<std::chrono::steady_clock::duration> wait;
  if (state->measuring >= kMeasurementsAtOnce) {
    wait = kBusyRetry;
  } else {
    wait = state->limiter.allow(target.host, target.port);
  }
  if (wait) {
    auto answer = writeResponse(
        socket, latencyResponse(http::status::too_many_requests, rateLimitedResponse(*wait)),
        version, keepAlive);
    co_return co_await std::move(answer);
  }
  LatencyOutcome outcome{0, "latency measurement is unavailable"};
  if (state->settings.measure) {
    struct Counted {
      std::size_t& count;
      explicit Counted(std::size_t& c) : count(c) { ++count; }
      ~Counted() { --count; }
    } counted(state->measuring);
    auto measuring = state->settings.measure(target.host, target.port, target.timeout);
    outcome = co_await std::move(measuring);
  }
  LatencyResponse answer;
  answer.latencyMs = outcome.error.empty() ? outcome.milliseconds : 0;
  answer.error = outcome.error;
  if (outcome.error.empty() && outcome.byConnect) answer.via = "tcp-connect";
  auto writing =
      writeResponse(socket, latencyResponse(http::status::ok, answer), version, keepAlive);
  co_return co_await std::move(writing);
}

asio::awaitable<bool> handleShutdown(std::shared_ptr<State> state, SocketPtr socket,
                                     HeaderParser* header) {
  if (auto refusal = refusePostRequest(*state, header->get())) {
    auto answer = answerBeforeBody(socket, header, std::move(*refusal));
    co_return co_await std::move(answer);
  }
  http::response<http::string_body> response{http::status::no_content, 11};
  auto answer = answerBeforeBody(socket, header, std::move(response));
  bool keepAlive = co_await std::move(answer);
  // The answer is out before the service begins to stop.
  if (state->settings.requestShutdown) state->settings.requestShutdown();
  co_return keepAlive;
}

asio::awaitable<ReloadCopy> runPrepareReload(FrontSettings settings, std::string file) {
  co_return prepareReloadCopy(file, settings.reloadDirectory, settings.internalAddress,
                              settings.secret, settings.workDirectory);
}

asio::awaitable<bool> handleReload(std::shared_ptr<State> state, std::uint64_t sessionId,
                                   SocketPtr socket, boost::beast::flat_buffer* buffer,
                                   HeaderParser* header) {
  if (!authorized(view(header->get()[http::field::authorization]), state->settings.secret)) {
    auto answer =
        answerBeforeBody(socket, header, plainResponse(http::status::unauthorized, "unauthorized"));
    co_return co_await std::move(answer);
  }
  unsigned version = header->get().version();
  auto reading = readBody(socket, buffer, header, kFrontBodyLimit);
  BodyRead read = co_await std::move(reading);
  nlohmann::ordered_json object;
  if (!read.error) {
    object = parseJson(read.request.body()).value_or(nullptr);
  }
  if (read.error || !object.is_object()) {
    auto answer = writeResponse(
        socket, plainResponse(http::status::bad_request, "invalid config reload request"), version,
        !read.error && read.request.keep_alive());
    co_return co_await std::move(answer);
  }
  bool keepAlive = read.request.keep_alive();
  // The core gets the reload by the path's one spelling, whichever the caller used.
  std::string target(read.request.target());
  std::size_t query = target.find('?');
  read.request.target("/configs" + (query == std::string::npos ? "" : target.substr(query)));
  auto fail = [&](http::status status, const std::string& message) {
    return writeResponse(socket, plainResponse(status, message), version, keepAlive);
  };
  std::string file;
  auto member = object.find("path");
  if (member != object.end() && member->is_string()) {
    std::string text = member->get<std::string>();
    std::size_t first = text.find_first_not_of(" \t\r\n\f\v");
    std::size_t last = text.find_last_not_of(" \t\r\n\f\v");
    if (first != std::string::npos) file = text.substr(first, last - first + 1);
  }
  if (file.empty()) {
    // A document sent inline is held to the same rule as a file: the core stays on its private
    // port and keeps the running secret.
    auto payload = object.find("payload");
    if (payload != object.end() && payload->is_string()) {
      std::string body;
      try {
        *payload = rewriteControllerAccess(payload->get<std::string>(),
                                           state->settings.internalAddress, state->settings.secret);
        body = object.dump();
      } catch (const std::exception&) {
        body.clear();
      }
      if (body.empty()) {
        auto answer = fail(http::status::internal_server_error, "failed to prepare config reload");
        co_return co_await std::move(answer);
      }
      read.request.body() = std::move(body);
      read.request.prepare_payload();
    }
    auto passing = forward(state, sessionId, socket, buffer, std::move(read.request));
    co_return co_await std::move(passing);
  }
  bool allowed = configReloadPathAllowed(file, state->settings.allowedReloadDirectory);
  if (!allowed) {
    auto answer = fail(http::status::bad_request,
                       "config reload file is outside the runtime state directory");
    co_return co_await std::move(answer);
  }
  if (!state->settings.allowedReloadDirectory.empty()) {
    // The file is read by the name that was checked ("a/../b" as "b").
    std::error_code error;
    file = pathToUtf8(std::filesystem::absolute(pathFromUtf8(file), error).lexically_normal());
  }
  auto preparing =
      asio::co_spawn(state->fileWork, runPrepareReload(state->settings, file), asio::use_awaitable);
  ReloadCopy prepared = co_await std::move(preparing);
  if (prepared.status != 200) {
    auto answer = fail(static_cast<http::status>(prepared.status), prepared.message);
    co_return co_await std::move(answer);
  }
  std::string temporary = prepared.temporary;
  std::string body;
  try {
    object["path"] = temporary;
    body = object.dump();
  } catch (const std::exception&) {
    removeQuietly(temporary);
    body.clear();
  }
  if (body.empty()) {
    auto answer = fail(http::status::internal_server_error, "failed to prepare config reload");
    co_return co_await std::move(answer);
  }
  read.request.body() = std::move(body);
  read.request.prepare_payload();
  // The core has loaded the copy (or failed to) once it answers: remove it before the client
  // hears back.
  auto removeCopy = [temporary] { removeQuietly(temporary); };
  auto passing = forward(state, sessionId, socket, buffer, std::move(read.request), removeCopy);
  bool result = co_await std::move(passing);
  removeCopy();
  co_return result;
}

asio::awaitable<bool> routeRequest(std::shared_ptr<State> state, std::uint64_t sessionId,
                                   SocketPtr socket, boost::beast::flat_buffer* buffer,
                                   HeaderParser* header, bool bearer) {
  // Every spelling of a path ("//configs", "/%63onfigs", "/configs/", an absolute URL) is
  // routed as the one it names, so none of them reaches the core past the front's own handling.
  std::optional<std::string> path = canonicalRequestPath(view(header->get().target()));
  if (!path) {
    auto answer = answerBeforeBody(
        socket, header, plainResponse(http::status::bad_request, "invalid request target"));
    co_return co_await std::move(answer);
  }
  if (*path == "/latency/test") {
    auto handling = handleLatency(state, socket, buffer, header);
    co_return co_await std::move(handling);
  }
  if (*path == "/runtime/shutdown") {
    auto handling = handleShutdown(state, socket, header);
    co_return co_await std::move(handling);
  }
  if (header->get().method() == http::verb::put && *path == "/configs") {
    auto handling = handleReload(state, sessionId, socket, buffer, header);
    co_return co_await std::move(handling);
  }
  unsigned version = header->get().version();
  // The core would refuse it too: a caller without the bearer never gets a core connection.
  if (!bearer) {
    auto answer =
        answerBeforeBody(socket, header, plainResponse(http::status::unauthorized, "unauthorized"));
    co_return co_await std::move(answer);
  }
  std::uint64_t limit = kForwardBodyLimit;
  if (header->content_length() && *header->content_length() > limit) {
    auto answer = writeResponse(
        socket, plainResponse(http::status::payload_too_large, "request body too large"), version,
        false);
    co_return co_await std::move(answer);
  }
  auto reading = readBody(socket, buffer, header, limit);
  BodyRead read = co_await std::move(reading);
  if (read.error) {
    bool tooLarge = read.error == http::error::body_limit;
    auto answer = writeResponse(
        socket,
        tooLarge ? plainResponse(http::status::payload_too_large, "request body too large")
                 : plainResponse(http::status::bad_request, "invalid request body"),
        version, false);
    co_return co_await std::move(answer);
  }
  auto passing = forward(state, sessionId, socket, buffer, std::move(read.request));
  co_return co_await std::move(passing);
}

asio::awaitable<bool> handleRequest(std::shared_ptr<State> state, std::uint64_t sessionId,
                                    SocketPtr socket, boost::beast::flat_buffer* buffer,
                                    HeaderParser* header) {
  bool bearer = authorized(view(header->get()[http::field::authorization]), state->settings.secret);
  if (bearer) {
    state->sessions[sessionId].proven = true;
  } else {
    // Answered, then closed: a caller without the secret holds no connection between requests.
    header->get().keep_alive(false);
  }
  auto routing = routeRequest(state, sessionId, socket, buffer, header, bearer);
  bool keepAlive = co_await std::move(routing);
  co_return keepAlive&& bearer;
}

asio::awaitable<void> runSession(std::shared_ptr<State> state, SocketPtr socket, std::uint64_t id) {
  auto executor = co_await asio::this_coro::executor;
  setNoDelay(*socket);
  boost::beast::flat_buffer buffer;
  bool first = true;
  while (!state->stopping) {
    error_code error;
    if (!first && buffer.size() == 0) {
      // An idle keep-alive connection waits for its next request, but not for ever.
      asio::steady_timer idleLimit(executor, state->settings.idleLimit);
      idleLimit.async_wait([socket](const error_code& expired) {
        if (!expired) closeSocket(socket);
      });
      co_await socket->async_wait(tcp::socket::wait_read,
                                  asio::redirect_error(asio::use_awaitable, error));
      idleLimit.cancel();
      if (error || state->stopping || !socket->is_open()) break;
    }
    first = false;
    // A new connection, or one whose next request has begun to arrive, is under way: a graceful
    // shutdown lets it finish rather than cutting it off.
    state->sessions[id].busy = true;
    asio::steady_timer headerLimit(executor, kHeaderReadLimit);
    headerLimit.async_wait([socket](const error_code& expired) {
      if (!expired) closeSocket(socket);
    });
    auto header = std::make_unique<HeaderParser>();
    header->header_limit(kHeaderLimit);
    // Body limits are the handlers' to set, once they know who is asking.
    header->body_limit(kNoBodyLimit);
    co_await http::async_read_header(*socket, buffer, *header,
                                     asio::redirect_error(asio::use_awaitable, error));
    headerLimit.cancel();
    if (error == http::error::header_limit) {
      auto answer = writeResponse(socket,
                                  plainResponse(http::status::request_header_fields_too_large,
                                                "request header fields too large"),
                                  11, false);
      co_await std::move(answer);
    }
    if (error) break;
    auto handling = handleRequest(state, id, socket, &buffer, header.get());
    bool keepAlive = co_await std::move(handling);
    auto& session = state->sessions[id];
    session.busy = false;
    state->wakeShutdown();
    if (!keepAlive) break;
  }
  closeSocket(socket);
  closeSocket(state->sessions[id].upstream);
  state->sessions.erase(id);
  state->wakeShutdown();
}

}  // namespace

ControllerServer::ControllerServer(asio::io_context& context, FrontSettings settings)
    : _state(std::make_shared<State>(context, std::move(settings))) {}

ControllerServer::~ControllerServer() {
  error_code ignored;
  _state->acceptor.close(ignored);
  for (auto& [id, session] : _state->sessions) {
    closeSocket(session.client);
    closeSocket(session.upstream);
  }
}

std::uint16_t ControllerServer::port() const { return _state->port; }

asio::awaitable<std::string> ControllerServer::serve(std::string address) {
  std::shared_ptr<State> state = _state;
  std::string prefix = "listen tcp " + address + ": ";
  std::string host;
  std::string port;
  std::string splitError;
  if (!splitHostPort(address, host, port, splitError)) co_return prefix + splitError;
  error_code error;
  tcp::resolver resolver(state->context);
  auto results =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, error));
  if (error || results.empty()) co_return prefix + (error ? error.message() : "no address");
  if (state->stopping) co_return std::string();  // shut down before it ever listened
  tcp::endpoint endpoint = results.begin()->endpoint();
  state->acceptor.open(endpoint.protocol(), error);
  if (!error && listenerShouldReuseAddress()) {
    state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  }
  if (!error) state->acceptor.bind(endpoint, error);
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    error_code ignored;
    state->acceptor.close(ignored);
    co_return prefix + error.message();
  }
  state->port = state->acceptor.local_endpoint(error).port();

  auto backoff = std::chrono::milliseconds(5);
  while (!state->stopping) {
    auto socket = std::make_shared<tcp::socket>(state->context);
    co_await state->acceptor.async_accept(*socket,
                                          asio::redirect_error(asio::use_awaitable, error));
    if (state->stopping) co_return std::string();
    if (error) {
      if (!temporaryAcceptError(error)) co_return "accept tcp " + address + ": " + error.message();
      asio::steady_timer pause(state->context, backoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    if (!state->admit()) {
      closeSocket(socket);
      continue;
    }
    std::uint64_t id = state->nextSession++;
    state->sessions[id] = State::Session{socket, nullptr, false};
    asio::co_spawn(state->context, runSession(state, socket, id), asio::detached);
  }
  co_return std::string();
}

asio::awaitable<void> ControllerServer::shutdown(std::chrono::steady_clock::duration grace) {
  std::shared_ptr<State> state = _state;
  state->stopping = true;
  error_code ignored;
  state->acceptor.close(ignored);
  for (auto& [id, session] : state->sessions) {
    if (!session.busy) closeSocket(session.client);
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (state->anyBusy() && std::chrono::steady_clock::now() < deadline) {
    state->idleSignal.expires_at(deadline);
    co_await state->idleSignal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  for (auto& [id, session] : state->sessions) {
    closeSocket(session.client);
    closeSocket(session.upstream);
  }
}

}  // namespace halvyn::service
