/*
 * Decides whether the HALVYN adapter's routes have taken over the machine's traffic, whether
 * another virtual adapter competes for it, and which interface carries the ordinary IPv4 default
 * route. Route rows come from a native channel call or, when that call gives no answer, from
 * PowerShell scripts built here; both end up as a WindowsTunRouteSnapshot that is judged by the
 * same two methods. Waiting polls the native call and hands the rest of its time to a script that
 * loops by itself. waitForTunnelRouteReady turns the final snapshot into success or an exception,
 * while the outbound resolver has its own query and reports its PowerShell failures as no result.
 */
#include "services/runtime/windows_tun_route_inspector.h"

#include <QByteArray>
#include <QHostAddress>
#include <algorithm>
#include <array>

#include "base/async/with_timeout.h"
#include "common/json_parse.h"
#include "models/json.h"
#include "models/json_readers.h"
#include "models/runtime_exceptions.h"
#include "services/runtime/runtime_release.h"

namespace halvyn {

namespace {

// Compared as exact text, so another spelling of the same network is not found. kRowsScript
// repeats the list for its own filter, and the two must stay equal, or the script drops rows that
// findCompetingInterface would look at.
constexpr std::array<std::string_view, 6> kCapturePrefixes = {
    "0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "::/0", "::/1", "8000::/1"};

// Changes only A to Z, whatever the locale; bytes of non-ASCII characters in an adapter name stay
// as they are.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// An unsigned number of up to 129 bits: the end of "::/0" is 2 to the power 128.
struct Wide {
  bool high = false;
  unsigned __int128 low = 0;

  // Exponent 128 needs its own branch because shifting a 128-bit value by 128 is undefined.
  static Wide power(int exponent) {
    Wide w;
    if (exponent >= 128) {
      w.high = true;
    } else {
      w.low = static_cast<unsigned __int128>(1) << exponent;
    }
    return w;
  }
  friend bool operator<(const Wide& a, const Wide& b) {
    return a.high != b.high ? b.high : a.low < b.low;
  }
  friend Wide operator+(const Wide& a, const Wide& b) {
    Wide sum;
    sum.low = a.low + b.low;
    // An unsigned sum that wrapped is smaller than either operand, which reveals the carry. For
    // "8000::/1" the end is 2^127 + 2^127: low wraps to 0 and high becomes true, giving 2^128.
    sum.high = a.high || b.high || sum.low < a.low;
    return sum;
  }
  friend Wide operator-(const Wide& a, const Wide& b) {  // a >= b
    Wide difference;
    const bool borrow = a.low < b.low;
    difference.low = a.low - b.low;
    // The borrow takes the high bit away again: 2^128 - 2^127 has low 0 < 2^127, so low wraps to
    // 2^127 and high is 1 - 0 - 1 = 0.
    difference.high = int(a.high) - int(b.high) - int(borrow) == 1;
    return difference;
  }
};

// The leading part shared by the inspection and the waiting script: the rows of the adapter table
// and the route table that are on our adapter or go to a capture prefix.
constexpr std::string_view kRowsScript =
    R"PS($capturePrefixes = @('0.0.0.0/0', '0.0.0.0/1', '128.0.0.0/1', '::/0', '::/1', '8000::/1')
function Get-CaptureRows {
  $adapters = @{}
  foreach ($adapter in @(Get-NetAdapter -IncludeHidden -ErrorAction Stop)) {
    $adapters[[int]$adapter.ifIndex] = $adapter
  }
  $rows = @(foreach ($route in @(Get-NetRoute -ErrorAction Stop)) {
    $adapter = $adapters[[int]$route.InterfaceIndex]
    if ($null -eq $adapter -or [string]$adapter.Status -ne 'Up') { continue }
    $prefix = [string]$route.DestinationPrefix
    if (-not ([string]$adapter.Name -ieq 'HALVYN') -and -not ($capturePrefixes -contains $prefix)) { continue }
    [pscustomobject]@{
      InterfaceAlias = [string]$adapter.Name
      InterfaceDescription = [string]$adapter.InterfaceDescription
      DestinationPrefix = $prefix
      HardwareInterface = [bool]$adapter.HardwareInterface
    }
  })
  return ,$rows
}
)PS";

// With no rows nothing is printed, which _runRouteScript takes as an empty snapshot. A single row
// piped to ConvertTo-Json comes out as a bare object instead of an array, so the readers accept
// both forms.
constexpr std::string_view kInspectionTail = R"PS($ErrorActionPreference = 'Stop'
$rows = Get-CaptureRows
if ($rows.Count -gt 0) { [Console]::Out.Write(($rows | ConvertTo-Json -Compress)) }
)PS";

constexpr std::string_view kCoverageScript = R"PS(Add-Type -AssemblyName System.Numerics
function Test-OwnedCaptureCoverage($rows) {
  foreach ($byteCount in @(4, 16)) {
    $bits = 8 * $byteCount
    $ranges = @(foreach ($row in $rows) {
      $parts = ([string]$row.DestinationPrefix).Split('/')
      if ($parts.Count -ne 2) { continue }
      $address = $null
      if (-not [Net.IPAddress]::TryParse($parts[0], [ref]$address)) { continue }
      $length = 0
      if (-not [int]::TryParse($parts[1], [ref]$length)) { continue }
      $bytes = $address.GetAddressBytes()
      if ($bytes.Length -ne $byteCount -or $length -lt 0 -or $length -gt $bits) { continue }
      [Array]::Reverse($bytes)
      $value = New-Object System.Numerics.BigInteger -ArgumentList (,[byte[]]($bytes + [byte]0))
      $size = [System.Numerics.BigInteger]::Pow(2, $bits - $length)
      $start = [System.Numerics.BigInteger]::Divide($value, $size) * $size
      [pscustomobject]@{ Start = $start; End = $start + $size }
    })
    $covered = [System.Numerics.BigInteger]::Zero
    $reach = [System.Numerics.BigInteger]::Zero
    foreach ($range in @($ranges | Sort-Object Start)) {
      if ($range.End -gt $reach) {
        $from = if ($range.Start -gt $reach) { $range.Start } else { $reach }
        $covered = $covered + ($range.End - $from)
        $reach = $range.End
      }
    }
    if ($covered -ge [System.Numerics.BigInteger]::Pow(2, $bits - 1)) { return $true }
  }
  return $false
}
)PS";

