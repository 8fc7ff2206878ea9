#include "services/http/http_client.h"

#include <QIODevice>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <algorithm>
#include <cstring>
#include <set>

#include "base/async/shared.h"
#include "services/http/loopback_exchange.h"
#include "services/http/tls_trust.h"

namespace halvyn {

Q_LOGGING_CATEGORY(lcHttp, "halvyn.http")

namespace {

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(a.scheme() == QLatin1String("https") ? 443 : 80) ==
             b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

void removeHeader(HttpHeaders& headers, std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return findHeader({h}, name).has_value(); }),
                headers.end());
}

// A request body that can be read once and never rewound. Qt sends a request again by itself
// when a connection closes before the answer; it must rewind the body to do so, so with this one
// it fails instead. Every request carries one (empty when there is no body), so it reaches the
// server at most once: only the caller's own failover may send it again. Two costs come with it:
// Qt reads an answer body for HEAD sent this way, so a HEAD ends at its head here; and over plain
// HTTP nothing tells that the connection is up before the answer's head (HTTPS has the end of
// its TLS handshake), so there the connection limit runs until the head arrives.
class OneShotBody final : public QIODevice {
 public:
  explicit OneShotBody(QByteArray bytes) : _bytes(std::move(bytes)) { open(QIODevice::ReadOnly); }

  bool isSequential() const override { return true; }
  bool reset() override { return false; }
  qint64 bytesAvailable() const override {
    return _bytes.size() - _position + QIODevice::bytesAvailable();
  }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    const qint64 count = std::min(maxSize, _bytes.size() - _position);
    if (count <= 0) return maxSize > 0 ? -1 : 0;
    std::memcpy(data, _bytes.constData() + _position, static_cast<std::size_t>(count));
    _position += count;
    return count;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray _bytes;
  qint64 _position = 0;
};

// The proxy settings of the environment (the system's on Windows, *_proxy variables elsewhere).
class EnvironmentProxyFactory final : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    return systemProxyForQuery(query);
  }
};

// One network manager serves every client of a thread whose requests leave the same way (the
// same proxy use) and trust the same roots: one network thread, one set of TLS contexts and one
// pool of open connections instead of one per client. Clients that differ in either get managers
// of their own, so a connection is never reused under another trust or another proxy; host
// routes, time-outs and the one-shot bodies stay each client's own, request by request.
class SharedNetworkManager {
 public:
  struct Key {
    HttpClientOptions::ProxyUse proxyUse;
    std::string proxyHost;
    std::uint16_t proxyPort;
    QSslConfiguration tls;

    bool operator==(const Key& other) const {
      return proxyUse == other.proxyUse && proxyHost == other.proxyHost &&
             proxyPort == other.proxyPort && tls == other.tls;
    }
  };

