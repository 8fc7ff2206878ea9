#include "services/system/system_settings_controller.h"

#include <QLoggingCategory>

#include "base/codec/utf8.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

Q_LOGGING_CATEGORY(lcSystemSettings, "halvyn.system")

constexpr Millis kToolTimeout{10000};
constexpr char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// One program run judged by its exit code; a program that cannot run counts as a failure.
QCoro::Task<bool> succeeds(ProcessRunner* processes, std::string program,
                           std::vector<std::string> arguments) {
  try {
    const ProcessResult result =
        co_await processes->run(std::move(program), std::move(arguments), kToolTimeout);
    co_return !result.crashed && result.exitCode == 0;
  } catch (const std::exception& e) {
    qCWarning(lcSystemSettings) << "system tool failed:" << e.what();
  }
  co_return false;
}

// Built outside the coroutines: GCC 12 mis-compiles brace-initialised lists of literals in them.
std::vector<std::string> netSessionArguments() { return {"session"}; }

ChannelValue systemProxyArgument(const SystemProxyRequest& request) {
  return ChannelMap{{"enabled", request.enabled}, {"port", ChannelValue::int32(int(request.port))}};
}

}  // namespace

std::string SystemProxyRequest::toString() const {
  return std::string("SystemProxyRequest(enabled: ") + (enabled ? "true" : "false") +
         ", port: " + std::to_string(port) + ")";
}

std::vector<std::string> startOnBootRegArguments(bool enabled, const std::string& programPath) {
  if (enabled) {
    return {"add", kRunKey, "/v", "HALVYN", "/t", "REG_SZ", "/d", "\"" + programPath + "\"", "/f"};
  }
  return {"delete", kRunKey, "/v", "HALVYN", "/f"};
}

QCoro::Task<bool> RegistryStartOnBoot::setStartOnBoot(bool enabled) {
  co_return co_await succeeds(_processes, windowsSystem32Executable("reg.exe", _environment),
                              startOnBootRegArguments(enabled, _programPath));
}

std::optional<std::string> XdgAutostartStartOnBoot::desktopEntry(const std::string& programPath) {
  // A value is one line of UTF-8 text without control characters: a line break would end the
  // key and start another (a program of someone else's choosing at the next sign-in).
  if (!isStrictUtf8(programPath)) return std::nullopt;
  for (const char c : programPath) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The Exec key takes the path in double quotes, with ", `, $ and \ escaped inside them, and
  // "%" doubled (a single one starts a field code, even inside quotes).
  std::string quoted = "\"";
  for (const char c : programPath) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The desktop-entry format reads a backslash in a value as an escape of its own.
  std::string exec;
  for (const char c : quoted) {
    if (c == '\\') exec += '\\';
    exec += c;
  }
  return "[Desktop Entry]\nType=Application\nName=HALVYN\nExec=" + exec +
         "\nX-GNOME-Autostart-enabled=true\n";
}

QCoro::Task<bool> XdgAutostartStartOnBoot::setStartOnBoot(bool enabled) {
  const std::optional<std::string> entry =
      enabled ? desktopEntry(_programPath) : std::optional<std::string>();
  if (enabled && !entry) {
    qCWarning(lcSystemSettings) << "start-on-boot entry refused: the program path holds a line "
                                   "break or control character";
    throw StartOnBootError(kStartOnBootPathRefused);
  }
  try {
    if (enabled) {
      _files->createDirectories(_folder);
      _files->replaceFile(entryPath(), *entry, false);
      co_return true;
    }
    // Like deleting a missing registry value, removing a missing entry reports false.
    if (!_files->readFile(entryPath())) co_return false;
    _files->removeFile(entryPath());
    co_return true;
  } catch (const std::exception& e) {
    qCWarning(lcSystemSettings) << "start-on-boot entry not changed:" << e.what();
  }
  co_return false;
}

std::string xdgAutostartFolder(const EnvironmentLookup& environment) {
  std::string config = trimText(environment("XDG_CONFIG_HOME").value_or(""));
  if (config.empty() || config.front() != '/') {
    config = trimText(environment("HOME").value_or("")) + "/.config";
  }
  return config + "/autostart";
}

QCoro::Task<bool> NetSessionAdministratorCheck::isAdministrator() {
  co_return co_await succeeds(_processes, windowsSystem32Executable("net.exe", _environment),
                              netSessionArguments());
}

QCoro::Task<bool> SystemSettingsController::setSystemProxy(SystemProxyRequest request) {
  if (request.port < 1 || request.port > 65535) co_return false;
  try {
    const ChannelValue answer =
        co_await _channel.call("setSystemProxy", systemProxyArgument(request));
    co_return answer.toBool().value_or(false);
  } catch (const std::exception& e) {
    qCWarning(lcSystemSettings) << "system proxy not changed:" << e.what();
  }
  co_return false;
}

QCoro::Task<bool> SystemSettingsController::setStartOnBoot(bool enabled) {
  co_return co_await _boot->setStartOnBoot(enabled);
}

QCoro::Task<bool> SystemSettingsController::isAdministrator() {
  co_return co_await _administrator->isAdministrator();
}

}  // namespace halvyn