// Runs after the two function scripts, whose functions it calls. The body runs at least once, and
// the rows of the last pass are printed whether the loop ended by a result or by the deadline, so
// the caller judges them again. Rows of other adapters need no prefix check here, because
// Get-CaptureRows has already limited those to the capture prefixes.
constexpr std::string_view kWaitLoop =
    R"PS($excluded = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('__EXCLUDED_INTERFACE__'))
$deadline = [DateTime]::UtcNow.AddMilliseconds(__TIMEOUT_MS__)
$ErrorActionPreference = 'Stop'
do {
  $rows = Get-CaptureRows
  $owned = @($rows | Where-Object { $_.InterfaceAlias -ieq 'HALVYN' })
  $competing = @($rows | Where-Object { -not $_.HardwareInterface -and $_.InterfaceAlias -ine 'HALVYN' -and $_.InterfaceAlias -ine $excluded })
  if ((Test-OwnedCaptureCoverage $owned) -or $competing.Count -gt 0) { break }
  Start-Sleep -Milliseconds 200
} while ([DateTime]::UtcNow -lt $deadline)
if ($rows.Count -gt 0) { [Console]::Out.Write(($rows | ConvertTo-Json -Compress)) }
)PS";

// Picks the route with the lowest sum of route and interface metric, then by name: 0 + 25 wins
// over 0 + 50. A route whose adapter or IP interface cannot be looked up is skipped. The pattern
// is also tried on the adapter's description, which the check of the name in C++ does not see.
constexpr std::string_view kOutboundScript = R"PS($pattern = '(?i)(halvyn|clash|mihomo)'
$candidates = @(foreach ($route in @(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue)) {
  $adapter = Get-NetAdapter -InterfaceIndex $route.InterfaceIndex -ErrorAction SilentlyContinue
  $ipInterface = Get-NetIPInterface -AddressFamily IPv4 -InterfaceIndex $route.InterfaceIndex -ErrorAction SilentlyContinue
  if ($null -eq $adapter -or [string]$adapter.Status -ne 'Up' -or $null -eq $ipInterface) { continue }
  if (([string]$adapter.Name + ' ' + [string]$adapter.InterfaceDescription) -match $pattern) { continue }
  [pscustomobject]@{ Name = [string]$adapter.Name; Metric = [int]$route.RouteMetric + [int]$ipInterface.InterfaceMetric }
})
$best = $candidates | Sort-Object Metric, Name | Select-Object -First 1
if ($null -ne $best) { [Console]::Out.Write($best.Name) }
)PS";

