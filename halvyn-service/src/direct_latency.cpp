/*
 * Measures how long a host takes to answer over the physical interfaces by racing them against one
 * another. measureDirectLatency starts one task per interface; each task resolves the host through
 * DNS over HTTPS, asking the resolvers in parallel, and then pings the addresses in turn. Tasks
 * run detached and report through a shared ResultQueue, and the reader pops as many results as it
 * started tasks, so a task must push exactly once. Limits are nested: ending the outer one ends
 * the work below it, and the first success cancels the rest. Failures travel as error text in the
 * outcome structs.
 */
#include "direct_latency.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "dial.h"
#include "json_integer.h"

namespace halvyn::service {

namespace {

namespace http = boost::beast::http;
using Json = nlohmann::json;

// Used twice: the HTTP parser fails on a longer body, and parseDirectDNS cuts whatever text it is
// given to this length.
constexpr std::size_t kMaxDnsBody = 65536;
constexpr int kTypeA = 1;
constexpr int kTypeAAAA = 28;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A member looked up without regard to letter case (the last match wins).
const Json* member(const Json& object, std::string_view name) {
  // Just the key is lowered, so callers must pass name in lower case: "status" finds "Status", but
  // "Status" would find nothing. The pointer leads into object and is valid no longer than it.
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (lower(it.key()) == name) found = &it.value();
  }
  return found;
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Turns a thrown exception into an error outcome, so that resolveDirectLatency gets one result per
// resolver and its pop loop cannot wait for a missing one. The parameters are taken by value
// because the detached task can outlive the coroutine that started it.
asio::awaitable<void> queryTask(DirectLatencyEnvironment environment, std::shared_ptr<Limit> limit,
                                DirectInterface iface, std::string host, DirectDnsServer server,
                                std::shared_ptr<ResultQueue<ResolveOutcome>> results) {
  ResolveOutcome outcome;
  try {
    auto query = queryDirectDNS(environment, limit, iface, host, server);
    outcome = co_await std::move(query);
  } catch (const std::exception& error) {
    outcome = {{}, error.what()};
  }
  results->push(std::move(outcome));
}

// Resolves over one interface, then tries the addresses in order, each with an even share of
// the time left. Always reports exactly once.
asio::awaitable<void> interfaceTask(DirectLatencyEnvironment environment,
                                    std::shared_ptr<Limit> limit, DirectInterface iface,
                                    std::string host, int port,
                                    std::shared_ptr<ResultQueue<PingOutcome>> results) {
  PingOutcome last;
  try {
    auto executor = co_await asio::this_coro::executor;
    auto resolve = resolveDirectLatency(environment, limit, iface, host);
    ResolveOutcome resolved = co_await std::move(resolve);
    if (!resolved.error.empty()) {
      // The error is pushed here and the task ends, so the push at the bottom is not reached as
      // well.
      results->push(PingOutcome{0, resolved.error});
      co_return;
    }
    std::size_t count = resolved.addresses.size();
    for (std::size_t i = 0; i < count; ++i) {
      // If the limit ends before the first try, last still has an empty error, and
      // measureDirectLatency falls back on its general text.
      if (limit->ended()) break;
      auto now = Limit::Clock::now();
      auto left = limit->deadline().value_or(now) - now;
      // Time a quick failure leaves over goes to the later addresses. With 2400 ms left and 3
      // addresses the first gets 800 ms; if it fails after 200 ms, the second gets 2200 / 2 = 1100
      // ms.
      auto share = left / static_cast<long>(count - i);
      // Being a child of limit, the try also ends when the whole measurement is cancelled, not
      // just when its share runs out.
      auto tryLimit = Limit::create(executor, now + share, limit);
      auto ping = pingDirect(tryLimit, environment.icmp, iface, resolved.addresses[i], port);
      PingOutcome outcome = co_await std::move(ping);
      if (outcome.error.empty() && outcome.milliseconds > 0) {
        results->push(outcome);
        co_return;
      }
      last = outcome;
    }
  } catch (const std::exception& error) {
    last = {0, error.what()};
  }
  results->push(std::move(last));
}

}  // namespace

std::vector<DirectDnsServer> defaultDirectDnsServers() {
  return {
      {"223.5.5.5", "2400:3200::1", "dns.alidns.com", "/resolve", 443},
      {"1.1.1.1", "2606:4700:4700::1111", "cloudflare-dns.com", "/dns-query", 443},
  };
}

// Gathers trust from two places: OpenSSL's default paths, whose absence is ignored, and the
// certificates the system lists, which are added to the same store.
std::shared_ptr<asio::ssl::context> systemTlsContext() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ignored;
  context->set_default_verify_paths(ignored);
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  for (const std::string& der : systemRootCertificates()) {
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a local copy. Data
    // that does not parse is skipped, leaving the other roots usable.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    if (certificate == nullptr) continue;
    X509_STORE_add_cert(store, certificate);
    // The store holds its own reference after a successful add, so this one has to be released in
    // either case.
    X509_free(certificate);
  }
  // An OpenSSL client context does not verify its peer by default, and the roots loaded above
  // would then have no effect.
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

// The lock is held while the context is made, so simultaneous first callers wait and share one
// result. If the maker returns null or throws, nothing is stored and the next call tries again.
std::shared_ptr<asio::ssl::context> LazyTlsContext::get() {
  std::lock_guard lock(_mutex);
  if (!_context && _make) _context = _make();
  return _context;
}

bool LazyTlsContext::made() const {
  std::lock_guard lock(_mutex);
  return _context != nullptr;
}

DirectLatencyEnvironment systemDirectLatencyEnvironment() {
  DirectLatencyEnvironment environment;
  environment.interfaces = makeSystemInterfaceSource();
  environment.icmp = makeSystemIcmp();
  // tls stays empty here, which makes queryDirectDNS turn to this holder. Measuring a literal
  // address does not get that far and so does not load the roots.
  environment.lazyTls = std::make_shared<LazyTlsContext>(systemTlsContext);
  return environment;
}

// Works byte by byte. For example "a b:c" becomes "a+b%3Ac": the colon is 0x3A, whose high half 3
// and low half 10 pick the digits 3 and A.
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Bad JSON, a wrong shape, a DNS error status and an answer without usable records all come back
// as error text, so the caller has one result type to look at.
ResolveOutcome parseDirectDNS(std::string_view body, bool ipv6Wanted) {
  Json document;
  try {
    // One JSON value is read from the first 64 KiB; what follows it is not looked at.
    std::istringstream stream(std::string(body.substr(0, kMaxDnsBody)));
    stream >> document;
  } catch (const std::exception& error) {
    return {{}, error.what()};
  }
  try {
    if (!document.is_object()) {
      throw std::runtime_error(std::string("json: cannot unmarshal ") + document.type_name() +
                               " into a DNS answer");
    }
    std::int64_t status = jsonIntegerField(member(document, "status"), "Status");
    // A DNS status other than 0 means the lookup failed; a name that does not exist gives "direct
    // DNS status 3".
    if (status != 0) return {{}, "direct DNS status " + std::to_string(status)};
    const Json* answers = member(document, "answer");
    std::vector<asio::ip::address> addresses;
    if (answers != nullptr && !answers->is_null()) {
      if (!answers->is_array()) {
        throw std::runtime_error(std::string("json: cannot unmarshal ") + answers->type_name() +
                                 " into field Answer of type list");
      }
      int wantedType = ipv6Wanted ? kTypeAAAA : kTypeA;
      for (const Json& record : *answers) {
        if (addresses.size() >= kMaxDirectAddresses) break;
        if (!record.is_object()) continue;
        // An answer can also hold alias records (CNAME, type 5), whose data is a name and not an
        // address. They are passed over without failing the whole answer.
        if (jsonIntegerField(member(record, "type"), "type") != wantedType) continue;
        const Json* data = member(record, "data");
        if (data == nullptr || !data->is_string()) continue;
        boost::system::error_code error;
        asio::ip::address address = asio::ip::make_address(data->get<std::string>(), error);
        if (error) continue;
        // A v4-mapped address is refused in an AAAA answer because it is IPv4 in IPv6 form.
        // Unspecified and multicast addresses are dropped too, as they do not name a single host
        // to ping.
        bool familyMatches =
            ipv6Wanted ? address.is_v6() && !address.to_v6().is_v4_mapped() : address.is_v4();
        if (!familyMatches || address.is_unspecified() || address.is_multicast()) continue;
        addresses.push_back(address);
      }
    }
    if (addresses.empty()) return {{}, "direct DNS returned no compatible address"};
    return {std::move(addresses), {}};
  } catch (const std::exception& error) {
    return {{}, error.what()};
  }
}

// Sends one HTTPS GET over a socket bound to iface and hands the body to parseDirectDNS. The
// resolver is dialled by its literal address, so no other lookup is needed first. Up to the
// response, errors carry the prefix with the URL; later ones describe the answer itself.
asio::awaitable<ResolveOutcome> queryDirectDNS(DirectLatencyEnvironment environment,
                                               std::shared_ptr<Limit> limit, DirectInterface iface,
                                               std::string host, DirectDnsServer server) {
  // Interfaces carry IPv4 addresses, so the IPv4 resolver address and A records are asked.
  constexpr bool kIpv6 = false;
  std::string target =
      server.path + "?name=" + queryEscape(host) + "&type=" + (kIpv6 ? "AAAA" : "A");
  std::string url = "https://" + server.host + target;
  std::string prefix = "Get \"" + url + "\": ";
  if (limit->ended()) co_return ResolveOutcome{{}, prefix + limit->error()};
  std::shared_ptr<asio::ssl::context> tls = environment.tls;
  // A context set in the environment wins over the lazy one. The local pointer keeps it alive
  // while the stream refers to it.
  if (!tls && environment.lazyTls) tls = environment.lazyTls->get();
  if (!tls) co_return ResolveOutcome{{}, prefix + "no TLS context"};

  boost::system::error_code error;
  asio::ip::address resolverAddress =
      asio::ip::make_address(kIpv6 ? server.ipv6 : server.ipv4, error);
  if (error) co_return ResolveOutcome{{}, prefix + "invalid resolver address"};
  asio::ip::tcp::endpoint remote(resolverAddress, server.port);

  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  try {
    auto dial = dialBound(limit, environment.bindToInterface, iface, remote);
    socket = co_await std::move(dial);
  } catch (const std::exception& failure) {
    co_return ResolveOutcome{{}, prefix + failure.what()};
  }

  asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls);
  // Closing the socket makes a pending handshake, write or read complete with an error, which is
  // how the limit interrupts them. The hook refers to the stream and is declared after it, so it
  // is destroyed first.
  ScopedHook closer(limit, [&stream] {
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  });
  // When the limit has closed the socket, the operation's own error would just say it was aborted,
  // so the limit's reason is reported in its place.
  auto failed = [&](const boost::system::error_code& cause) {
    return ResolveOutcome{{}, prefix + (limit->ended() ? limit->error() : cause.message())};
  };

