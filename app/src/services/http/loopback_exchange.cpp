/*
 * Sends one HTTP/1.1 request over a loopback TCP socket and parses the answer as its bytes arrive.
 * start() builds the whole request text, takes an idle socket from the pool or opens a new one,
 * and ties its signals to send(), read() and closed(). Received bytes collect in one buffer, which
 * parse() consumes phase by phase while it hands the head and the body pieces to the callbacks.
 * finish() and fail() set _ended, so the end is reported once. The caller must hold the returned
 * pointer, since the signal handlers keep weak ones.
 */
#include "services/http/loopback_exchange.h"

#include <QUrl>
#include <algorithm>
#include <cctype>
#include <charconv>

#include "services/http/http_errors.h"

namespace halvyn {

namespace {

std::string lowerText(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool hasToken(std::string_view value, std::string_view token) {
  return lowerText(value).find(token) != std::string::npos;
}

// Disconnects first, so that abort() cannot run the handlers of an exchange or of the idle list.
// Deletion is deferred because this can be reached from inside the socket's own signals, for
// example from readyRead through parse() and finish().
void dropSocket(QTcpSocket* socket) {
  if (!socket) return;
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  socket->abort();
  socket->deleteLater();
}

}  // namespace

// ---- connections ----

LoopbackConnections::~LoopbackConnections() { clear(); }

// The first entry with the same address and port decides, and it leaves the list whether or not it
// is still usable. A returned socket belongs to the caller; null tells it to open a new
// connection.
QTcpSocket* LoopbackConnections::take(const QHostAddress& address, quint16 port) {
  std::erase_if(_idle, [](const QPointer<QTcpSocket>& socket) { return !socket; });
  for (auto it = _idle.begin(); it != _idle.end(); ++it) {
    QTcpSocket* socket = *it;
    if (socket->peerAddress() != address || socket->peerPort() != port) continue;
    _idle.erase(it);
    // A connection the server closed meanwhile, or one with bytes nobody asked for, is not used.
    if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0) {
      dropSocket(socket);
      return nullptr;
    }
    // Removes the handlers that put() installed. Left in place, the readyRead one would abort the
    // connection as soon as the next answer arrived.
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    return socket;
  }
  return nullptr;
}

void LoopbackConnections::put(QTcpSocket* socket) {
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  std::erase_if(_idle, [](const QPointer<QTcpSocket>& kept) { return !kept; });
  // With four sockets already idle, a fifth is closed rather than replacing an older one.
  if (_idle.size() >= kIdleLimit || socket->state() != QAbstractSocket::ConnectedState) {
    dropSocket(socket);
    return;
  }
  // Closed by the server while idle: gone at once, not found broken by the next request.
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  // Bytes on an idle connection answer no request. The abort emits disconnected, which deletes the
  // socket and leaves a null pointer that the next take() or put() sweeps out.
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->abort(); });
  _idle.emplace_back(socket);
}

void LoopbackConnections::clear() {
  auto idle = std::move(_idle);
  _idle.clear();
  for (auto& socket : idle) dropSocket(socket);
}

bool LoopbackConnections::isLoopbackHost(const QString& host) {
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

// ---- exchange ----

std::shared_ptr<LoopbackExchange> LoopbackExchange::start(
    std::shared_ptr<LoopbackConnections> pool, const QUrl& wire, const std::string& hostHeader,
    const std::string& method, const HttpHeaders& headers, const std::string& body,
    Callbacks callbacks) {
  std::shared_ptr<LoopbackExchange> exchange(new LoopbackExchange());
  exchange->_pool = pool;
  exchange->_callbacks = std::move(callbacks);
  exchange->_headOnly = method == "HEAD";
  exchange->_url = wire;

  std::string& request = exchange->_request;
  QByteArray target = wire.path(QUrl::FullyEncoded).toUtf8();
  // The request line needs a path: a URL with the query a=1 and an empty path gives the target
  // "/?a=1".
  if (target.isEmpty()) target = "/";
  if (wire.hasQuery()) target += '?' + wire.query(QUrl::FullyEncoded).toUtf8();
  request = method + " " + target.toStdString() + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : headers) {
    const std::string lower = lowerText(name);
    if (lower == "host") continue;
    if (lower == "content-length") hasLength = true;
    request += name + ": " + value + "\r\n";
  }
  if (!hasLength) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;

  const QHostAddress address(wire.host());
  const auto port = static_cast<quint16>(wire.port(80));
  QTcpSocket* socket = pool ? pool->take(address, port) : nullptr;
  const bool reused = socket != nullptr;
  if (!socket) socket = new QTcpSocket();
  exchange->_socket = socket;
  // With a strong pointer the socket would keep the exchange alive, and the destructor that closes
  // the socket would not run. Locking it holds the exchange until the handler returns, even if a
  // callback drops the caller's pointer.
  std::weak_ptr<LoopbackExchange> weak = exchange;
  QObject::connect(socket, &QTcpSocket::connected, socket, [weak] {
    if (auto self = weak.lock()) self->send();
  });
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [weak] {
    if (auto self = weak.lock()) self->read();
  });
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                   [weak](QAbstractSocket::SocketError error) {
                     if (auto self = weak.lock()) self->closed(error);
                   });
  // A pooled socket is already connected and will not emit connected again, so the request goes
  // out now. The connected callback then runs before start() returns.
  if (reused) {
    exchange->send();
  } else {
    socket->connectToHost(address, port);
  }
  return exchange;
}

