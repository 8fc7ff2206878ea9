/*
 * Keeps a web socket to a log endpoint open and passes the messages that parse as connection
 * events to one callback, in arrival order. One coroutine, pump, runs the rounds of open, read,
 * close and pause; the socket's signal handlers only set flags or queue messages on the round's
 * Session and wake it. The public object and the coroutine share the State, so the coroutine can
 * finish after the object is gone. Stopping means setting stopped first and then closing the
 * session, which wakes a pump waiting on it.
 */
#include "services/runtime/connection_events.h"

#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <QWebSocket>
#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <variant>

#include "base/async/shared.h"
#include "base/codec/utf8.h"
#include "common/json_parse.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

struct SocketDeleter {
  // Handlers are cut off before the abort so that its signals reach nobody. Deletion is deferred
  // to the event loop because the socket may still be inside one of its own signals.
  void operator()(QWebSocket* socket) const {
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
  }
};

// One opened (or opening) socket and what arrived on it.
struct Session {
  std::unique_ptr<QWebSocket, SocketDeleter> socket;
  std::deque<std::variant<QString, QByteArray>> messages;
  bool connected = false;
  bool ended = false;
  std::optional<Shared<void>> wake;

  // The handle is taken out before it is completed: if completing it resumes the pump at once, the
  // pump may store a new wake, which a later reset would drop.
  void notify() {
    if (!wake) return;
    Shared<void> waiting = *wake;
    wake.reset();
    waiting.setValue();
  }
};

// Wake-ups are not remembered and only one waiter fits, so callers test the session's flags or
// queue in a loop around this call.
QCoro::Task<void> nextEvent(std::shared_ptr<Session> session) {
  Shared<void> wake;
  session->wake = wake;
  co_await wake;
}

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct ConnectionEventStream::State {
  QUrl url;
  std::string secret;
  TimerService* timers = nullptr;
  std::function<void(RuntimeConnectionInfo)> onEvent;
  bool listening = false;
  bool stopped = false;
  bool closed = false;
  std::int64_t sequence = 0;
  int connections = 0;
  std::shared_ptr<Session> session;
  // Set only while the pump sits between two sockets, so that cancel can cut the wait short.
  std::optional<Shared<void>> pause;
  Shared<void> finished;

  // Disconnecting the socket silences its handlers, so ended is set and notified by hand here;
  // otherwise a waiting pump would never resume.
  void closeSession() {
    if (!session) return;
    auto current = std::move(session);
    session.reset();
    if (current->socket) {
      current->socket->disconnect();
      current->socket->close(QWebSocketProtocol::CloseCodeGoingAway);
      current->socket.reset();
    }
    current->ended = true;
    current->notify();
  }
};

