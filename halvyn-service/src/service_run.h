#pragma once

// HALVYNService as a whole: the command line, the start-up of the controller wrapper, the wait for
// the first reason to stop, and the orderly end with its exit code.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "direct_latency.h"
#include "parent_monitor.h"
#include "process_manager.h"
#include "protected_runtime.h"

namespace halvyn::service {

inline constexpr const char* kProtectedRuntimeFlag = "--halvyn-protected-runtime";
inline constexpr const char* kParentPidFlag = "--halvyn-parent-pid";

// The system the service runs on; tests replace single pieces.
struct ServiceEnvironment {
  std::function<std::string()> ownExecutablePath;
  std::function<long()> currentProcessId;
  std::function<std::unique_ptr<ProcessManager>()> newProcessManager;
  std::function<int(const std::string&, const std::vector<std::string>&)> runInForeground;
  std::shared_ptr<ProtectedRuntimePlatform> protectedRuntime;
  std::function<std::unique_ptr<ParentWatch>(long, std::function<void()>)> watchParent;
  std::function<DirectLatencyEnvironment()> latency;
  std::string expectedThumbprint;
  std::function<void(std::string_view)> standardError;
  std::ostream* standardOutput = nullptr;
};

// The real system, writing to this process's standard streams.
ServiceEnvironment systemServiceEnvironment();

struct RuntimeArgs {
  long parentPid = 0;
  std::vector<std::string> coreArgs;
};

// Takes "--halvyn-parent-pid" and its value out (the last one counts). Throws
// "--halvyn-parent-pid requires a process ID" or "invalid HALVYN parent process ID".
RuntimeArgs splitRuntimeArgs(const std::vector<std::string>& args);

// The largest parent process id the command line takes.
inline constexpr std::int64_t kMaxProcessId = 2147483647;

// Whether the arguments ask the core to check its configuration ("-t", "--test" or "test").
bool isConfigValidation(const std::vector<std::string>& args);

// The arguments after the program name; returns the exit code.
int run(const std::vector<std::string>& args, ServiceEnvironment environment);

}  // namespace halvyn::service