LoopbackExchange::~LoopbackExchange() { detach(); }

void LoopbackExchange::abort() {
  _ended = true;
  _callbacks = {};
  detach();
}

void LoopbackExchange::detach() {
  QTcpSocket* socket = _socket;
  _socket = nullptr;
  dropSocket(socket);
}

void LoopbackExchange::send() {
  if (!_socket || _ended) return;
  if (_callbacks.connected) _callbacks.connected();
  // The connected callback may have called abort(), which clears _socket, so it is tested a second
  // time.
  if (!_socket) return;
  _socket->write(_request.data(), static_cast<qint64>(_request.size()));
  _request.clear();
  _request.shrink_to_fit();
}

void LoopbackExchange::read() {
  if (!_socket || _ended) return;
  const QByteArray bytes = _socket->readAll();
  _buffer.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  parse();
}

void LoopbackExchange::parse() {
  // Each step either consumes from the buffer or waits for more.
  while (!_ended) {
    switch (_phase) {
      case Phase::head:
        if (!parseHead()) return;
        break;
      case Phase::sized: {
        // With a Content-Length of 10 and 4 bytes buffered, take is 4 and _remaining falls to 6;
        // the next round takes 0 and waits. Bytes past the announced length stay in the buffer.
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(_remaining, static_cast<std::uint64_t>(_buffer.size())));
        if (take == 0 && _remaining > 0) return;
        std::string piece = _buffer.substr(0, take);
        _buffer.erase(0, take);
        _remaining -= take;
        if (!piece.empty()) body(piece);
        if (_remaining == 0) finish();
        break;
      }
      case Phase::chunkSize: {
        const auto end = _buffer.find("\r\n");
        if (end == std::string::npos) return;
        std::string_view line(_buffer.data(), end);
        // A chunk extension is cut off at the semicolon: "1A;x=1" leaves "1A", which is 26 in base
        // 16.
        line = trimmed(line.substr(0, line.find(';')));
        std::uint64_t size = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (ec != std::errc() || ptr != line.data() + line.size() || line.empty()) {
          fail(std::make_exception_ptr(HttpError("Invalid chunked body")));
          return;
        }
        _buffer.erase(0, end + 2);
        _remaining = size;
        _phase = size == 0 ? Phase::trailer : Phase::chunkData;
        break;
      }
      case Phase::chunkData: {
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(_remaining, static_cast<std::uint64_t>(_buffer.size())));
        if (take == 0) return;
        std::string piece = _buffer.substr(0, take);
        _buffer.erase(0, take);
        _remaining -= take;
        if (_remaining == 0) _phase = Phase::chunkEnd;
        body(piece);
        break;
      }
      case Phase::chunkEnd:
        if (_buffer.size() < 2) return;
        // The CRLF after a chunk's data is not counted in the chunk's size, so it is consumed
        // separately, once both bytes are there.
        _buffer.erase(0, 2);
        _phase = Phase::chunkSize;
        break;
      case Phase::trailer: {
        const auto end = _buffer.find("\r\n");
        if (end == std::string::npos) return;
        _buffer.erase(0, end + 2);
        // An empty line ends the trailer. For "0\r\n\r\n" the size line took the first CRLF, so
        // the second is found at position 0. Trailer fields before it are dropped unreported.
        if (end == 0) finish();
        break;
      }
      case Phase::untilClose:
        if (_buffer.empty()) return;
        body(std::exchange(_buffer, {}));
        break;
      case Phase::done:
        return;
    }
  }
}

