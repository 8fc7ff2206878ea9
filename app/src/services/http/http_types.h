#pragma once

#include <QCoro/QCoroTask>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/http/abort_trigger.h"

namespace halvyn {

// Header names and values in the order they were given or received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case-insensitive), if any.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);

// "Range: bytes=first-last" (last omitted: to the end).
struct HttpByteRange {
  std::int64_t first = 0;
  std::optional<std::int64_t> last;
};

// A parsed "Content-Range: bytes first-last/total" ("*" as total leaves it empty).
struct HttpContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<std::int64_t> total;
};

struct HttpRequest {
  std::string method = "GET";
  QUrl url;
  HttpHeaders headers;
  std::optional<std::string> body;
  std::optional<HttpByteRange> range;
  // Fires to abort the exchange; the exchange then fails with HttpAbortedError.
  std::shared_ptr<AbortTrigger> abort;
  bool followRedirects = true;
  int maxRedirects = 5;
  // A body longer than this fails the exchange with HttpBodyTooLargeError as soon as the piece
  // that passes it arrives (for answers that must be small).
  std::optional<std::int64_t> maxBodyBytes;
  // What Qt may hold of the body before this side reads it (QNetworkReply::setReadBufferSize);
  // Qt stops reading from the network while it holds that much. Unset: no limit.
  std::optional<std::int64_t> readBufferBytes;
  // Asked before each redirect is followed, with the URL that answered and the next one; a throw
  // refuses the redirect and is the exchange's failure.
  std::function<QCoro::Task<void>(QUrl from, QUrl to)> beforeRedirect;
};

struct HttpResponseHead {
  int statusCode = 0;
  std::string reasonPhrase;
  HttpHeaders headers;
  QUrl url;  // the URL that answered, after redirects

  std::optional<std::string> header(std::string_view name) const {
    return findHeader(headers, name);
  }
  std::string contentType() const { return header("content-type").value_or(""); }
  std::optional<HttpContentRange> contentRange() const;
};

struct HttpResponse : HttpResponseHead {
  std::string body;  // raw bytes

  // The body decoded by the charset of its Content-Type, as UTF-8 (see decodeHttpBody).
  std::string text() const;
};

// Decodes `body` by the charset that `contentType` names: UTF-8 strictly (malformed bytes throw
// HttpBodyDecodeError), US-ASCII, or Latin-1. "application/json" without a charset is UTF-8;
// no charset, or one this client does not know, is Latin-1. The result is UTF-8.
std::string decodeHttpBody(std::string_view body, std::string_view contentType);

// Sends named hosts to other addresses while TLS still checks the certificate against the named
// host, and the Host header still names it. Used to run the real client against loopback
// servers. A strict map fails every host it does not name as a failed host lookup. Copies share
// one table, so a host added later reaches every client made from the map.
class HostMap {
 public:
  struct Route {
    std::string address;
    std::uint16_t port = 0;
  };

  void add(const std::string& host, std::uint16_t port, std::string address = "127.0.0.1");
  void setStrict(bool strict) { _strict = strict; }
  bool strict() const { return _strict; }
  // The route of a host (compared lower-cased, without a trailing dot).
  std::optional<Route> find(const std::string& host) const;

 private:
  std::shared_ptr<std::map<std::string, Route>> _routes =
      std::make_shared<std::map<std::string, Route>>();
  bool _strict = false;
};

}  // namespace halvyn