  // The server name must be set before the handshake, since it goes out in the first message. The
  // certificate is then checked against the same host name, not against the dialled address.
  SSL_set_tlsext_host_name(stream.native_handle(), server.host.c_str());
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(server.host));
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, error));
  // The limit can end just as the operation succeeds, so it is tested even without an error; the
  // same holds after the write and the read.
  if (error || limit->ended()) co_return failed(error);

  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, server.host);
  request.set(http::field::accept, "application/dns-json");
  request.set(http::field::connection, "close");
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, error));
  if (error || limit->ended()) co_return failed(error);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxDnsBody);
  co_await http::async_read(stream, buffer, parser,
                            asio::redirect_error(asio::use_awaitable, error));
  if (error || limit->ended()) co_return failed(error);

  const auto& response = parser.get();
  unsigned status = response.result_int();
  // Redirects are not followed. A 302 with a Location gets this text, while a 302 without one
  // falls through to "direct DNS HTTP 302".
  if (isRedirect(status) && response.find(http::field::location) != response.end()) {
    co_return ResolveOutcome{{}, "direct DNS redirect rejected"};
  }
  if (status != 200) co_return ResolveOutcome{{}, "direct DNS HTTP " + std::to_string(status)};
  co_return parseDirectDNS(response.body(), kIpv6);
}

