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

std::string quoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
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
