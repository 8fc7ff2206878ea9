// The service's command line as a whole: which configuration it reads and what the core is
// handed, run in this process with a process manager that only records the core's start.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "process_manager.h"
#include "service_run.h"
#include "support/service_test_support.h"

namespace halvyn::service {
namespace {

using test::TempDirectory;
using test::writeText;

// Records the core's arguments and refuses to start it, which ends start-up right there.
class RecordingManager : public ProcessManager {
 public:
  explicit RecordingManager(std::vector<std::string>* arguments) : _arguments(arguments) {}
  std::unique_ptr<CoreProcess> startSuspended(const CoreLaunch& launch,
                                              std::shared_ptr<CoreOutputSink>) override {
    *_arguments = launch.arguments;
    throw std::runtime_error("not started");
  }
  void assign(CoreProcess&) override {}
  void close() override {}

 private:
  std::vector<std::string>* _arguments;
};

struct Outcome {
  int code = -1;
  std::string errors;
  std::vector<std::string> coreArguments;  // empty when the core was never started
};

Outcome runService(const std::vector<std::string>& args) {
  Outcome outcome;
  ServiceEnvironment environment = systemServiceEnvironment();
  environment.ownExecutablePath = [] { return std::string(HALVYN_SERVICE_IN_TEST_BIN); };
  environment.newProcessManager = [&outcome] {
    return std::make_unique<RecordingManager>(&outcome.coreArguments);
  };
  environment.standardError = [&outcome](std::string_view text) { outcome.errors += text; };
  outcome.code = run(args, environment);
  return outcome;
}

// A path that begins with "-" is a path: options take the next argument as their value. An
// option at the very end has no value and is passed over; the core gets it as it stands, and
// the home option the service sets follows it.
TEST(ServiceArguments, OptionValuesAndTrailingOptions) {
  TempDirectory dir;
  std::filesystem::create_directories(dir.file("-state"));
  const std::string config = "secret: s\nexternal-controller: 127.0.0.1:1\n";
  writeText(dir.file("-state/-halvyn.yaml"), config);
  writeText(dir.file("state.yaml"), config);
  writeText(dir.file("other.yaml"), config);
  // Relative paths are read against the working folder.
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());

  const std::string notStarted = "failed to start HALVYNCore: not started\n";
  const std::string noConfig =
      "HALVYNService requires -f <config> when running as controller wrapper\n";
  struct Case {
    std::vector<std::string> args;
    std::string errors;
    // The core's arguments before the temporary configuration's path (TMP) and the home folder
    // (HOME, the configuration's folder) are filled in.
    std::vector<std::string> core;
  };
  const std::vector<Case> cases = {
      {{"-f", "-state/-halvyn.yaml"}, notStarted, {"-f", "TMP", "-d", "HOME:-state"}},
      {{"--config", "-state/-halvyn.yaml", "-d", "-home"},
       notStarted,
       {"--config", "TMP", "-d", "HOME:-state"}},
      {{"--config=state.yaml", "-f"}, notStarted, {"--config=TMP", "-f", "-d", "HOME:."}},
      {{"-f", "state.yaml", "-d"}, notStarted, {"-f", "TMP", "-d", "-d", "HOME:."}},
      {{"-f", "state.yaml", "--config", "other.yaml"},
       notStarted,
       {"-f", "TMP", "--config", "other.yaml", "-d", "HOME:."}},
      // "-d" takes "-f" as its value, as the core would read it: no configuration is named.
      {{"-d", "-f", "state.yaml"}, noConfig, {}},
      {{"-f"}, noConfig, {}},
  };
  for (const Case& c : cases) {
    Outcome outcome = runService(c.args);
    EXPECT_EQ(outcome.code, 1) << testing::PrintToString(c.args);
    EXPECT_TRUE(outcome.errors.size() >= c.errors.size() &&
                outcome.errors.compare(outcome.errors.size() - c.errors.size(), c.errors.size(),
                                       c.errors) == 0)
        << testing::PrintToString(c.args) << outcome.errors;
    std::vector<std::string> core = outcome.coreArguments;
    for (std::string& arg : core) {
      std::size_t at = arg.find(".halvyn-core-");
      if (at == std::string::npos) continue;
      arg = arg.rfind("--config=", 0) == 0 ? "--config=TMP" : "TMP";
    }
    std::vector<std::string> expected = c.core;
    for (std::string& arg : expected) {
      if (arg.rfind("HOME:", 0) != 0) continue;
      arg = std::filesystem::absolute(arg.substr(5)).lexically_normal().string();
      if (arg.size() > 1 && arg.back() == '/') arg.pop_back();
    }
    EXPECT_EQ(core, expected) << testing::PrintToString(c.args);
  }
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace halvyn::service