  explicit SharedNetworkManager(Key key) : _key(std::move(key)) {
    switch (_key.proxyUse) {
      case HttpClientOptions::ProxyUse::direct:
        _manager.setProxy(QNetworkProxy::NoProxy);
        break;
      case HttpClientOptions::ProxyUse::httpProxy:
        _manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy,
                                        QString::fromStdString(_key.proxyHost), _key.proxyPort));
        break;
      case HttpClientOptions::ProxyUse::environment:
        // The manager owns the factory.
        _manager.setProxyFactory(new EnvironmentProxyFactory);
        break;
    }
    _manager.setAutoDeleteReplies(false);
  }

  // The manager of this thread for `key`, made when no client holds one.
  static std::shared_ptr<SharedNetworkManager> acquire(const Key& key) {
    // Qt's managers belong to the thread that made them.
    thread_local std::vector<std::weak_ptr<SharedNetworkManager>> managers;
    std::erase_if(managers, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : managers) {
      auto manager = weak.lock();
      if (manager && manager->_key == key) {
        ++manager->_openClients;
        return manager;
      }
    }
    auto manager = std::make_shared<SharedNetworkManager>(key);
    ++manager->_openClients;
    managers.push_back(manager);
    return manager;
  }

  QNetworkAccessManager& manager() { return _manager; }

  // A request went out on this manager; its reply calls exchangeEnded() when it is gone.
  void watch(QNetworkReply* reply) {
    QObject::connect(reply, &QObject::destroyed, &_replyWatch, [this] { exchangeEnded(); });
  }

  // Aborts a reply from this side (it finishes at once).
  static void abort(QNetworkReply* reply) {
    reply->setProperty(kAbortedHere, true);
    reply->abort();
  }

  // A client closed: the pooled connections go with the last open client of the manager (the
  // others may still be using them).
  void release() {
    if (--_openClients > 0) return;
    _stale = true;
    clearPoolWhenIdle();
    exchangeEnded();
  }

  // An exchange was ended before its connection stood. Qt keeps such a connection in the pool
  // while it waits for a silent server, and has later requests to the host wait for it too
  // instead of connecting afresh: the pool goes as soon as no exchange needs it.
  void dropPoolWhenIdle() {
    _stale = true;
    exchangeEnded();
  }

  void exchangeEnded() {
    if (!_stale || _clearQueued) return;
    _clearQueued = true;
    // Not inside the reply's own signal: the replies aborted here go first.
    QMetaObject::invokeMethod(
        &_manager,
        [this] {
          _clearQueued = false;
          clearPoolWhenIdle();
        },
        Qt::QueuedConnection);
  }

 private:
  static constexpr const char* kAbortedHere = "halvynAbortedHere";

  // Clearing the pool ends Qt's network thread and waits for it, up to five seconds. That thread
  // may be calling a slot of a reply aborted here, which it has not heard of yet, and waiting for
  // the answer (the rewind of a request body after a dropped connection, the end of a TLS
  // handshake): the two threads would wait for each other. Such replies are deleted first, which
  // drops a call still queued for one and lets the network thread go on; nothing here reads them
  // again. Finished exchanges do not call back.
  void clearPoolWhenIdle() {
    if (!_stale) return;
    const auto replies = _manager.findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly);
    const bool busy = std::any_of(replies.begin(), replies.end(),
                                  [](const QNetworkReply* reply) { return !reply->isFinished(); });
    if (busy) return;
    for (QNetworkReply* reply : replies) {
      if (reply->property(kAbortedHere).toBool()) delete reply;
    }
    _stale = false;
    _manager.clearConnectionCache();
  }

  Key _key;
  QNetworkAccessManager _manager;
  int _openClients = 0;
  bool _stale = false;
  bool _clearQueued = false;
  // Goes before the manager, which deletes the replies that are left.
  QObject _replyWatch;
};

}  // namespace

// Why this side ended an exchange; Qt reports all of them as a cancelled reply.
enum class EndCause { none, trigger, connectTimeout, closed, tooLarge };

// One request on the wire (one hop of a redirect chain).
struct HttpStream::State {
  QPointer<QNetworkReply> reply;
  // Instead of the reply: a plain exchange with a loopback address on this thread.
  std::shared_ptr<LoopbackExchange> loopback;
  std::optional<HttpResponseHead> loopbackHead;
  std::exception_ptr loopbackFailure;
  std::string host;  // the named host, for messages
  std::string buffer;
  bool bodyReserved = false;  // once per exchange: a reader taking pieces empties the buffer
  bool headReady = false;
  bool finished = false;
  std::exception_ptr error;
  EndCause cause = EndCause::none;
  std::optional<std::int64_t> maxBodyBytes;
  std::int64_t received = 0;
  bool headOnly = false;  // HEAD: the answer ends with its head
  std::unique_ptr<Timer> connectTimer;
  std::unique_ptr<AbortTrigger::Subscription> abortSubscription;
  std::optional<Shared<void>> waiter;
  std::weak_ptr<SharedNetworkManager> network;

  ~State() { release(); }

  void wake() {
    if (!waiter) return;
    Shared<void> w = *waiter;
    waiter.reset();
    w.setValue();
  }

  // Waits until something changed (data, head, end).
  Shared<void> change() {
    if (!waiter) waiter.emplace();
    return *waiter;
  }

  void connected() { connectTimer.reset(); }

