#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/runtime_state_folder.h"  // EnvironmentLookup

namespace halvyn {

// The platform could not prepare or start the update helper.
class UpdateHelperPlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A program and its arguments, started directly (never through a shell).
struct UpdateHelperCommand {
  std::string program;
  std::vector<std::string> arguments;
};

// What a started helper reports. Every callback comes from a thread of the platform layer's own;
// `onOutput` and `onStreamEnd` name the stream (1 standard output, 2 standard error). `onExit`
// comes last, after both streams ended, with the exit code when the program ended normally.
struct UpdateHelperSink {
  std::function<void(std::string failure)> onStartFailed;
  std::function<void()> onStarted;
  std::function<void(int stream, std::string bytes)> onOutput;
  std::function<void(int stream)> onStreamEnd;
  std::function<void(std::optional<int> exitCode)> onExit;
};

// What the update hand-off needs of the platform: the script it ships, how the script is started,
// a private job folder and a helper process that outlives the app. Qt-free, so that the Windows
// layer compiles in the windows-check build.
class UpdateHelperPlatform {
 public:
  virtual ~UpdateHelperPlatform() = default;

  // The bundled script (a resource path) and the name it gets in the job folder.
  virtual std::string scriptAsset() const = 0;
  virtual std::string scriptFileName() const = 0;

  // The command line that runs the script with its plan.
  virtual UpdateHelperCommand command(const std::string& scriptPath,
                                      const std::string& planPath) const = 0;

  // Creates a new folder "handoff-<unique>" in `parent` that only the current user can enter and
  // returns its path. Refuses a parent that is a link or belongs to someone else.
  virtual std::string createJobFolder(const std::string& parent) = 0;

  // Starts the helper without waiting: the start itself, its output and its end are reported
  // through `sink` from a thread of the layer's own, so the caller's thread never waits on a
  // process start. The helper is not tied to this process: it goes on after the app has ended
  // (which is what it waits for).
  virtual void start(UpdateHelperCommand command, std::shared_ptr<UpdateHelperSink> sink) = 0;

  // The running program's executable and this process's id.
  virtual std::string executablePath() const = 0;
  virtual std::int64_t processId() const = 0;
};

// The Windows command line: the system's PowerShell, by absolute path under the system root
// ("SystemRoot", else "C:\Windows"), running the script hidden, without profile and prompts.
UpdateHelperCommand windowsUpdateHelperCommand(const std::string& scriptPath,
                                               const std::string& planPath,
                                               const EnvironmentLookup& environment);

// The Linux command line: the system's POSIX shell with the script and the plan.
UpdateHelperCommand linuxUpdateHelperCommand(const std::string& scriptPath,
                                             const std::string& planPath);

// The platform this build runs on.
std::unique_ptr<UpdateHelperPlatform> createNativeUpdateHelperPlatform();

}  // namespace halvyn