// Accepts a literal address as it stands; otherwise it asks the configured resolvers at once and
// takes the first usable answer. If all fail, the error that arrived last is returned.
asio::awaitable<ResolveOutcome> resolveDirectLatency(DirectLatencyEnvironment environment,
                                                     std::shared_ptr<Limit> limit,
                                                     DirectInterface iface, std::string host) {
  boost::system::error_code error;
  asio::ip::address literal = asio::ip::make_address(host, error);
  if (!error) {
    // No DNS for a literal; it must have the interface's (IPv4) family.
    if (auto v4 = asIpv4(literal)) co_return ResolveOutcome{{asio::ip::address_v4(*v4)}, {}};
    co_return ResolveOutcome{{}, "incompatible address family"};
  }

  auto executor = co_await asio::this_coro::executor;
  // The queries end after 2.5 s or with the caller's limit, whichever comes first, and cancelling
  // this child leaves the caller's limit running for the pings.
  auto dnsLimit = Limit::withTimeout(executor, kDirectDnsTimeout, limit);
  // Shared ownership lets a query that finishes after this coroutine has returned still push its
  // result.
  auto results = std::make_shared<ResultQueue<ResolveOutcome>>(executor);
  for (const DirectDnsServer& server : environment.resolvers) {
    asio::co_spawn(executor, queryTask(environment, dnsLimit, iface, host, server, results),
                   asio::detached);
  }
  // Returned unchanged when the resolver list is empty.
  ResolveOutcome last{{}, "no direct DNS resolver"};
  for (std::size_t i = 0; i < environment.resolvers.size(); ++i) {
    ResolveOutcome outcome = co_await results->pop();
    if (outcome.error.empty()) {
      dnsLimit->cancel();  // the other query ends and closes its socket
      co_return outcome;
    }
    last = std::move(outcome);
  }
  co_return last;
}