  // The exchange is over: its outcome is kept and a waiting reader wakes. Once only.
  void complete() {
    if (finished) return;
    finished = true;
    headReady = true;
    error = failureOf();
    connectTimer.reset();
    abortSubscription.reset();
    wake();
  }

  void end(EndCause why) {
    if (finished) return;
    if (cause == EndCause::none) cause = why;
    if (connectTimer) {
      if (auto manager = network.lock()) manager->dropPoolWhenIdle();
    }
    if (reply) SharedNetworkManager::abort(reply);  // emits finished synchronously
    if (loopback) loopback->abort();
    // The exchange ends here whatever Qt did or did not emit.
    complete();
  }

  // Lets the reply go. A reader still waiting for the body ends with an abort.
  void release() {
    connectTimer.reset();
    abortSubscription.reset();
    if (loopback && !finished) loopback->abort();
    if (reply) {
      QNetworkReply* r = reply;
      reply = nullptr;
      QObject::disconnect(r, nullptr, nullptr, nullptr);
      if (!r->isFinished()) SharedNetworkManager::abort(r);
      r->deleteLater();
    }
    if (cause == EndCause::none) cause = EndCause::trigger;
    complete();
  }

  // The answer to HEAD is complete with its head; the reply that Qt keeps waiting for a body
  // goes with the stream.
  void endAtHead() {
    if (finished) return;
    finished = true;
    connectTimer.reset();
    abortSubscription.reset();
  }

  void takeData() {
    if (!reply) return;
    // With a limit, no more than one byte past it is taken from the reply.
    std::int64_t wanted = reply->bytesAvailable();
    if (maxBodyBytes) {
      wanted =
          std::min<std::int64_t>(wanted, std::max<std::int64_t>(*maxBodyBytes - received, 0) + 1);
    }
    if (wanted <= 0) return;
    // Read straight into the buffer: a body of a hundred megabytes arrives in thousands of
    // pieces, and a copy of each plus the buffer's regrowth held the event loop up.
    const std::size_t at = buffer.size();
    if (!bodyReserved) {
      bodyReserved = true;
      buffer.reserve(expectedBodySize());
    }
    buffer.resize(at + static_cast<std::size_t>(wanted));
    const std::int64_t read = std::max<std::int64_t>(reply->read(buffer.data() + at, wanted), 0);
    buffer.resize(at + static_cast<std::size_t>(read));
    if (read == 0) return;
    received += read;
    if (maxBodyBytes && received > *maxBodyBytes) {
      buffer.resize(at);
      end(EndCause::tooLarge);
    }
  }

  // The size the head announces, within the limit and a sane bound: what the body's buffer
  // reserves when its first piece comes (only a first guess, the buffer grows past it).
  std::size_t expectedBodySize() const {
    constexpr std::int64_t kMostReserved = 256LL * 1024 * 1024;
    bool known = false;
    std::int64_t size = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (!known || size <= 0) return 0;
    if (maxBodyBytes) size = std::min(size, *maxBodyBytes + 1);
    return static_cast<std::size_t>(std::min(size, kMostReserved));
  }

  // A piece of a loopback exchange's body.
  void takeLoopbackData(std::string_view piece) {
    if (finished) return;
    received += static_cast<std::int64_t>(piece.size());
    if (maxBodyBytes && received > *maxBodyBytes) {
      end(EndCause::tooLarge);
      return;
    }
    buffer.append(piece);
    wake();
  }

  void onFinished() {
    if (finished) return;
    if (auto manager = network.lock()) manager->exchangeEnded();
    connected();
    if (cause == EndCause::none) takeData();
    complete();
  }

