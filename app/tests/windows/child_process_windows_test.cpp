// The app's Win32 units that wine can run. The program also plays the children the tests start:
// "--print <out> <err> <code>" writes both outputs and exits with the code, "--sleep" waits.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "services/platform/child_process.h"

namespace halvyn {
namespace {

std::string selfPath() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

TEST(WindowsChildProcess, CollectsBothOutputsAndTheExitCodeWithArgumentsKeptWhole) {
  const auto child = createChildProcessRun();
  const ProcessResult result =
      child->runToEnd(selfPath(), {"--print", "out \"quoted\" text", "err text", "3"});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_FALSE(result.crashed);
  EXPECT_EQ(result.standardOutput, "out \"quoted\" text");
  EXPECT_EQ(result.standardError, "err text");
}

TEST(WindowsChildProcess, AMissingProgramCannotStart) {
  const auto child = createChildProcessRun();
  try {
    child->runToEnd("C:\\nowhere\\tool.exe", {});
    FAIL() << "started a missing program";
  } catch (const ProcessError& error) {
    EXPECT_NE(std::string(error.what()).find("cannot start"), std::string::npos);
  }
}

TEST(WindowsChildProcess, AStopFromAnotherThreadEndsARunningChild) {
  const auto child = createChildProcessRun();
  const auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child->stopSignal().stop();
  });
  const ProcessResult result = child->runToEnd(selfPath(), {"--sleep"});
  stopper.join();
  EXPECT_TRUE(result.crashed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace halvyn

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--print") == 0) {
    std::fputs(argv[2], stdout);
    std::fputs(argv[3], stderr);
    return std::atoi(argv[4]);
  }
  if (argc == 2 && std::strcmp(argv[1], "--sleep") == 0) {
    Sleep(60'000);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
