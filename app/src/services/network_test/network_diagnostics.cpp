/*
 * Runs network checks by starting curl and the system's route command as child processes, and by
 * asking Qt's resolver for addresses. Both HTTP checks normalise the entered address, choose the
 * curl proxy arguments and share one path: the targets are tried in turn, and the first one to
 * answer with an HTTP status ends the check. The tunnel check also demands the tunnel's route
 * before and after the request. Child output is decoded, trimmed and shortened before it becomes a
 * result or an error text. Nothing is changed in the object during a check, so concurrent checks
 * share only its programs, process runner and route inspector.
 */
#include "services/network_test/network_diagnostics.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <optional>

#include "base/async/shared.h"
#include "l10n/runtime_error_text.h"
#include "models/json_readers.h"
#include "services/diagnostics/diagnostic_url.h"
#include "services/runtime/connection_probe.h"
#include "services/runtime/windows_tun_route_inspector.h"

namespace halvyn {

namespace {

// Each target gets this limit anew, so three targets tried in turn can take about 21 seconds.
constexpr int kCurlTimeoutSeconds = 7;
constexpr qsizetype kRouteLines = 24;
constexpr std::size_t kDnsAddresses = 6;
// Counted in UTF-16 units after decoding, not in bytes, and the closing dots are part of it.
constexpr qsizetype kSummaryLimit = 240;
constexpr const char* kTunRouteInactive =
    "HALVYN TUN route is not active. Connect in Tunnel mode and retry.";

// The programs' output is text in the system's code page.
QString fromSystemText(std::string_view bytes) {
  // The length is passed along because a view need not end in a null byte.
  return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Lines split at line feeds, a carriage return before one going with it.
QStringList splitLines(const QString& text) {
  // Empty lines stay in the list here; the callers drop them.
  QStringList lines = text.split(QLatin1Char('\n'));
  for (QString& line : lines) {
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
  }
  return lines;
}

// Blank text gives an empty result, which the callers use to leave out the ": " before a detail.
// With keep 2, the lines "a", "", " b " and "c" give "a | b", since blank lines do not count.
std::string summary(std::string_view text, qsizetype keep) {
  QStringList kept;
  for (const QString& line : splitLines(fromSystemText(text))) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty()) continue;
    kept << trimmed;
    if (kept.size() == keep) break;
  }
  QString out = kept.join(QStringLiteral(" | "));
  if (out.size() > kSummaryLimit) out = out.left(kSummaryLimit - 3) + QStringLiteral("...");
  return out.toStdString();
}

// Only the right end is cut: the leading spaces keep the columns of a route table aligned.
QString rightTrimmed(const QString& line) {
  qsizetype end = line.size();
  while (end > 0 && line.at(end - 1).isSpace()) --end;
  return line.left(end);
}

// The key must already be trimmed and lower-cased. For the family "ipv4", both "ipv4" and "ipv4
// route table" match, while "ipv4x" does not, because a space or the end must follow.
bool startsSection(const QString& key, const char* family) {
  const QString name = QLatin1String(family);
  return key == name || key.startsWith(name + QLatin1Char(' '));
}

// The whole text must be a number: "204" gives 204, while empty text or "204 OK" gives none. "000"
// parses as 0 and is left to the caller's range check.
std::optional<long long> parseStatus(const std::string& text) {
  bool ok = false;
  const long long value = QString::fromStdString(text).toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return value;
}

// Failure texts name a target by its host alone, which leaves out the path, the query and any user
// name or password in the URL.
std::string hostOf(const std::string& url) {
  return QUrl(QString::fromStdString(url)).host().toStdString();
}

// The separator depends on the text so far, so empty parts at the front add none.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

int timeoutSecondsForCurl() { return kCurlTimeoutSeconds; }

std::vector<std::string> diagnosticHttpProbeTargets(const std::string& url) {
  return healthProbeTargets(url, defaultConnectionProbeUrls());
}

std::string _processErrorSummary(std::string_view text) { return summary(text, 2); }

std::string _routeCommandErrorSummary(std::string_view text) { return summary(text, 4); }

// Expects text that is already lower-cased and trimmed at the front: "ipv4 route table" matches,
// "IPv4 Route Table" does not.
bool _isIpv4SectionHeading(std::string_view lowerCasedLine) {
  return startsSection(
      QString::fromUtf8(lowerCasedLine.data(), static_cast<qsizetype>(lowerCasedLine.size())),
      "ipv4");
}

std::string formatRouteTableOutputForDiagnostics(std::string_view output, bool ipv4Only) {
  QStringList lines;
  // Blank lines go first, so that the line limit below counts only lines with content.
  for (const QString& line : splitLines(fromSystemText(output))) {
    if (!line.trimmed().isEmpty()) lines << rightTrimmed(line);
  }
  if (lines.isEmpty()) return "";
  // Headings are compared without their indentation and case, while the lines themselves stay as
  // printed.
  const auto key = [&lines](qsizetype i) { return lines.at(i).trimmed().toLower(); };

  qsizetype first = 0;
  qsizetype last = lines.size();
  if (ipv4Only) {
    // Two passes, so that an IPv4 heading wins wherever it stands; "active routes:" counts only if
    // no such heading exists in the whole output.
    std::optional<qsizetype> heading;
    for (qsizetype i = 0; i < lines.size() && !heading; ++i) {
      if (startsSection(key(i), "ipv4")) heading = i;
    }
    for (qsizetype i = 0; i < lines.size() && !heading; ++i) {
      if (key(i) == QLatin1String("active routes:")) heading = i;
    }
    first = heading.value_or(0);
    // The search begins after the first kept line, so an IPv6 section printed above the IPv4 one
    // does not end the range.
    for (qsizetype i = first + 1; i < lines.size(); ++i) {
      if (startsSection(key(i), "ipv6")) {
        last = i;
        break;
      }
    }
  }
  // With the heading at index 5 of 60 lines and no IPv6 heading, last becomes min(60, 29) = 29,
  // which keeps 24 lines, the heading included.
  last = std::min(last, first + kRouteLines);
  return lines.mid(first, last - first).join(QLatin1Char('\n')).toStdString();
}

std::string formatDnsAddresses(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "No DNS records";
  // The smaller of the two counts keeps the end iterator inside a short list: 2 addresses give 2,
  // 8 give 6.
  std::vector<std::string> first(addresses.begin(),
                                 addresses.begin() + std::min(addresses.size(), kDnsAddresses));
  return joined(first, ", ");
}

std::vector<std::string> curlCheckArguments(const std::vector<std::string>& proxyArguments,
                                            const std::string& discardOutput,
                                            const std::string& url) {
  const std::string seconds = std::to_string(timeoutSecondsForCurl());
  std::vector<std::string> arguments = proxyArguments;
  // Standard output must carry the status alone, because the caller parses all of it as one
  // number; hence the body goes elsewhere and --silent hides the progress meter, while
  // --show-error still sends the reason of a failure to standard error. Without --fail an HTTP
  // error status leaves the exit code at 0, and without --location a redirect is itself the
  // answer.
  arguments.insert(arguments.end(),
                   {"--silent", "--show-error", "--connect-timeout", seconds, "--max-time", seconds,
                    "--output", discardOutput, "--write-out", "%{http_code}", url});
  return arguments;
}

QCoro::Task<std::string> DefaultNetworkDiagnostics::checkHttpViaProxy(std::string input,
                                                                      std::int64_t mixedPort,
                                                                      bool allowFallback) {
  // A malformed address throws here, before any process is started.
  std::string url = diagnosticHttpUrlFromInput(input);
  const std::string address = "127.0.0.1:" + std::to_string(mixedPort);
  // An empty --noproxy list: no host bypasses the proxy, whatever the environment says.
  std::vector<std::string> proxy = {"--noproxy", "", "--proxy", "http://" + address};
  auto check =
      _checkHttpWithCurl(std::move(url), allowFallback, std::move(proxy), "via " + address);
  co_return co_await std::move(check);
}

QCoro::Task<std::string> DefaultNetworkDiagnostics::checkHttpViaTun(std::string input,
                                                                    bool allowFallback) {
  // Checked before the address is parsed, so an inactive tunnel is reported first, even for a
  // malformed address.
  co_await _requireTunRoute();
  std::string url = diagnosticHttpUrlFromInput(input);
  // The "*" exempts every host from proxies, so proxy variables in the environment cannot lead the
  // request around the route under test.
  std::vector<std::string> direct = {"--noproxy", "*"};
  auto check = _checkHttpWithCurl(std::move(url), allowFallback, std::move(direct), "via TUN");
  std::string result = co_await std::move(check);
  // An answer that arrived while the tunnel was gone proves nothing about it.
  co_await _requireTunRoute();
  co_return result;
}

QCoro::Task<void> DefaultNetworkDiagnostics::_requireTunRoute() {
  if (!_routes) throw NetworkDiagnosticsError(kTunRouteInactive);
  // The local copy keeps the inspector alive while this coroutine is suspended.
  auto routes = _routes;
  const WindowsTunRouteSnapshot snapshot = co_await routes->inspect();
  if (!snapshot.hasOwnedCaptureRoute()) throw NetworkDiagnosticsError(kTunRouteInactive);
}

// Tries the targets one after another and returns at the first success, so later targets are
// contacted only after a failure. If none succeeds, the error lists each host with its own reason,
// also when there was just one target.
QCoro::Task<std::string> DefaultNetworkDiagnostics::_checkHttpWithCurl(
    std::string url, bool allowFallback, std::vector<std::string> proxyArguments, std::string via) {
  const std::vector<std::string> targets =
      allowFallback ? diagnosticHttpProbeTargets(url) : std::vector<std::string>{url};
  std::vector<std::string> failures;
  for (const auto& target : targets) {
    std::exception_ptr failure;
    try {
      auto single = _checkSingleHttpWithCurl(target, proxyArguments, via);
      co_return co_await std::move(single);
    } catch (...) {
      // Kept as a pointer so that the failure can be formatted after the handler has ended.
      failure = std::current_exception();
    }
    failures.push_back(hostOf(target) + ": " + formatRuntimeError(failure));
  }
  throw NetworkDiagnosticsError("HTTP probes failed: " + joined(failures, " | "));
}

// The parameters are taken by value because the coroutine's frame must own them across the wait
// for curl.
QCoro::Task<std::string> DefaultNetworkDiagnostics::_checkSingleHttpWithCurl(
    std::string url, std::vector<std::string> proxyArguments, std::string via) {
  const std::string name = _programs.curlName;
  // An empty path means that no curl was found; the message lists the candidates that were looked
  // for.
  if (_programs.curl.empty()) {
    throw NetworkDiagnosticsError("HTTP probe could not start " + name +
                                  ": not installed (looked for " +
                                  joined(_programs.curlCandidates, ", ") + ")");
  }
  std::vector<std::string> arguments =
      curlCheckArguments(proxyArguments, _programs.discardOutput, url);
  ProcessResult result;
  try {
    auto running = _processes->run(_programs.curl, std::move(arguments), kCurlRunLimit);
    result = co_await std::move(running);
  } catch (const ProcessError& failure) {
    throw NetworkDiagnosticsError("HTTP probe could not start " + name + ": " + failure.what());
  }
  // A crash counts as a failure whatever the exit code says.
  if (result.exitCode != 0 || result.crashed) {
    std::string message = "HTTP probe " + name + " exit " + std::to_string(result.exitCode);
    const std::string detail = _processErrorSummary(result.standardError);
    if (!detail.empty()) message += ": " + detail;
    throw NetworkDiagnosticsError(message);
  }
  const std::optional<long long> code = parseStatus(trimText(result.standardOutput));
  if (!code) throw NetworkDiagnosticsError("HTTP probe returned no HTTP status");
  // Any status proves that the target was reached, a 404 or a 503 as well.
  if (*code < 100 || *code > 599) {
    // A status of "000", which curl prints when it received no response, ends here as 0.
    throw NetworkDiagnosticsError("HTTP probe returned " + std::to_string(*code));
  }
  co_return "HTTP " + std::to_string(*code) + " " + via + "\n" + url;
}

QCoro::Task<std::string> DefaultNetworkDiagnostics::checkRouteTable() {
  if (_programs.route.empty()) {
    throw NetworkDiagnosticsError("Route command " + _programs.routeName +
                                  " is not installed (looked for " +
                                  joined(_programs.routeCandidates, ", ") + ")");
  }
  ProcessResult result;
  try {
    auto running = _processes->run(_programs.route, _programs.routeArguments, kRouteRunLimit);
    result = co_await std::move(running);
  } catch (const ProcessError& failure) {
    throw NetworkDiagnosticsError("Route command could not start " + _programs.routeName + ": " +
                                  failure.what());
  }
  // Serves as the result when a successful run printed no lines, and as the start of the message
  // when the run failed.
  const std::string exit = "Route command exit " + std::to_string(result.exitCode);
  if (result.exitCode == 0 && !result.crashed) {
    std::string table = formatRouteTableOutputForDiagnostics(result.standardOutput);
    co_return table.empty() ? exit : table;
  }
  // Standard error is preferred, and standard output stands in when that is blank. Exit 1 with
  // only "denied" on standard output gives "Route command exit 1: denied".
  const std::string error = trimText(result.standardError);
  const std::string detail =
      _routeCommandErrorSummary(error.empty() ? trimText(result.standardOutput) : error);
  throw NetworkDiagnosticsError(detail.empty() ? exit : exit + ": " + detail);
}

QCoro::Task<std::string> DefaultNetworkDiagnostics::checkDns(std::string host) {
  Shared<QHostInfo> answer;
  // The lookup's callback dies with this frame, should the caller drop the check.
  auto context = std::make_unique<QObject>();
  // The lookup runs off this thread and its callback comes through the event loop of the context
  // object's thread, so that loop must be running for the check to finish.
  QHostInfo::lookupHost(QString::fromStdString(trimText(host)), context.get(),
                        [answer](const QHostInfo& info) mutable { answer.setValue(info); });
  const QHostInfo info = co_await answer;
  std::vector<std::string> addresses;
  for (const QHostAddress& address : info.addresses()) {
    addresses.push_back(address.toString().toStdString());
  }
  // The system resolver reports a name without any address record as "not found" too, so that
  // answer reads as no records; other failures (no resolver, a broken name) reach the caller.
  if (addresses.empty() && info.error() != QHostInfo::NoError &&
      info.error() != QHostInfo::HostNotFound) {
    // Reached only without any address: a lookup that gave addresses counts as a success whatever
    // its error field holds.
    throw NetworkDiagnosticsError("DNS lookup failed: " + info.errorString().toStdString());
  }
  co_return formatDnsAddresses(addresses);
}

}  // namespace halvyn