  HttpResponseHead readHead() const {
    if (loopbackHead) return *loopbackHead;
    HttpResponseHead head;
    if (!reply) return head;
    head.statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    head.reasonPhrase =
        reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray().toStdString();
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
      head.headers.emplace_back(name.toStdString(), value.toStdString());
    }
    head.url = reply->url();
    return head;
  }

  // The one place where Qt's errors become the client's failure kinds.
  std::exception_ptr failureOf() const {
    switch (cause) {
      case EndCause::trigger:
        return std::make_exception_ptr(HttpAbortedError());
      case EndCause::closed:
        return std::make_exception_ptr(HttpClientClosedError());
      case EndCause::connectTimeout:
        return std::make_exception_ptr(
            HttpSocketError("Connection timed out", SocketErrorCodes::timedOut()));
      case EndCause::tooLarge:
        return std::make_exception_ptr(HttpBodyTooLargeError());
      case EndCause::none:
        break;
    }
    if (loopback) return loopbackFailure;
    if (!reply) return std::make_exception_ptr(HttpClientClosedError());
    const auto code = reply->error();
    if (code == QNetworkReply::NoError) return nullptr;
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    const int group = static_cast<int>(code);
    // Qt flags 4xx and 5xx statuses as errors too; for us they are answers.
    if (answered && ((group >= 201 && group <= 299) || (group >= 401 && group <= 499) ||
                     code == QNetworkReply::ProtocolInvalidOperationError)) {
      return nullptr;
    }
    const std::string text = reply->errorString().toStdString();
    const QString lower = reply->errorString().toLower();
    switch (code) {
      case QNetworkReply::ConnectionRefusedError:
        return std::make_exception_ptr(
            HttpSocketError("Connection refused", SocketErrorCodes::connectionRefused()));
      case QNetworkReply::HostNotFoundError:
        return std::make_exception_ptr(HttpSocketError("Failed host lookup: '" + host + "'", 0));
      case QNetworkReply::TimeoutError:
        return std::make_exception_ptr(
            HttpSocketError("Connection timed out", SocketErrorCodes::timedOut()));
      case QNetworkReply::SslHandshakeFailedError:
        return std::make_exception_ptr(HttpTlsError("TLS handshake failed: " + text, true));
      case QNetworkReply::RemoteHostClosedError:
      case QNetworkReply::TemporaryNetworkFailureError:
      case QNetworkReply::NetworkSessionFailedError:
      case QNetworkReply::BackgroundRequestNotAllowedError:
        return std::make_exception_ptr(HttpSocketError(text, 0));
      case QNetworkReply::ProxyConnectionRefusedError:
      case QNetworkReply::ProxyConnectionClosedError:
      case QNetworkReply::ProxyNotFoundError:
      case QNetworkReply::ProxyTimeoutError:
      case QNetworkReply::UnknownProxyError:
        return std::make_exception_ptr(HttpProxyUnreachableError(text));
      case QNetworkReply::UnknownNetworkError:
        // Through an HTTP proxy, a TLS connection's tunnel that cannot be set up is reported
        // this way ("Proxy connection refused").
        if (lower.contains(QLatin1String("proxy"))) {
          return std::make_exception_ptr(HttpProxyUnreachableError(text));
        }
        if (lower.contains(QLatin1String("network unreachable"))) {
          return std::make_exception_ptr(
              HttpSocketError("Network is unreachable", SocketErrorCodes::networkUnreachable()));
        }
        if (lower.contains(QLatin1String("host unreachable"))) {
          return std::make_exception_ptr(
              HttpSocketError("Host is unreachable", SocketErrorCodes::hostUnreachable()));
        }
        if (lower.contains(QLatin1String("ssl")) || lower.contains(QLatin1String("tls"))) {
          return std::make_exception_ptr(HttpTlsError(text, false));
        }
        return std::make_exception_ptr(HttpSocketError(text, 0));
      case QNetworkReply::ContentReSendError:
        // The connection closed before the answer and Qt could not send a one-shot body again.
        return std::make_exception_ptr(HttpSocketError("Connection closed", 0));
      case QNetworkReply::OperationCanceledError:
        return std::make_exception_ptr(HttpAbortedError());
      default:
        return std::make_exception_ptr(HttpError(text));
    }
  }
};

struct HttpClient::Impl {
  TimerService* timers;
  QSslConfiguration tls;
  HostMap hostMap;
  Millis connectTimeout;
  std::shared_ptr<SharedNetworkManager> network;
  // Set when plain requests to loopback addresses stay on this thread (see LoopbackExchange).
  std::shared_ptr<LoopbackConnections> loopback;
  bool closed = false;
  std::vector<std::weak_ptr<HttpStream::State>> live;

