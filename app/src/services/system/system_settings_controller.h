#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/platform/file_system.h"
#include "method_channel.h"
#include "services/platform/process_runner.h"
#include "services/platform/system_paths.h"
#include "services/system/start_on_boot_error.h"

namespace halvyn {

// The system proxy the runner is asked to set: on with a port, or off.
struct SystemProxyRequest {
  bool enabled = false;
  std::int64_t port = 0;

  bool operator==(const SystemProxyRequest&) const = default;
  // "SystemProxyRequest(enabled: true, port: 20260)"
  std::string toString() const;
};

// Whether the program starts when the user signs in.
class StartOnBootRegistration {
 public:
  virtual ~StartOnBootRegistration() = default;
  // False when the change could not be made; throws StartOnBootError when it cannot be made for
  // a reason the user should be told.
  virtual QCoro::Task<bool> setStartOnBoot(bool enabled) = 0;
};

// Whether the app runs with administrative rights.
class AdministratorCheck {
 public:
  virtual ~AdministratorCheck() = default;
  virtual QCoro::Task<bool> isAdministrator() = 0;
};

// Windows: the user's "Run" value "HALVYN" through reg.exe, holding the quoted program path.
class RegistryStartOnBoot final : public StartOnBootRegistration {
 public:
  RegistryStartOnBoot(ProcessRunner* processes, EnvironmentLookup environment,
                      std::string programPath)
      : _processes(processes),
        _environment(std::move(environment)),
        _programPath(std::move(programPath)) {}
  QCoro::Task<bool> setStartOnBoot(bool enabled) override;

 private:
  ProcessRunner* _processes;
  EnvironmentLookup _environment;
  std::string _programPath;
};

// reg.exe's arguments for adding or deleting the entry.
std::vector<std::string> startOnBootRegArguments(bool enabled, const std::string& programPath);

// Linux: an XDG autostart entry "halvyn.desktop" in the user's configuration folder, written
// whole or not at all. A program path that the entry cannot hold (a line break or another
// control character, text that is not UTF-8) is refused with kStartOnBootPathRefused.
class XdgAutostartStartOnBoot final : public StartOnBootRegistration {
 public:
  XdgAutostartStartOnBoot(std::shared_ptr<FileSystem> files, std::string autostartFolder,
                          std::string programPath)
      : _files(std::move(files)),
        _folder(std::move(autostartFolder)),
        _programPath(std::move(programPath)) {}
  QCoro::Task<bool> setStartOnBoot(bool enabled) override;

  static constexpr const char* kStartOnBootPathRefused =
      "Start on boot cannot be turned on: the app's path contains a line break or control "
      "character";

  std::string entryPath() const { return _folder + "/halvyn.desktop"; }
  // The entry's text, with the program path quoted and escaped for the Exec key; nothing for a
  // path that the entry cannot hold.
  static std::optional<std::string> desktopEntry(const std::string& programPath);

 private:
  std::shared_ptr<FileSystem> _files;
  std::string _folder;
  std::string _programPath;
};

// The user's autostart folder: $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart.
std::string xdgAutostartFolder(const EnvironmentLookup& environment = processEnvironment);

// Windows: "net session" succeeds only for an administrator.
class NetSessionAdministratorCheck final : public AdministratorCheck {
 public:
  NetSessionAdministratorCheck(ProcessRunner* processes, EnvironmentLookup environment)
      : _processes(processes), _environment(std::move(environment)) {}
  QCoro::Task<bool> isAdministrator() override;

 private:
  ProcessRunner* _processes;
  EnvironmentLookup _environment;
};

// Linux: the effective user is root.
class EffectiveUserAdministratorCheck final : public AdministratorCheck {
 public:
  QCoro::Task<bool> isAdministrator() override;
};

// The system proxy through the runner, start on boot and the administrator test. Every problem
// reads as false, but for a StartOnBootError, which reaches the caller.
class SystemSettingsController {
 public:
  SystemSettingsController(Messenger& messenger, std::shared_ptr<StartOnBootRegistration> boot,
                           std::shared_ptr<AdministratorCheck> administrator)
      : _channel(messenger, "halvyn/systemSettings"),
        _boot(std::move(boot)),
        _administrator(std::move(administrator)) {}

  QCoro::Task<bool> setSystemProxy(SystemProxyRequest request);
  QCoro::Task<bool> setStartOnBoot(bool enabled);
  QCoro::Task<bool> isAdministrator();

 private:
  MethodChannel _channel;
  std::shared_ptr<StartOnBootRegistration> _boot;
  std::shared_ptr<AdministratorCheck> _administrator;
};

}  // namespace halvyn