// Returns false both when the blank line has not arrived yet and when the head is invalid; in the
// second case fail() has already set _ended. True means the head was consumed and reported.
bool LoopbackExchange::parseHead() {
  const auto end = _buffer.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = _buffer.substr(0, end);
  _buffer.erase(0, end + 4);
  HttpResponseHead response;
  response.url = _url;
  std::size_t lineEnd = head.find("\r\n");
  const std::string status = head.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  const auto firstSpace = status.find(' ');
  if (status.rfind("HTTP/1.", 0) != 0 || firstSpace == std::string::npos) {
    fail(std::make_exception_ptr(HttpError("Invalid HTTP response")));
    return false;
  }
  const auto secondSpace = status.find(' ', firstSpace + 1);
  // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, so the length is 12 - 8 - 1 = 3. Without a
  // second space the length becomes huge and substr() stops at the end, so a missing reason phrase
  // is accepted.
  const std::string code = status.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const auto [ptr, ec] =
      std::from_chars(code.data(), code.data() + code.size(), response.statusCode);
  if (ec != std::errc() || code.size() != 3) {
    fail(std::make_exception_ptr(HttpError("Invalid HTTP response")));
    return false;
  }
  if (secondSpace != std::string::npos) response.reasonPhrase = status.substr(secondSpace + 1);
  const bool http11 = status.rfind("HTTP/1.1", 0) == 0;
  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool close = !http11;
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    const std::string_view line(head.data() + pos, next - pos);
    pos = next + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name(trimmed(line.substr(0, colon)));
    const std::string value(trimmed(line.substr(colon + 1)));
    const std::string lower = lowerText(name);
    if (lower == "content-length") {
      std::uint64_t parsed = 0;
      const auto [end2, ec2] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (ec2 == std::errc() && end2 == value.data() + value.size()) length = parsed;
    } else if (lower == "transfer-encoding" && hasToken(value, "chunked")) {
      chunked = true;
    } else if (lower == "connection") {
      if (hasToken(value, "close")) close = true;
      if (hasToken(value, "keep-alive")) close = false;
    }
    response.headers.emplace_back(name, value);
  }
  const int statusCode = response.statusCode;
  // The answer to HEAD may announce the length of a body that it does not carry. Waiting for those
  // bytes would stall the exchange, so this test comes before the framing headers.
  const bool noBody = _headOnly || statusCode == 204 || statusCode == 304 ||
                      (statusCode >= 100 && statusCode < 200);
  if (noBody) {
    _phase = Phase::done;
    _reusable = !close;
  } else if (chunked) {
    // Tested before the length, so chunked framing wins when an answer has both headers.
    _phase = Phase::chunkSize;
    _reusable = !close;
  } else if (length) {
    _phase = Phase::sized;
    _remaining = *length;
    _reusable = !close;
  } else {
    _phase = Phase::untilClose;
    _reusable = false;
  }
  if (_callbacks.head) _callbacks.head(std::move(response));
  // parse() simply returns in Phase::done, so an answer without a body has to be ended here.
  if (_phase == Phase::done || (_phase == Phase::sized && _remaining == 0)) finish();
  return true;
}

void LoopbackExchange::body(std::string_view bytes) {
  if (_callbacks.data) _callbacks.data(bytes);
}

void LoopbackExchange::finish() {
  if (_ended) return;
  _ended = true;
  _phase = Phase::done;
  // Moved out now and called last, when the socket is already back in the pool, so a request
  // started from this callback can reuse the connection.
  auto end = std::move(_callbacks.end);
  _callbacks = {};
  QTcpSocket* socket = _socket;
  _socket = nullptr;
  auto pool = _pool.lock();
  // Left-over bytes mean the server sent more than the answer's framing covers, so the connection
  // is not kept.
  if (socket && pool && _reusable && _buffer.empty()) {
    pool->put(socket);
  } else {
    dropSocket(socket);
  }
  if (end) end(nullptr);
}

void LoopbackExchange::fail(std::exception_ptr failure) {
  if (_ended) return;
  _ended = true;
  auto end = std::move(_callbacks.end);
  _callbacks = {};
  detach();
  if (end) end(std::move(failure));
}

void LoopbackExchange::closed(QAbstractSocket::SocketError error) {
  if (_ended) return;
  if (error == QAbstractSocket::RemoteHostClosedError) {
    // What arrived with the close is read first.
    if (_socket) {
      const QByteArray rest = _socket->readAll();
      _buffer.append(rest.constData(), static_cast<std::size_t>(rest.size()));
      parse();
      if (_ended) return;
    }
    // Here the close is the regular end of the body. In other phases the answer was cut short:
    // with 6 of 10 announced bytes received, the exchange fails instead of passing off a partial
    // body as whole.
    if (_phase == Phase::untilClose) {
      finish();
      return;
    }
    fail(std::make_exception_ptr(HttpSocketError("Connection closed", 0)));
    return;
  }
  if (error == QAbstractSocket::ConnectionRefusedError) {
    fail(std::make_exception_ptr(
        HttpSocketError("Connection refused", SocketErrorCodes::connectionRefused())));
    return;
  }
  // Read before fail(), which drops the socket and clears _socket.
  const std::string text = _socket ? _socket->errorString().toStdString() : "Connection failed";
  fail(std::make_exception_ptr(HttpSocketError(text, 0)));
}

}  // namespace halvyn