// A null, which is also what the callers pass for an absent field, becomes empty text, so their
// check for empty fields covers both cases.
std::string textOf(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return jsonTextForm(value);
}

// Takes a null pointer for an absent key and gives empty text for it, which the strict reader then
// rejects for the alias and the prefix.
std::string channelText(const ChannelValue* value) {
  if (!value || value->isNull()) return {};
  if (auto text = value->toString()) return *text;
  if (auto number = value->toInteger()) return std::to_string(*number);
  if (auto flag = value->toBool()) return *flag ? "true" : "false";
  if (value->isDouble()) return std::to_string(value->asDouble());
  return value->debugText();
}

bool isCapturePrefix(const std::string& prefix) {
  return std::find(kCapturePrefixes.begin(), kCapturePrefixes.end(), prefix) !=
         kCapturePrefixes.end();
}

}  // namespace

bool _hasCaptureCoverage(const std::vector<std::string>& prefixes, AddressFamily family) {
  const int bits = family == AddressFamily::ipv4 ? 32 : 128;
  std::vector<std::pair<Wide, Wide>> ranges;
  for (const auto& text : prefixes) {
    const auto slash = text.find('/');
    if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) continue;
    QHostAddress address;
    if (!address.setAddress(QString::fromStdString(text.substr(0, slash)))) continue;
    std::int64_t length = 0;
    // The range check keeps hostBits between 0 and bits, which the shifts below rely on.
    if (!parseIntegerText(text.substr(slash + 1), &length) || length < 0 || length > bits) continue;
    Wide value;
    if (family == AddressFamily::ipv4) {
      if (address.protocol() != QAbstractSocket::IPv4Protocol) continue;
      value.low = address.toIPv4Address();
    } else {
      if (address.protocol() != QAbstractSocket::IPv6Protocol) continue;
      const Q_IPV6ADDR bytes = address.toIPv6Address();
      // The address bytes come with the highest first, so each step moves the earlier ones up by
      // eight bits.
      for (int i = 0; i < 16; ++i) value.low = (value.low << 8) | bytes[i];
    }
    const int hostBits = bits - static_cast<int>(length);
    Wide start = value;
    // Only "::/0" gets here; the mask below would need a shift by 128.
    if (hostBits >= 128) {
      start.low = 0;
    } else if (hostBits > 0) {
      start.low &= ~((static_cast<unsigned __int128>(1) << hostBits) - 1);
    }
    ranges.emplace_back(start, start + Wide::power(hostBits));
  }
  // The sweep needs ascending starts. Ranges with an equal start may come in either order, since
  // reach follows the furthest end.
  std::sort(ranges.begin(), ranges.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Wide covered, reach;
  for (const auto& [start, end] : ranges) {
    if (reach < end) {
      covered = covered + (end - (reach < start ? start : reach));
      reach = end;
    }
  }
  return !(covered < Wide::power(bits - 1));
}

