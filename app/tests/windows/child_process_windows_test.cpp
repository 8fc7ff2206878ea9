// The app's Win32 units that wine can run (this file, private_folder_windows_test.cpp and
// update_helper_windows_test.cpp). The program also plays the children the tests start:
// "--print <out> <err> <code>" writes both outputs and exits with the code, "--sleep" waits,
// "--leave-holder" writes, starts "--hold" with its outputs and ends at once.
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

// This program, which the tests start as their child (also in update_helper_windows_test.cpp).
std::string selfPath() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

namespace {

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

TEST(WindowsChildProcess, AChildIsAnsweredWhenItEndsThoughItLeftItsOutputsHeld) {
  const auto child = createChildProcessRun();
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult result = child->runToEnd(selfPath(), {"--leave-holder"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(result.crashed);
  EXPECT_EQ(result.standardOutput, "left");
  // The holder keeps the pipes open for 8 s; the answer does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
}

}  // namespace
}  // namespace halvyn

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--print") == 0) {
    std::fputs(argv[2], stdout);
    std::fputs(argv[3], stderr);
    return std::atoi(argv[4]);
  }
  if (argc == 2 && std::strcmp(argv[1], "--leave-holder") == 0) {
    std::fputs("left", stdout);
    std::fflush(stdout);
    std::string command = "\"" + halvyn::selfPath() + "\" --hold";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION holder = {};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &holder)) {
      return 2;
    }
    CloseHandle(holder.hThread);
    CloseHandle(holder.hProcess);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--hold") == 0) {
    Sleep(8'000);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--sleep") == 0) {
    Sleep(60'000);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
