/*
 * Runs the exit-IP test and the DNS, HTTP and route checks as coroutines and publishes their
 * progress through changed(). A run of the checks normalises the URL, saves it, marks all three as
 * running, starts them together and waits for the last. Each wait may outlive the object or the
 * inputs it began with, so the code after it tests a QPointer first and, for the checks, the
 * generation, before touching members.
 */
#include "pages/network_test/network_test_state.h"

#include <QPointer>
#include <QUrl>

#include "base/async/with_timeout.h"
#include "l10n/runtime_error_text.h"
#include "l10n/translations.h"
#include "services/diagnostics/diagnostic_url.h"
#include "services/network_test/network_diagnostics.h"

namespace halvyn {

namespace {

constexpr const char* kTunInactive =
    "HALVYN TUN route is not active. Connect in Tunnel mode and retry.";

// Hands back a refusal as a task that fails when awaited. The co_return is never reached, but it
// makes this a coroutine; without it the exception would be thrown straight at the caller.
QCoro::Task<std::string> failing(std::exception_ptr failure) {
  std::rethrow_exception(failure);
  co_return std::string();
}

// The call is made inside the task, so that a throw before its first wait is a failure of the
// check and not of the caller.
QCoro::Task<std::string> dnsCheck(std::shared_ptr<NetworkDiagnostics> diagnostics,
                                  std::string host) {
  if (!diagnostics) throw NetworkDiagnosticsError("DNS lookup failed");
  auto check = diagnostics->checkDns(std::move(host));
  co_return co_await std::move(check);
}

QCoro::Task<std::string> routeCheck(std::shared_ptr<NetworkDiagnostics> diagnostics) {
  if (!diagnostics) throw NetworkDiagnosticsError("Route command could not start");
  auto check = diagnostics->checkRouteTable();
  co_return co_await std::move(check);
}

QCoro::Task<std::string> httpCheck(std::shared_ptr<NetworkDiagnostics> diagnostics, bool tun,
                                   std::string url, std::int64_t port) {
  if (!diagnostics) throw NetworkDiagnosticsError("HTTP probe could not start");
  // The page checks exactly the address the user entered, without the built-in fallbacks.
  auto check = tun ? diagnostics->checkHttpViaTun(std::move(url), false)
                   : diagnostics->checkHttpViaProxy(std::move(url), port, false);
  co_return co_await std::move(check);
}

// A missing service also surfaces as a failed query, which _runIpTest() turns into an error row.
QCoro::Task<std::vector<IpTestResult>> queryExitIp(std::shared_ptr<IpTestService> service,
                                                   std::optional<int> port) {
  if (!service) throw std::runtime_error("Exit IP test");
  auto query = service->queryAll(port);
  co_return co_await std::move(query);
}

}  // namespace

NetworkTestState::NetworkTestState(TimerService* timers, NetworkTestPageProps props,
                                   QObject* parent)
    : QObject(parent), _timers(timers), _props(std::move(props)) {
  _urlText = _props.healthProbeUrl;
}

void NetworkTestState::setProps(NetworkTestPageProps props) {
  // Compared before the move below overwrites the old values. A new language alone, for example,
  // keeps the results.
  const bool invalidate = props.connected != _props.connected || props.mode != _props.mode ||
                          props.mixedPort != _props.mixedPort;
  _props = std::move(props);
  if (invalidate) _invalidateChecks();
  Q_EMIT changed();
}

bool NetworkTestState::accessBlocked() const {
  switch (_props.subscriptionAccess.kind) {
    case SubscriptionAccessKind::quotaExceeded:
    case SubscriptionAccessKind::expired:
    case SubscriptionAccessKind::inactive:
    case SubscriptionAccessKind::serverBlocked:
      return true;
    default:
      return false;
  }
}

void NetworkTestState::setUrlText(std::string text) {
  // Setting the same text again keeps the results and lets a running check finish.
  if (text == _urlText) return;
  _urlText = std::move(text);
  _invalidateChecks();
  Q_EMIT changed();
}

DiagnosticResult NetworkTestState::resultFor(const std::string& name) const {
  const auto found = _results.find(name);
  if (found != _results.end()) return found->second;
  return {DiagnosticState::waiting, kWaiting};
}

void NetworkTestState::_invalidateChecks() {
  // Work in progress is not stopped; it finds its generation outdated and drops its outcome.
  // Clearing _checking lets a new run start at once, even while the old one is still waiting.
  ++_generation;
  _results.clear();
  _checking = false;
  _urlError.reset();
}

void NetworkTestState::runIpTest() { _tasks.start(_runIpTest(), "exit IP test"); }

void NetworkTestState::runChecks() { _tasks.start(_runChecks(), "network checks"); }

QCoro::Task<void> NetworkTestState::_runIpTest() {
  if (accessBlocked()) {
    if (_props.onAccessProblem) _props.onAccessProblem();
    co_return;
  }
  if (_ipTesting) co_return;
  _ipTesting = true;
  Q_EMIT changed();
  QPointer<NetworkTestState> self(this);
  // Without a connection the query gets no port at all.
  const std::optional<int> port =
      _props.connected ? std::optional<int>(_props.mixedPort) : std::nullopt;
  std::vector<IpTestResult> rows;
  std::exception_ptr failure;
  try {
    auto query = queryExitIp(_props.ipTestService, port);
    rows = co_await std::move(query);
  } catch (...) {
    // The failure is carried out of the handler so that the check of self comes before any member
    // is used.
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    // A failed query replaces the earlier rows with a single row that carries the error.
    IpTestResult row;
    row.providerLabel = t(_props.languageCode, "Exit IP test");
    row.error = formatRuntimeError(failure);
    rows = {std::move(row)};
  }
  _ipResults = std::move(rows);
  _ipTesting = false;
  Q_EMIT changed();
}

QCoro::Task<void> NetworkTestState::_runChecks() {
  // This stops a second run only once the checks have started, since _checking is set after the
  // URL is saved. A call during the save gets through, raises the generation and so makes the
  // earlier run give up after its save.
  if (_checking) co_return;
  const std::int64_t generation = ++_generation;
  if (accessBlocked()) {
    if (_props.onAccessProblem) _props.onAccessProblem();
    co_return;
  }
  std::string url;
  try {
    url = diagnosticHttpUrlFromInput(_urlText);
  } catch (const DiagnosticUrlFormatError&) {
    _results.clear();
    _urlError = "Enter a valid HTTP or HTTPS URL";
    Q_EMIT changed();
    co_return;
  }
  const std::string host = QUrl(QString::fromStdString(url)).host().toStdString();
  // Stored before the signal, so a listener that passes the same text back to setUrlText() returns
  // early there instead of invalidating this run.
  _urlText = url;
  Q_EMIT urlTextReplaced();

  QPointer<NetworkTestState> self(this);
  std::exception_ptr saveFailure;
  if (_props.onSaveHealthProbeUrl) {
    try {
      auto saving = _props.onSaveHealthProbeUrl(url);
      co_await std::move(saving);
    } catch (...) {
      saveFailure = std::current_exception();
    }
  }
  // The order matters: self must be known to exist before _generation is read. An edit of the URL
  // during the save also ends the run here, with no check started.
  if (!self || generation != _generation) co_return;
  if (saveFailure) {
    _urlError = formatRuntimeError(saveFailure);
    Q_EMIT changed();
    co_return;
  }
  _checking = true;
  _urlError.reset();
  // Marked before the tasks are created, because a QCoro task starts running when called and an
  // outcome stored that early would be overwritten.
  for (const char* name : {"dns", "http", "route"}) {
    _results[name] = {DiagnosticState::running, kChecking};
  }
  Q_EMIT changed();

  auto diagnostics = _props.diagnostics;
  // All three are under way before the first co_await, so the limits overlap: the longest, 32
  // seconds, bounds the wait, not the sum of 8, 32 and 8.
  auto dns = _runOne("dns", dnsCheck(diagnostics, host), generation, kDnsLimit);
  auto http = _runOne("http", _httpCheck(), generation, kHttpLimit);
  auto route = _runOne("route", routeCheck(diagnostics), generation, kRouteLimit);
  co_await std::move(dns);
  co_await std::move(http);
  co_await std::move(route);
  // An outdated run must leave _checking alone, as the flag may by now belong to a newer run.
  if (!self || generation != _generation) co_return;
  _checking = false;
  Q_EMIT changed();
}

// Not a coroutine itself, so it reads the mode, URL and port at the moment of the call. Tunnel
// mode while disconnected is refused without a probe; tunnel mode while connected probes through
// the tunnel; any other mode goes through the proxy port, connected or not.
QCoro::Task<std::string> NetworkTestState::_httpCheck() {
  const bool tun = _props.mode == ProxyMode::tunnel;
  if (tun && !_props.connected) {
    return failing(std::make_exception_ptr(NetworkDiagnosticsError(kTunInactive)));
  }
  return httpCheck(_props.diagnostics, tun, _urlText, _props.mixedPort);
}

QCoro::Task<void> NetworkTestState::_runOne(std::string name, QCoro::Task<std::string> action,
                                            std::int64_t generation, Millis limit) {
  QPointer<NetworkTestState> self(this);
  TimerService* timers = _timers;
  // Copied before the wait because the handler below needs it before self has been checked.
  std::string language = _props.languageCode;
  DiagnosticResult result;
  try {
    auto bounded = withTimeout(std::move(action), limit, timers);
    std::string text = co_await std::move(bounded);
    result = {DiagnosticState::success, std::move(text)};
  } catch (...) {
    // A check that failed, was refused or ran out of time is never shown as passed.
    result = {DiagnosticState::failure,
              t(language, "Check failed") + ": " +
                  formatLocalizedRuntimeError(language, std::current_exception())};
  }
  // If a check started under generation 5 and the URL was edited since, _generation is 6 and the
  // outcome is dropped, so it cannot appear beside the new address.
  if (!self || generation != _generation) co_return;
  _results[name] = std::move(result);
  Q_EMIT changed();
}

}  // namespace halvyn