// Matches the words anywhere in the name, so "My Clash TUN" counts too.
bool _isLoopingProxyInterfaceName(const std::string& name) {
  const std::string lower = lowerAscii(trimText(name));
  for (const char* word : {"halvyn", "clash", "mihomo"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

WindowsTunRouteSnapshot WindowsTunRouteSnapshot::fromPowerShellJson(const std::string& text) {
  WindowsTunRouteSnapshot snapshot;
  if (trimText(text).empty()) return snapshot;
  const std::optional<Json> parsed = parseJson(text);
  if (!parsed) return snapshot;
  const Json& value = *parsed;
  // Wraps a lone object into a list of one; a scalar gives an empty list.
  const Json list = value.is_array()    ? value
                    : value.is_object() ? Json::array({value})
                                        : Json::array();
  for (const auto& row : list) {
    if (!row.is_object()) continue;
    WindowsCaptureRoute route;
    route.interfaceAlias = trimText(textOf(row.value("InterfaceAlias", Json())));
    route.destinationPrefix = trimText(textOf(row.value("DestinationPrefix", Json())));
    if (route.interfaceAlias.empty() || route.destinationPrefix.empty()) continue;
    const Json hardware = row.value("HardwareInterface", Json());
    // Text such as "True" is accepted besides a real boolean. An absent flag reads as false, so
    // that row can count as a competitor.
    route.hardwareInterface = hardware.is_boolean()
                                  ? hardware.get<bool>()
                                  : lowerAscii(trimText(textOf(hardware))) == "true";
    snapshot.routes.push_back(std::move(route));
  }
  return snapshot;
}

bool WindowsTunRouteSnapshot::hasOwnedCaptureRoute() const {
  std::vector<std::string> owned;
  for (const auto& route : routes) {
    if (lowerAscii(trimText(route.interfaceAlias)) == "halvyn") {
      owned.push_back(trimText(route.destinationPrefix));
    }
  }
  // Each family has to reach its half alone; a quarter of IPv4 and a quarter of IPv6 do not add
  // up.
  return _hasCaptureCoverage(owned, AddressFamily::ipv4) ||
         _hasCaptureCoverage(owned, AddressFamily::ipv6);
}

std::optional<std::string> WindowsTunRouteSnapshot::findCompetingInterface(
    const std::string& excluded) const {
  // An empty excluded name excludes nothing, because rows with an empty alias are skipped below.
  const std::string key = lowerAscii(trimText(excluded));
  for (const auto& route : routes) {
    const std::string alias = trimText(route.interfaceAlias);
    // Looks at single prefixes, not at summed coverage: another adapter holding two /2 routes is
    // not reported.
    if (!isCapturePrefix(trimText(route.destinationPrefix)) || route.hardwareInterface ||
        alias.empty()) {
      continue;
    }
    const std::string lower = lowerAscii(alias);
    if (lower != key && lower != "halvyn") return alias;
  }
  return std::nullopt;
}

// Strict where fromPowerShellJson is lenient: one bad row rejects the whole answer, so a partial
// route list is not mistaken for the full one.
WindowsNativeRouteState WindowsNativeRouteState::fromMethodChannelValue(const ChannelValue& value) {
  const ChannelMap* map = value.map();
  if (!map) throw NativeRouteFormatError("Expected a native route state map");
  const ChannelValue* routes = map->find("routes");
  if (!routes || !routes->list()) throw NativeRouteFormatError("Expected a native route list");
  WindowsNativeRouteState state;
  for (const auto& element : *routes->list()) {
    const ChannelMap* row = element.map();
    if (!row) throw NativeRouteFormatError("Expected a native route map");
    WindowsCaptureRoute route;
    route.interfaceAlias = trimText(channelText(row->find("InterfaceAlias")));
    route.destinationPrefix = trimText(channelText(row->find("DestinationPrefix")));
    const ChannelValue* hardware = row->find("HardwareInterface");
    if (route.interfaceAlias.empty() || route.destinationPrefix.empty() || !hardware ||
        !hardware->isBool()) {
      throw NativeRouteFormatError("Native route fields are invalid");
    }
    route.hardwareInterface = hardware->asBool();
    state.snapshot.routes.push_back(std::move(route));
  }
  // An absent name is no error and stays empty; OutboundInterfaceResolver then goes on to
  // PowerShell.
  state.outboundInterfaceName = trimText(channelText(map->find("outboundInterfaceName")));
  return state;
}

NativeRouteStateReader runnerRouteStateReader(std::shared_ptr<MethodChannel> runtimeChannel) {
  // The closure shares ownership of the channel, which therefore lives as long as the reader does.
  // It is a plain function that passes the task on, so its captures are not needed once it has
  // returned.
  return [runtimeChannel]() -> QCoro::Task<ChannelValue> {
    return runtimeChannel->call("inspectNetworkRoutes");
  };
}

std::string outboundInterfaceScript() { return std::string(kOutboundScript); }

std::string routeInspectionScript() {
  return std::string(kRowsScript) + std::string(kInspectionTail);
}

std::string captureRouteWaitScript(Millis remaining, const std::string& excludedInterface) {
  std::string script =
      std::string(kCoverageScript) + std::string(kRowsScript) + std::string(kWaitLoop);
  // Replaces the first occurrence only, which is enough because each placeholder stands once in
  // the script.
  const auto replace = [&](std::string_view placeholder, const std::string& value) {
    const auto at = script.find(placeholder);
    if (at != std::string::npos) script.replace(at, placeholder.size(), value);
  };
  replace("__TIMEOUT_MS__", std::to_string(remaining.count()));
  // Base64 keeps quotes and non-ASCII characters of the alias out of the script text, where a
  // single quote would end the string literal.
  replace("__EXCLUDED_INTERFACE__",
          QByteArray::fromStdString(trimText(excludedInterface)).toBase64().toStdString());
  return script;
}

// An empty result means the channel gave no answer and PowerShell should be asked. An answer that
// arrives but is malformed throws instead, so it does not lead to the fallback.
QCoro::Task<std::optional<WindowsNativeRouteState>>
DefaultWindowsTunRouteInspector::_tryReadNativeState() {
  ChannelValue answer;
  try {
    answer = co_await _native();
  } catch (const ChannelNotImplemented&) {
    co_return std::nullopt;
  } catch (const ChannelError&) {
    co_return std::nullopt;
  }
  try {
    co_return WindowsNativeRouteState::fromMethodChannelValue(answer);
  } catch (const NativeRouteFormatError&) {
  }
  throw TunRouteInspectionException("Native route inspection returned invalid native route state");
}

QCoro::Task<WindowsTunRouteSnapshot> DefaultWindowsTunRouteInspector::_runRouteScript(
    std::string script, Millis limit) {
  ProcessResult result;
  try {
    result = co_await _processes->run(windowsPowerShellExecutable(_environment),
                                      powerShellArguments(script), limit);
  } catch (const TimeoutError&) {
    throw TunRouteInspectionException("PowerShell route inspection timed out");
  } catch (const ProcessError&) {
    throw TunRouteInspectionException("PowerShell route inspection failed: ProcessError");
  } catch (const std::exception&) {
    // The general handler has to stay last, or it would also take the errors that have their own
    // message above.
    throw TunRouteInspectionException("PowerShell route inspection failed: Exception");
  }
  if (result.crashed || result.exitCode != 0) {
    throw TunRouteInspectionException("PowerShell exited with code " +
                                      std::to_string(result.exitCode));
  }
  if (trimText(result.standardOutput).empty()) co_return WindowsTunRouteSnapshot{};
  const Json value = parseJson(result.standardOutput).value_or(Json());
  // Checked strictly before the lenient reader runs, which would turn broken output into an empty
  // snapshot that looks like "no routes". Text that does not parse becomes null here and fails the
  // check; an empty array passes.
  bool valid = value.is_array() || value.is_object();
  if (valid) {
    for (const auto& row : value.is_array() ? value : Json::array({value})) {
      valid = valid && row.is_object() &&
              !trimText(textOf(row.value("InterfaceAlias", Json()))).empty() &&
              !trimText(textOf(row.value("DestinationPrefix", Json()))).empty();
    }
  }
  if (!valid) throw TunRouteInspectionException("PowerShell returned invalid output");
  co_return WindowsTunRouteSnapshot::fromPowerShellJson(result.standardOutput);
}

QCoro::Task<WindowsTunRouteSnapshot> DefaultWindowsTunRouteInspector::inspect() {
  const std::optional<WindowsNativeRouteState> native = co_await _tryReadNativeState();
  if (native) co_return native->snapshot;
  co_return co_await _runRouteScript(routeInspectionScript(), kInspectionLimit);
}

// Returns as soon as a snapshot shows our coverage or a competitor, and otherwise the last one
// when the time is up. Running out of time on the native path is not an error here; the caller has
// to judge the snapshot.
QCoro::Task<WindowsTunRouteSnapshot> DefaultWindowsTunRouteInspector::waitForCaptureRoute(
    std::string excluded) {
  const std::int64_t started = _timers->nowMs();
  std::optional<WindowsTunRouteSnapshot> last;
  while (true) {
    const std::optional<WindowsNativeRouteState> native = co_await _tryReadNativeState();
    // Also leaves the loop when the channel stops answering after earlier successes; the script
    // then gets only the time left.
    if (!native) break;
    last = native->snapshot;
    // The clock is checked after the read, so at least one snapshot is taken however long the
    // first call lasted.
    if (last->hasOwnedCaptureRoute() || last->findCompetingInterface(excluded) ||
        _timers->nowMs() - started >= kCaptureWait.count()) {
      co_return *last;
    }
    co_await _timers->sleep(kPollInterval);
  }
  const std::int64_t remaining = kCaptureWait.count() - (_timers->nowMs() - started);
  if (remaining <= 0) co_return last.value_or(WindowsTunRouteSnapshot{});
  // The process may run two seconds longer than the script's own deadline, leaving it time to
  // start and print its last rows. If the native call fails after 40 ms, the script waits 29960 ms
  // and the process limit is 31960 ms.
  co_return co_await _runRouteScript(captureRouteWaitScript(Millis(remaining), excluded),
                                     Millis(remaining + 2000));
}

QCoro::Task<std::optional<std::string>> OutboundInterfaceResolver::resolve() {
  if (!_windows) co_return std::nullopt;
  // A flag carries the outcome out of the handlers, because C++ does not allow co_await inside a
  // catch block.
  bool nativeUsable = true;
  ChannelValue answer;
  try {
    answer = co_await _native();
  } catch (const ChannelNotImplemented&) {
    nativeUsable = false;
  } catch (const ChannelError&) {
    nativeUsable = false;
  }
  if (nativeUsable) {
    try {
      const auto state = WindowsNativeRouteState::fromMethodChannelValue(answer);
      // An empty or proxy name from the runner is not final: the PowerShell query below may still
      // find another interface.
      if (!state.outboundInterfaceName.empty() &&
          !_isLoopingProxyInterfaceName(state.outboundInterfaceName)) {
        co_return state.outboundInterfaceName;
      }
    } catch (const NativeRouteFormatError&) {
    }
  }
  try {
    const ProcessResult result =
        co_await _processes->run(windowsPowerShellExecutable(_environment),
                                 powerShellArguments(outboundInterfaceScript()), kFallbackLimit);
    if (result.crashed || result.exitCode != 0) co_return std::nullopt;
    const std::string name = trimText(result.standardOutput);
    // The runner's name and the script's name pass the same filter, so a proxy tunnel's name is
    // not returned from either source.
    if (name.empty() || _isLoopingProxyInterfaceName(name)) co_return std::nullopt;
    co_return name;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

// The inspector is not owned and must outlive the task. The outbound interface is excluded in the
// wait and in the check alike; with different names, the wait could end early for an adapter that
// the check then ignores.
QCoro::Task<void> waitForTunnelRouteReady(WindowsTunRouteInspector* inspector,
                                          std::string outboundInterfaceName) {
  const WindowsTunRouteSnapshot snapshot =
      co_await inspector->waitForCaptureRoute(outboundInterfaceName);
  // The conflict is tested first, so a competitor is reported even when our own routes are already
  // in place.
  if (auto competitor = snapshot.findCompetingInterface(outboundInterfaceName)) {
    throw TunRouteConflictException(*competitor);
  }
  if (!snapshot.hasOwnedCaptureRoute()) throw TunRouteReadinessTimeoutException();
}

}  // namespace halvyn
