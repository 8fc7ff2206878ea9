/*
 * Tests whether HTTP targets answer, straight or through a local HTTP proxy. Both checks validate
 * the port first, then walk the targets in order, one probe at a time, and stop at the first
 * status they accept. Each probe builds its own client and looks at nothing but the status. The
 * checks differ in the statuses they accept and in what they report: one keeps the last failure,
 * the other joins a reason per target.
 */
#include "services/runtime/connection_probe.h"

#include <QUrl>
#include <memory>
#include <stdexcept>

#include "base/async/with_timeout.h"
#include "l10n/runtime_error_text.h"
#include "models/runtime_errors.h"
#include "services/diagnostics/diagnostic_url.h"
#include "services/http/http_client.h"

namespace halvyn {

namespace {

std::shared_ptr<HttpClient> probeClient(TimerService* timers, Millis budget,
                                        std::optional<std::int64_t> mixedPort) {
  HttpClientOptions options;
  options.timers = timers;
  options.connectTimeout = budget;
  if (mixedPort) {
    options.proxyUse = HttpClientOptions::ProxyUse::httpProxy;
    options.proxyHost = "127.0.0.1";
    // The narrowing relies on checkPort having run in both public checks; 65536 would wrap to 0
    // here.
    options.proxyPort = static_cast<std::uint16_t>(*mixedPort);
  }
  return std::make_shared<HttpClient>(options);
}

// The status of a GET of `url`; the body is not read.
QCoro::Task<int> statusOf(std::shared_ptr<HttpClient> client, QUrl url) {
  HttpRequest request;
  request.url = std::move(url);
  // A 302 is reported as 302, which both checks accept, instead of leading to a request to another
  // host.
  request.followRedirects = false;
  auto stream = co_await client->open(std::move(request));
  const int status = stream->head().statusCode;
  stream->abort();
  co_return status;
}

// The status of one target within `limit`; the client is closed whatever the outcome, so that a
// late answer cannot keep a connection open.
QCoro::Task<int> probeOnce(TimerService* timers, std::string target, Millis limit,
                           std::optional<std::int64_t> mixedPort) {
  auto client = probeClient(timers, limit, mixedPort);
  try {
    QUrl url(QString::fromStdString(target));
    auto request = statusOf(client, std::move(url));
    // The limit covers connecting and waiting for the head together; the connect timeout alone
    // would not bound a server that accepts and then stays silent.
    auto limited = withTimeout(std::move(request), limit, timers);
    const int status = co_await std::move(limited);
    client->close();
    co_return status;
  } catch (...) {
    client->close();
    throw;
  }
}

void checkPort(const std::optional<std::int64_t>& mixedPort) {
  if (mixedPort && (*mixedPort < 1 || *mixedPort > 65535)) {
    throw std::invalid_argument("Invalid argument (mixedPort): " + std::to_string(*mixedPort));
  }
}

}  // namespace

QCoro::Task<void> probeConnectionHttp(TimerService* timers, std::vector<std::string> targets,
                                      Millis budget, std::optional<std::int64_t> mixedPort) {
  checkPort(mixedPort);
  std::exception_ptr last;
  // A zero or negative budget tries nothing and ends in the same failure as an empty list.
  if (budget > Millis(0)) {
    for (const std::string& target : targets) {
      try {
        const int status = co_await probeOnce(timers, target, budget, mixedPort);
        if (status >= 200 && status <= 399) co_return;
        // Thrown into the catch below, so an unwanted status is kept like a network failure and
        // the next target gets its turn: 500 followed by a timeout reports the timeout.
        throw RuntimeStateError("HALVYN TUN HTTP probe returned " + std::to_string(status));
      } catch (...) {
        last = std::current_exception();
      }
    }
  }
  if (last) std::rethrow_exception(last);
  throw RuntimeStateError("HALVYN TUN HTTP probe has no targets");
}

std::vector<std::string> healthProbeTargets(const std::string& url,
                                            const std::vector<std::string>& probeUrls) {
  std::vector<std::string> candidates = {url, kDefaultDiagnosticCheckUrl};
  // Index 0 is left out, so a list of one page adds nothing and a longer one adds at most two.
  for (std::size_t i = 1; i < probeUrls.size() && i < 3; ++i) candidates.push_back(probeUrls[i]);
  std::vector<std::string> targets;
  for (const std::string& candidate : candidates) {
    std::string normalised = diagnosticHttpUrlFromInput(candidate);
    bool seen = false;
    // Normalised forms are compared, so two spellings of one address count once; the first keeps
    // its place.
    for (const auto& earlier : targets) seen = seen || earlier == normalised;
    if (!seen) targets.push_back(std::move(normalised));
  }
  return targets;
}

QCoro::Task<void> checkHttpReachable(TimerService* timers, std::vector<std::string> targets,
                                     Millis limit, std::optional<std::int64_t> mixedPort) {
  checkPort(mixedPort);
  std::string reasons;
  for (const std::string& target : targets) {
    try {
      const int status = co_await probeOnce(timers, target, limit, mixedPort);
      // Even 404 or 503 succeeds here, since it proves that something answered.
      if (status >= 100 && status <= 599) co_return;
      throw RuntimeStateError("HTTP probe returned " + std::to_string(status));
    } catch (...) {
      if (!reasons.empty()) reasons += " | ";
      reasons += QUrl(QString::fromStdString(target)).host().toStdString() + ": " +
                 formatRuntimeError(std::current_exception());
    }
  }
  throw RuntimeStateError("HTTP probes failed: " + reasons);
}

}  // namespace halvyn
