#pragma once

#include <QCoro/QCoroTask>
#include <QThreadPool>
#include <memory>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "services/platform/process_runner.h"
#include "services/platform/system_paths.h"

namespace halvyn {

// Writes the runtime configuration, which holds the controller secret and the LAN password. The
// file's access is restricted before the text goes in, so the secrets never sit in a file that
// others may read, not even for a moment and not when restricting fails. Throws
// RuntimeFileError ("Unable to resolve runtime config owner", "Unable to secure runtime config",
// "Unable to write runtime config"). The file work runs in the writer's bulk-work pool when it
// has one: the text can be tens of megabytes.
class RuntimeConfigWriter {
 public:
  virtual ~RuntimeConfigWriter() = default;
  virtual QCoro::Task<void> writeSecured(std::string path, std::string text) = 0;
};

// Windows: the file is created empty, restricted with icacls to the current user (whoami),
// SYSTEM and Administrators without inheritance, and only then written in place.
class IcaclsRuntimeConfigWriter final : public RuntimeConfigWriter {
 public:
  IcaclsRuntimeConfigWriter(ProcessRunner* processes, EnvironmentLookup environment,
                            Millis processTimeout = Millis(10000), QThreadPool* bulkWork = nullptr)
      : _processes(processes),
        _environment(std::move(environment)),
        _processTimeout(processTimeout),
        _bulkWork(bulkWork) {}

  QCoro::Task<void> writeSecured(std::string path, std::string text) override;

 private:
  ProcessRunner* _processes;
  EnvironmentLookup _environment;
  Millis _processTimeout;
  QThreadPool* _bulkWork;
};

// The icacls arguments that leave `path` to `owner`, SYSTEM and Administrators.
std::vector<std::string> icaclsRestrictArguments(const std::string& path, const std::string& owner);

// This system's writer (Linux: 0600 file in a 0700 folder, created that way).
std::shared_ptr<RuntimeConfigWriter> createNativeRuntimeConfigWriter(
    QThreadPool* bulkWork = nullptr);

}  // namespace halvyn
