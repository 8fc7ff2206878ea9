#pragma once

#include <stdexcept>
#include <string>

namespace halvyn {

// A failure of the HTTP client itself. HTTP error statuses are answers, never HttpErrors.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The exchange was aborted through its abort trigger.
class HttpAbortedError : public HttpError {
 public:
  explicit HttpAbortedError(const std::string& message = "HTTP request aborted")
      : HttpError(message) {}
};

// The client was closed before or during the exchange.
class HttpClientClosedError : public HttpAbortedError {
 public:
  HttpClientClosedError() : HttpAbortedError("HTTP client is closed") {}
};

// The body passed the request's maxBodyBytes; the exchange ended there.
class HttpBodyTooLargeError : public HttpError {
 public:
  HttpBodyTooLargeError() : HttpError("Response body too large") {}
};

// A failure of the connection: host lookup, refused or unreachable connection, reset, or a
// connection that was not established in time. `osErrorCode` is the platform's socket error
// number when one is known, else 0.
class HttpSocketError : public HttpError {
 public:
  HttpSocketError(const std::string& message, int osErrorCode)
      : HttpError(message), _osErrorCode(osErrorCode) {}
  int osErrorCode() const { return _osErrorCode; }

 private:
  int _osErrorCode;
};

// The HTTP proxy the client was told to use could not be reached or failed the connection; a
// caller whose rule allows it may try the host directly instead.
class HttpProxyUnreachableError : public HttpSocketError {
 public:
  explicit HttpProxyUnreachableError(const std::string& message) : HttpSocketError(message, 0) {}
};

// A TLS failure. `handshake` is true when the handshake itself failed, so that nothing of the
// request can have reached the server.
class HttpTlsError : public HttpError {
 public:
  HttpTlsError(const std::string& message, bool handshake)
      : HttpError(message), _handshake(handshake) {}
  bool handshake() const { return _handshake; }

 private:
  bool _handshake;
};

// A response body that its charset cannot decode. Not a transport failure.
class HttpBodyDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The platform's socket error numbers for the failures the HTTP client reports.
struct SocketErrorCodes {
  static int connectionRefused();
  static int networkUnreachable();
  static int hostUnreachable();
  static int timedOut();
};

}  // namespace halvyn