  void track(const std::shared_ptr<HttpStream::State>& state) {
    live.erase(std::remove_if(live.begin(), live.end(), [](const auto& w) { return w.expired(); }),
               live.end());
    live.push_back(state);
  }

  void close() {
    if (closed) return;
    closed = true;
    auto states = std::move(live);
    live.clear();
    for (auto& weak : states) {
      if (auto state = weak.lock()) state->end(EndCause::closed);
    }
    if (loopback) loopback->clear();
    network->release();
  }

  // Puts one plain request to a loopback address on the wire, on this thread.
  std::shared_ptr<HttpStream::State> startLoopback(const QUrl& url, const QUrl& wire,
                                                   const std::string& method, HttpHeaders headers,
                                                   const std::optional<std::string>& body,
                                                   const HttpRequest& options) {
    auto state = std::make_shared<HttpStream::State>();
    state->host = url.host().toStdString();
    state->maxBodyBytes = options.maxBodyBytes;
    state->headOnly = method == "HEAD";
    if (options.range) {
      std::string range = "bytes=" + std::to_string(options.range->first) + "-";
      if (options.range->last) range += std::to_string(*options.range->last);
      headers.emplace_back("Range", std::move(range));
    }
    std::string hostHeader = url.host(QUrl::FullyEncoded).toStdString();
    if (url.port() != -1) hostHeader += ":" + std::to_string(url.port());
    std::weak_ptr<HttpStream::State> weak = state;
    LoopbackExchange::Callbacks callbacks;
    callbacks.connected = [weak] {
      if (auto s = weak.lock()) s->connected();
    };
    callbacks.head = [weak](HttpResponseHead head) {
      auto s = weak.lock();
      if (!s || s->finished) return;
      s->loopbackHead = std::move(head);
      s->headReady = true;
      if (s->headOnly) s->endAtHead();
      s->wake();
    };
    callbacks.data = [weak](std::string_view piece) {
      if (auto s = weak.lock()) s->takeLoopbackData(piece);
    };
    callbacks.end = [weak](std::exception_ptr failure) {
      auto s = weak.lock();
      if (!s || s->finished) return;
      s->loopbackFailure = std::move(failure);
      s->complete();
    };
    // Armed first: a kept connection reports itself connected as the exchange starts.
    state->connectTimer = timers->start(connectTimeout, [weak] {
      if (auto s = weak.lock()) s->end(EndCause::connectTimeout);
    });
    if (options.abort) {
      state->abortSubscription = options.abort->subscribe([weak] {
        if (auto s = weak.lock()) s->end(EndCause::trigger);
      });
    }
    state->loopback = LoopbackExchange::start(loopback, wire, hostHeader, method, headers,
                                              body.value_or(""), std::move(callbacks));
    track(state);
    return state;
  }

