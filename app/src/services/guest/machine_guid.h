#pragma once

#include <QCoro/QCoroTask>
#include <memory>
#include <string>

#include "base/platform/file_system.h"
#include "services/platform/process_runner.h"

namespace halvyn {

// The machine id that binds the guest key pair to this computer: "windows:" followed by the
// machine GUID, trimmed and lower-cased.
class MachineGuidSource {
 public:
  virtual ~MachineGuidSource() = default;
  // Throws std::runtime_error "Windows MachineGuid is unavailable" / "... is invalid", or the
  // error of the tool that reads it.
  virtual QCoro::Task<std::string> machineId() = 0;
};

// Windows: asks "reg.exe" (by its absolute path) for the 64-bit registry view's MachineGuid.
class RegistryMachineGuidSource final : public MachineGuidSource {
 public:
  RegistryMachineGuidSource(ProcessRunner* processes, std::string regExePath)
      : _processes(processes), _regExePath(std::move(regExePath)) {}
  QCoro::Task<std::string> machineId() override;

 private:
  ProcessRunner* _processes;
  std::string _regExePath;
};

// Linux: the machine id that systemd keeps.
class MachineIdFileSource final : public MachineGuidSource {
 public:
  MachineIdFileSource(FileSystem* files, std::string path = "/etc/machine-id")
      : _files(files), _path(std::move(path)) {}
  QCoro::Task<std::string> machineId() override;

 private:
  FileSystem* _files;
  std::string _path;
};

// The check shared by both: 8 to 256 characters after trimming and lower-casing.
std::string machineIdFromGuid(const std::string& rawGuid);

// The value of the "MachineGuid    REG_SZ    <value>" line of reg.exe's output, or empty.
std::string machineGuidFromRegOutput(const std::string& output);

}  // namespace halvyn