// The first success to arrive wins, not the lowest time: an interface with a 40 ms echo and quick
// DNS beats one with a 10 ms echo that is still resolving. environment.interfaces must not be
// null.
asio::awaitable<LatencyOutcome> measureDirectLatency(DirectLatencyEnvironment environment,
                                                     std::string host,
                                                     std::chrono::milliseconds timeout,
                                                     std::shared_ptr<Limit> parent, int port) {
  auto executor = co_await asio::this_coro::executor;
  auto limit = Limit::withTimeout(executor, timeout, parent);
  std::vector<DirectInterface> entries;
  try {
    entries = directInterfaces(*environment.interfaces);
  } catch (const std::exception& error) {
    limit->cancel();
    co_return LatencyOutcome{0, error.what()};
  }
  // The entries past the first 8 are dropped, so the order from directInterfaces decides which are
  // tried.
  if (entries.size() > kMaxDirectInterfaces) entries.resize(kMaxDirectInterfaces);

  auto results = std::make_shared<ResultQueue<PingOutcome>>(executor);
  for (const DirectInterface& entry : entries) {
    asio::co_spawn(executor, interfaceTask(environment, limit, entry, host, port, results),
                   asio::detached);
  }
  std::string lastError;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PingOutcome outcome = co_await results->pop();
    if (outcome.error.empty() && outcome.milliseconds > 0) {
      limit->cancel();  // stops the other interfaces' DNS requests and closes their sockets
      co_return LatencyOutcome{outcome.milliseconds, {}, outcome.byConnect};
    }
    // An outcome without a time or an error must not wipe out an earlier reason.
    if (!outcome.error.empty()) lastError = outcome.error;
  }
  limit->cancel();
  // Also the result when there are no interfaces, as neither loop then runs.
  co_return LatencyOutcome{0, lastError.empty() ? "no direct ICMP reply" : lastError};
}

}  // namespace halvyn::service