  // Puts one request on the wire.
  std::shared_ptr<HttpStream::State> start(const QUrl& url, const std::string& method,
                                           const HttpHeaders& headers,
                                           const std::optional<std::string>& body,
                                           const HttpRequest& options) {
    const std::string host = url.host().toStdString();
    QUrl wire = url;
    QNetworkRequest request;
    if (const auto route = hostMap.find(host)) {
      wire.setHost(QString::fromStdString(route->address));
      wire.setPort(route->port);
      request.setPeerVerifyName(url.host());
      QByteArray hostHeader = url.host(QUrl::FullyEncoded).toUtf8();
      if (url.port() != -1) hostHeader += ':' + QByteArray::number(url.port());
      request.setRawHeader("Host", hostHeader);
    } else if (hostMap.strict()) {
      throw HttpSocketError("Failed host lookup: '" + host + "'", 0);
    }
    if (loopback && wire.scheme() == QLatin1String("http") &&
        LoopbackConnections::isLoopbackHost(wire.host())) {
      return startLoopback(url, wire, method, headers, body, options);
    }
    request.setUrl(wire);
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    for (const auto& [name, value] : headers) {
      request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    if (options.range) {
      std::string range = "bytes=" + std::to_string(options.range->first) + "-";
      if (options.range->last) range += std::to_string(*options.range->last);
      request.setRawHeader("Range", QByteArray::fromStdString(range));
    }

    auto state = std::make_shared<HttpStream::State>();
    state->host = host;
    state->network = network;
    state->maxBodyBytes = options.maxBodyBytes;
    state->headOnly = method == "HEAD";
    auto* upload = new OneShotBody(QByteArray::fromStdString(body.value_or("")));
    request.setHeader(QNetworkRequest::ContentLengthHeader, upload->bytesAvailable());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    QNetworkReply* reply =
        network->manager().sendCustomRequest(request, QByteArray::fromStdString(method), upload);
    upload->setParent(reply);
    if (options.readBufferBytes) {
      const qint64 readBuffer = *options.readBufferBytes;
      reply->setReadBufferSize(readBuffer);
      // Qt hands the size to its network thread only once the exchange has started there, and an
      // exchange with a body (every one here) starts on the next turn of the event loop: the size
      // set above reaches nobody. The network thread would then pass the body on as fast as the
      // server sends it, and while it keeps ahead of this thread Qt holds back readyRead, so no
      // limit here would ever see a byte. Set once more right after the start, before any of the
      // body can arrive.
      QMetaObject::invokeMethod(
          reply, [reply, readBuffer] { reply->setReadBufferSize(readBuffer); },
          Qt::QueuedConnection);
    }
    network->watch(reply);
    state->reply = reply;
    std::weak_ptr<HttpStream::State> weak = state;
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [weak] {
      if (auto s = weak.lock()) s->connected();
    });
    // A request with a body (every one here) does not tell that it was sent, and tells of its
    // upload only some time after the server has it; the end of the TLS handshake, or the
    // answer's head on a plain connection, is where the connection stands.
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [weak] {
      if (auto s = weak.lock()) s->connected();
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [weak](qint64, qint64) {
      if (auto s = weak.lock()) s->connected();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [weak] {
      auto s = weak.lock();
      if (!s || !s->reply) return;
      s->connected();
      if (s->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        s->headReady = true;
        if (s->headOnly) s->endAtHead();
        s->wake();
      }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak] {
      auto s = weak.lock();
      if (!s) return;
      s->connected();
      s->takeData();
      s->wake();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [weak] {
      if (auto s = weak.lock()) s->onFinished();
    });
    QObject::connect(reply, &QObject::destroyed, [weak] {
      auto s = weak.lock();
      if (!s || s->finished) return;
      if (s->cause == EndCause::none) s->cause = EndCause::closed;
      s->complete();
    });
    if (!reply->isFinished()) {
      state->connectTimer = timers->start(connectTimeout, [weak] {
        if (auto s = weak.lock()) s->end(EndCause::connectTimeout);
      });
      if (options.abort) {
        state->abortSubscription = options.abort->subscribe([weak] {
          if (auto s = weak.lock()) s->end(EndCause::trigger);
        });
      }
    } else {
      state->onFinished();
    }
    track(state);
    return state;
  }

  static QCoro::Task<std::unique_ptr<HttpStream>> open(std::shared_ptr<Impl> self,
                                                       HttpRequest request) {
    QUrl url = request.url;
    std::string method = upper(request.method);
    HttpHeaders headers = request.headers;
    std::optional<std::string> body = request.body;
    int redirects = 0;
    for (;;) {
      if (self->closed) throw HttpClientClosedError();
      if (request.abort && request.abort->fired()) throw HttpAbortedError();
      std::shared_ptr<HttpStream::State> state = self->start(url, method, headers, body, request);
      while (!state->headReady) {
        Shared<void> changed = state->change();
        co_await changed;
      }
      if (state->finished && state->error) std::rethrow_exception(state->error);
      HttpResponseHead head = state->readHead();
      head.url = url;
      const auto location = head.header("location");
      if (!request.followRedirects || !isRedirectStatus(head.statusCode) || !location) {
        co_return std::make_unique<HttpStream>(state, std::move(head));
      }
      state->release();
      if (++redirects > request.maxRedirects) throw HttpError("Redirect limit exceeded");
      const QUrl next = url.resolved(QUrl(QString::fromStdString(*location)));
      if (!next.isValid() ||
          (next.scheme() != QLatin1String("https") && next.scheme() != QLatin1String("http"))) {
        throw HttpError("Invalid redirect location");
      }
      if (url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")) {
        throw HttpError("Insecure redirect");
      }
      if (request.beforeRedirect) {
        auto checking = request.beforeRedirect(url, next);
        co_await checking;
      }
      // Credentials stay with the origin they were meant for.
      if (!sameOrigin(url, next)) removeHeader(headers, "authorization");
      const int status = head.statusCode;
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        body.reset();
        removeHeader(headers, "content-type");
      }
      qCDebug(lcHttp) << "redirect" << status << "to" << next.host();
      url = next;
    }
  }
};

namespace {

QCoro::Task<std::optional<std::string>> nextOf(std::shared_ptr<HttpStream::State> state) {
  for (;;) {
    if (!state->buffer.empty()) {
      std::string out;
      out.swap(state->buffer);
      co_return out;
    }
    if (state->finished) {
      if (state->error) std::rethrow_exception(state->error);
      co_return std::nullopt;
    }
    Shared<void> changed = state->change();
    co_await changed;
  }
}

QCoro::Task<std::string> readAllOf(std::shared_ptr<HttpStream::State> state) {
  // The body gathers in the exchange's buffer and is taken whole at its end, not piece by piece
  // into a second string (a large answer would be copied once more and grown again).
  for (;;) {
    if (state->finished) {
      if (state->error) std::rethrow_exception(state->error);
      std::string body;
      body.swap(state->buffer);
      co_return body;
    }
    Shared<void> changed = state->change();
    co_await changed;
  }
}

QCoro::Task<HttpResponse> sendAll(std::shared_ptr<HttpClient::Impl> impl, HttpRequest request) {
  auto opening = HttpClient::Impl::open(std::move(impl), std::move(request));
  std::unique_ptr<HttpStream> stream = co_await std::move(opening);
  HttpResponse response;
  static_cast<HttpResponseHead&>(response) = stream->head();
  auto reading = stream->readAll();
  response.body = co_await std::move(reading);
  co_return response;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : _impl(std::make_shared<Impl>()) {
  _impl->timers = options.timers;
  _impl->tls = options.tls ? *options.tls : createHALVYNSecurityContext();
  _impl->hostMap = std::move(options.hostMap);
  _impl->connectTimeout = options.connectTimeout;
  if (options.loopbackOnThisThread && options.proxyUse == HttpClientOptions::ProxyUse::direct) {
    _impl->loopback = std::make_shared<LoopbackConnections>();
  }
  _impl->network = SharedNetworkManager::acquire(
      {options.proxyUse, options.proxyHost, options.proxyPort, _impl->tls});
}

HttpClient::~HttpClient() { close(); }

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
  return sendAll(_impl, std::move(request));
}

QCoro::Task<std::unique_ptr<HttpStream>> HttpClient::open(HttpRequest request) {
  return Impl::open(_impl, std::move(request));
}

void HttpClient::close() { _impl->close(); }

bool HttpClient::isClosed() const { return _impl->closed; }

HttpStream::HttpStream(std::shared_ptr<State> state, HttpResponseHead head)
    : _state(std::move(state)), _head(std::move(head)) {}

HttpStream::~HttpStream() {
  if (_state) _state->release();
}

void HttpStream::abort() { _state->end(EndCause::trigger); }

QCoro::Task<std::optional<std::string>> HttpStream::next() { return nextOf(_state); }

QCoro::Task<std::string> HttpStream::readAll() { return readAllOf(_state); }

std::shared_ptr<HttpClient> createHALVYNHttpClient(TimerService* timers) {
  HttpClientOptions options;
  options.timers = timers;
  return std::make_shared<HttpClient>(std::move(options));
}

}  // namespace halvyn
