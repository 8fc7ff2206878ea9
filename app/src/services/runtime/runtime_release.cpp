/*
 * Decides when the runtime of a state folder has let go of its process, adapter and capture
 * routes, and ends that process by force once its grace time is over. One waiter fills in a
 * PowerShell script, runs it once and turns its exit code and output into a verdict; the other
 * runs the same loop as a coroutine over a system view. Both look the process up afresh in each
 * round and try the forced stop at most once. Script and native loop each hold their own copy of
 * the names, prefixes and poll interval, so a change to one belongs in the other too.
 */
#include "services/runtime/runtime_release.h"

#include <QByteArray>
#include <QFile>
#include <QLoggingCategory>
#include <array>
#include <string_view>

#include "models/json_readers.h"
#include "services/runtime/runtime_paths.h"

namespace halvyn {

namespace {

Q_LOGGING_CATEGORY(lcRelease, "halvyn.runtime")

constexpr std::string_view kOwnedAdapter = "HALVYN";
// The two /1 halves together cover the whole address space, so a default route split in two counts
// just like a /0 route. The match is by exact text, so the system view has to spell its prefixes
// in this form.
constexpr std::array<std::string_view, 6> kCapturePrefixes = {
    "0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "::/0", "::/1", "8000::/1"};
constexpr Millis kPollInterval{200};

// Placeholders: __TIMEOUT_MS__, __GRACE_MS__, __STATE_DIRECTORY__ (base64 of the UTF-8 path, so
// that the path needs no quoting).
constexpr std::string_view kReleaseScript = R"PS($ErrorActionPreference = 'SilentlyContinue'
$timeoutMs = __TIMEOUT_MS__
$graceMs = __GRACE_MS__
$stateDirectory = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('__STATE_DIRECTORY__'))
$pidFile = Join-Path $stateDirectory 'runtime.pid'
$capturePrefixes = @('0.0.0.0/0', '0.0.0.0/1', '128.0.0.0/1', '::/0', '::/1', '8000::/1')
$deadline = [DateTime]::UtcNow.AddMilliseconds($timeoutMs)
$graceDeadline = [DateTime]::UtcNow.AddMilliseconds($graceMs)
$stopTried = $false
$stopFailed = $false
function Get-OwnedRuntime {
  if (-not (Test-Path -LiteralPath $pidFile -PathType Leaf)) { return $null }
  $runtimePid = 0
  try {
    [void][int]::TryParse(([System.IO.File]::ReadAllText($pidFile)).Trim(), [ref]$runtimePid)
  } catch {
    $runtimePid = 0
  }
  if ($runtimePid -le 0) { return $null }
  $process = Get-Process -Id $runtimePid -ErrorAction SilentlyContinue
  if ($null -eq $process) { return $null }
  if ($process.ProcessName -ine 'HALVYNService') { return $null }
  return $process
}
do {
  $owned = Get-OwnedRuntime
  if ($null -ne $owned -and -not $stopTried -and [DateTime]::UtcNow -ge $graceDeadline) {
    $stopTried = $true
    try {
      Stop-Process -Id $owned.Id -Force -ErrorAction Stop
    } catch {
      $stopFailed = $true
    }
    $owned = Get-OwnedRuntime
  }
  $adapter = @(Get-NetAdapter -Name 'HALVYN' -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { [string]$_.Status -eq 'Up' })
  $routes = @(Get-NetRoute -InterfaceAlias 'HALVYN' -PolicyStore ActiveStore -ErrorAction SilentlyContinue | Where-Object { $capturePrefixes -contains [string]$_.DestinationPrefix })
  if ($null -eq $owned -and $adapter.Count -eq 0 -and $routes.Count -eq 0) {
    [Console]::Out.Write('released')
    exit 0
  }
  Start-Sleep -Milliseconds 200
} while ([DateTime]::UtcNow -lt $deadline)
if ($stopFailed -and $null -ne (Get-OwnedRuntime)) { exit 3 }
exit 2
)PS";

void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  // The search goes on behind the inserted value, so a value that contains the placeholder is not
  // expanded again and the loop ends.
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// Folds only A to Z, whatever the locale; other bytes must match exactly. It stands in for the
// script's -ine comparison.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string runtimeReleaseScript(Millis timeout, bool shutdownAccepted,
                                 const std::string& stateDirectory) {
  std::string script(kReleaseScript);
  replaceAll(script, "__TIMEOUT_MS__", std::to_string(timeout.count()));
  // With 0 the grace deadline has already passed in the first round, so a service that did not
  // agree to shut down is stopped at once.
  replaceAll(script, "__GRACE_MS__", shutdownAccepted ? std::to_string(kReleaseGraceMs) : "0");
  // The base64 alphabet has no quote and no underscore, so the path can neither end the script's
  // quoted string nor look like a placeholder.
  replaceAll(script, "__STATE_DIRECTORY__",
             QByteArray::fromStdString(stateDirectory).toBase64().toStdString());
  return script;
}