namespace {

// Handles one message; throws for a message that must drop the socket.
void takeMessage(ConnectionEventStream::State& state,
                 const std::variant<QString, QByteArray>& message) {
  std::string text;
  if (const auto* words = std::get_if<QString>(&message)) {
    text = words->toStdString();
  } else {
    const QByteArray& bytes = std::get<QByteArray>(message);
    text = bytes.toStdString();
    if (!isStrictUtf8(text)) throw std::runtime_error("malformed UTF-8 in a log message");
  }
  if (trimText(text).empty()) return;
  const Json value = parseJsonOrThrow(text);  // not JSON: drops the socket
  if (!value.is_object()) return;
  std::string line;
  // payload wins over message: {"payload":"a","message":"b"} yields "a". With neither key the line
  // stays empty and is still offered to the parser.
  if (value.contains("payload")) {
    line = value["payload"].is_string() ? value["payload"].get<std::string>()
                                        : jsonTextForm(value["payload"]);
  } else if (value.contains("message")) {
    line = value["message"].is_string() ? value["message"].get<std::string>()
                                        : jsonTextForm(value["message"]);
  }
  // The counter keeps ids distinct when two messages fall in the same microsecond. It also
  // advances for messages that give no event, so ids handed out can skip numbers.
  std::string id = "event-" + std::to_string(nowMicros()) + "-" + std::to_string(state.sequence);
  ++state.sequence;
  auto event = RuntimeConnectionInfo::fromMihomoLog(line, std::move(id));
  if (event && !state.closed && !state.stopped && state.onEvent) state.onEvent(std::move(*event));
}

QCoro::Task<void> pump(std::shared_ptr<ConnectionEventStream::State> state) {
  while (!state->stopped) {
    auto session = std::make_shared<Session>();
    state->session = session;
    try {
      session->socket.reset(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest));
      QWebSocket* socket = session->socket.get();
      // The log socket always goes straight to the service, whatever proxy is set.
      socket->setProxy(QNetworkProxy::NoProxy);
      // The session owns the socket, so handlers hold it weakly; a strong pointer here would form
      // a cycle.
      std::weak_ptr<Session> weak = session;
      QObject::connect(socket, &QWebSocket::connected, socket, [weak] {
        if (auto s = weak.lock()) {
          s->connected = true;
          s->notify();
        }
      });
      const auto end = [weak] {
        if (auto s = weak.lock()) {
          s->ended = true;
          s->notify();
        }
      };
      QObject::connect(socket, &QWebSocket::disconnected, socket, end);
      QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                       end);
      QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                       [weak](const QString& message) {
                         if (auto s = weak.lock()) {
                           s->messages.emplace_back(message);
                           s->notify();
                         }
                       });
      QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                       [weak](const QByteArray& message) {
                         if (auto s = weak.lock()) {
                           s->messages.emplace_back(message);
                           s->notify();
                         }
                       });
      QNetworkRequest request(state->url);
      request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + state->secret));
      socket->open(request);

      // A slow opening ends the session just as a disconnect does. The timer is dropped after the
      // wait so it cannot end a working socket.
      auto openTimer = state->timers->start(ConnectionEventStream::kOpenTimeout, [end] { end(); });
      while (!session->connected && !session->ended) co_await nextEvent(session);
      openTimer.reset();
      if (session->connected && !session->ended && !state->stopped) {
        ++state->connections;
        while (true) {
          while (session->messages.empty() && !session->ended) co_await nextEvent(session);
          // An ended session is drained first: with three messages queued at the disconnect, all
          // three are handled before the loop breaks. Stopping discards the rest.
          if (state->stopped || session->messages.empty()) break;
          const auto message = std::move(session->messages.front());
          session->messages.pop_front();
          takeMessage(*state, message);
        }
      }
    } catch (const std::exception&) {
      // A failed opening, a dropped socket or a bad message: start over below.
    }
    // After a cancel the state no longer holds this session, and there is nothing left to close.
    if (state->session == session) state->closeSession();
    if (state->stopped) break;
    // The pause ends early when the stream is cancelled.
    Shared<void> pause;
    state->pause = pause;
    auto pauseTimer = state->timers->start(ConnectionEventStream::kReconnectDelay,
                                           [pause]() mutable { pause.setValue(); });
    co_await pause;
    state->pause.reset();
  }
  // Set before finished completes, so whoever awaited cancel sees closed() as true.
  state->closed = true;
  state->finished.setValue();
}

}  // namespace

ConnectionEventStream::ConnectionEventStream(QUrl controllerBaseUrl, std::string secret,
                                             TimerService* timers)
    : _state(std::make_shared<State>()) {
  _state->url = logsUrl(controllerBaseUrl);
  _state->secret = std::move(secret);
  // Borrowed, not owned: it must stay valid for as long as the pump may start timers.
  _state->timers = timers;
}

// Does not wait for the pump; one caught in its pause leaves once that runs out.
ConnectionEventStream::~ConnectionEventStream() {
  _state->stopped = true;
  _state->onEvent = nullptr;
  _state->closeSession();
}

QUrl ConnectionEventStream::logsUrl(const QUrl& base) {
  QUrl url = base;
  url.setScheme(base.scheme() == QLatin1String("https") ? QStringLiteral("wss")
                                                        : QStringLiteral("ws"));
  QString path = base.path();
  if (path == QLatin1String("/")) path.clear();
  if (path.endsWith(QLatin1Char('/'))) path.chop(1);
  url.setPath(path + QStringLiteral("/logs"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("level"), QStringLiteral("info"));
  url.setQuery(query);
  return url;
}

void ConnectionEventStream::listen(std::function<void(RuntimeConnectionInfo)> onEvent) {
  if (_state->listening || _state->stopped) return;
  _state->listening = true;
  _state->onEvent = std::move(onEvent);
  // The task starts running at once and goes on after its handle is dropped, kept valid by its own
  // share of the state.
  pump(_state);
}

QCoro::Task<void> ConnectionEventStream::cancel() {
  auto state = _state;
  state->stopped = true;
  state->closeSession();
  if (state->pause) state->pause->setValue();
  // Without a pump nothing would ever complete finished, so waiting for it would hang.
  if (!state->listening) {
    state->closed = true;
    co_return;
  }
  co_await state->finished;
}

bool ConnectionEventStream::closed() const { return _state->closed; }
int ConnectionEventStream::connections() const { return _state->connections; }

}  // namespace halvyn
