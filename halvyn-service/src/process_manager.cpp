#include "process_manager.h"

namespace halvyn::service {

std::unique_ptr<CoreProcess> startCoreInGroup(ProcessManager& manager, const CoreLaunch& launch,
                                              std::shared_ptr<CoreOutputSink> sink) {
  std::unique_ptr<CoreProcess> process;
  try {
    process = manager.startSuspended(launch, std::move(sink));
  } catch (const std::exception& error) {
    throw CoreStartError(error.what());
  }
  try {
    manager.assign(*process);
  } catch (const std::exception& error) {
    // The core has not run a single instruction of its own yet; do not leave it behind.
    process->kill();
    process->wait();
    throw CoreAttachError(error.what());
  }
  process->resume();
  return process;
}

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = quoteWindowsArgument(program);
  for (const std::string& arg : args) {
    line.push_back(' ');
    line += quoteWindowsArgument(arg);
  }
  return line;
}

}  // namespace halvyn::service
