#pragma once

#include <QCoro/QCoroTask>
#include <QSslConfiguration>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "services/http/http_errors.h"
#include "services/http/http_types.h"

namespace halvyn {

struct HttpClientOptions {
  TimerService* timers = nullptr;  // required: the connection time-out runs on it
  // The TLS trust; empty means createHALVYNSecurityContext(). Tests pass their own CA here.
  std::optional<QSslConfiguration> tls;
  HostMap hostMap;
  // A connection not established within this time fails as HttpSocketError.
  Millis connectTimeout{15000};
  // How requests reach their hosts: straight (the default; the app's own requests never follow
  // an outside proxy), through one HTTP proxy, or by the environment's proxy settings.
  enum class ProxyUse { direct, httpProxy, environment };
  ProxyUse proxyUse = ProxyUse::direct;
  std::string proxyHost;  // httpProxy only
  std::uint16_t proxyPort = 0;
  // Plain (http) requests to a loopback address are spoken on the calling thread and keep
  // their connections open for the next request, instead of going through Qt's network thread
  // (direct use only). For local controllers that are asked every second.
  bool loopbackOnThisThread = false;
};

class HttpStream;

// The app's HTTP client over Qt Network. Every exchange can be aborted through its trigger;
// redirects are followed (up to the request's limit, never from https to http, without the
// Authorization header once they leave the origin); HTTP error statuses are answers.
// Failures are HttpError and its kinds (http_errors.h).
class HttpClient {
 public:
  struct Impl;

  explicit HttpClient(HttpClientOptions options);
  // Closes the client.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole response.
  QCoro::Task<HttpResponse> send(HttpRequest request);
  // The response head as soon as it arrives; the body is read from the stream.
  QCoro::Task<std::unique_ptr<HttpStream>> open(HttpRequest request);

  // Aborts every exchange in flight and drops open connections; later requests fail with
  // HttpClientClosedError.
  void close();
  bool isClosed() const;

 private:
  std::shared_ptr<Impl> _impl;
};

// A response whose body arrives in pieces. Destroying it aborts an unfinished exchange.
class HttpStream {
 public:
  struct State;

  HttpStream(std::shared_ptr<State> state, HttpResponseHead head);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  const HttpResponseHead& head() const { return _head; }
  // The next piece of the body, or nothing at its end. Throws the exchange's failure.
  QCoro::Task<std::optional<std::string>> next();
  // The rest of the body.
  QCoro::Task<std::string> readAll();
  void abort();

 private:
  std::shared_ptr<State> _state;
  HttpResponseHead _head;
};

// A client over the app's TLS trust with the 15-second connection time-out.
std::shared_ptr<HttpClient> createHALVYNHttpClient(TimerService* timers);

}  // namespace halvyn