std::string windowsPowerShellExecutable(const EnvironmentLookup& environment) {
  return windowsSystem32Executable("WindowsPowerShell\\v1.0\\powershell.exe", environment);
}

// Without -NoProfile a profile script could print text of its own, and the output would no longer
// equal "released".
std::vector<std::string> powerShellArguments(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-Command", script};
}

RuntimeReleaseVerdict runtimeReleaseVerdict(const ProcessResult& result) {
  // Exit code 0 alone is not enough: the script must also have written its word, otherwise the run
  // counts as timedOut.
  if (!result.crashed && result.exitCode == 0 && trimText(result.standardOutput) == "released") {
    return RuntimeReleaseVerdict::released;
  }
  // The script exits with 3 only when its forced stop failed and the service is still there at the
  // deadline. Its code 2, a crash and other codes fall through to timedOut.
  if (!result.crashed && result.exitCode == 3) return RuntimeReleaseVerdict::stopFailed;
  return RuntimeReleaseVerdict::timedOut;
}

QCoro::Task<RuntimeReleaseVerdict> PowerShellRuntimeReleaseWaiter::waitForRelease(
    std::string stateDirectory, bool shutdownAccepted) {
  // The script gets the plain timeout as its own deadline and the runner 5000 ms more, by default
  // 10000 against 15000, so that PowerShell's start-up does not cut off the script's own verdict.
  const std::string script = runtimeReleaseScript(_timeout, shutdownAccepted, stateDirectory);
  try {
    // The process runner ends the script when its time is up, so no check outlives its wait.
    const ProcessResult result =
        co_await _processes->run(windowsPowerShellExecutable(_environment),
                                 powerShellArguments(script), _timeout + Millis(5000));
    co_return runtimeReleaseVerdict(result);
  } catch (const std::exception& e) {
    qCWarning(lcRelease) << "runtime release check failed:" << e.what();
  }
  co_return RuntimeReleaseVerdict::timedOut;
}

// A process id can be reused after the service has ended, so the id counts only while its process
// bears the service's name. A missing file, unreadable number, id of zero or less, or dead process
// all mean that no service is left.
std::optional<std::int64_t> NativeRuntimeReleaseWaiter::ownedRuntime(
    const std::string& stateDirectory) {
  QFile file(QString::fromStdString(joinNativePath(stateDirectory, "runtime.pid")));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  std::int64_t pid = 0;
  if (!parseIntegerText(trimText(file.readAll().toStdString()), &pid) || pid <= 0) {
    return std::nullopt;
  }
  const auto name = _view->processName(pid);
  if (!name || !equalsIgnoringCase(*name, "HALVYNService")) return std::nullopt;
  return pid;
}

QCoro::Task<RuntimeReleaseVerdict> NativeRuntimeReleaseWaiter::waitForRelease(
    std::string stateDirectory, bool shutdownAccepted) {
  TimerService* timers = _timers;
  // The local copy keeps the view alive across the sleeps. ownedRuntime still reads the member, so
  // the waiter has to outlive the task.
  std::shared_ptr<RuntimeSystemView> view = _view;
  const std::int64_t start = timers->nowMs();
  const std::int64_t deadline = start + _timeout.count();
  // With a start at 1000 and a timeout of 10000, the deadline is 11000; the forced stop may come
  // from 3500 on after an accepted shutdown, otherwise from 1000, the first round.
  const std::int64_t graceDeadline = start + (shutdownAccepted ? kReleaseGraceMs : 0);
  bool stopTried = false;
  bool stopFailed = false;
  do {
    auto owned = ownedRuntime(stateDirectory);
    if (owned && !stopTried && timers->nowMs() >= graceDeadline) {
      stopTried = true;
      if (!view->forceStop(*owned)) stopFailed = true;
      // Looking again lets a stop that worked lead on to the adapter check in this same round.
      owned = ownedRuntime(stateDirectory);
    }
    bool routed = false;
    // Routes matter only once the process is gone and the adapter is down; until then the round
    // just ends in another sleep.
    if (!owned && !view->adapterUp(std::string(kOwnedAdapter))) {
      for (const auto& prefix : view->routePrefixes(std::string(kOwnedAdapter))) {
        for (auto capture : kCapturePrefixes) routed = routed || prefix == capture;
      }
      if (!routed) co_return RuntimeReleaseVerdict::released;
    }
    co_await timers->sleep(kPollInterval);
  } while (timers->nowMs() < deadline);
  // A failed stop is reported only while the service is still there. If it has ended since and
  // just the adapter or a route remains, the verdict is timedOut.
  if (stopFailed && ownedRuntime(stateDirectory)) co_return RuntimeReleaseVerdict::stopFailed;
  co_return RuntimeReleaseVerdict::timedOut;
}

}  // namespace halvyn
