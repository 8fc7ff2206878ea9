// The recovery watchdog with real processes: this program is its own recovery child.

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "proxy_watchdog.h"
#include "single_instance.h"
#include "system_proxy.h"
#include "windows_test_support.h"

namespace halvyn::runner {
namespace {

using namespace wintest;

// Runs the watchdog against real child processes and judges them by the registry. ensureRunning()
// starts this same program as the child, applyProxy() then leaves a snapshot, and the child
// restores from it when it is told to stop or its runner dies. The user's settings here have a
// proxy switched on, so a restore is distinct from merely turning the proxy off.
const ProxySettings kUser{ProxyValue::dword(1), ProxyValue::asciiString("corp.example:3128")};

std::string temporaryFile(const char* name) {
  char folder[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  // GetTempPathA ends the folder with a backslash, so the name follows directly; the process id
  // keeps concurrent runs apart.
  return std::string(folder) + name + "-" + std::to_string(GetCurrentProcessId());
}

class WindowsWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name of each test's own: wine may keep a mutex a child has just closed for a moment.
    static int count = 0;
    // The counter is static because GoogleTest builds a new fixture for each test; the names end
    // in .1, .2 and so on.
    const std::string name = "HALVYN.Test.Watchdog." + std::to_string(GetCurrentProcessId()) + "." +
                             std::to_string(++count);
    ASSERT_EQ(InstanceMutex::create(name, _instance), InstanceMutex::Outcome::Acquired);
    deleteSnapshot();
    writeSettings(kUser);
  }
  // A child inherits the environment, so variables left set would make the children of later tests
  // write reports too.
  void TearDown() override {
    SetEnvironmentVariableA(kInheritanceReportVariable, nullptr);
    SetEnvironmentVariableA(kLeakedHandleVariable, nullptr);
    deleteSnapshot();
  }

  // Outlives the watchdog, a local of the test body, so the handle given to ensureRunning() stays
  // valid.
  std::unique_ptr<InstanceMutex> _instance;
};

TEST_F(WindowsWatchdogTest, TheChildGetsExactlyTheFourHandlesOfItsCommandLine) {
  const std::string report = temporaryFile("inheritance");
  // An inheritable, signalled event outside the handle list must stay behind.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // Manual reset keeps the event signalled however often it is waited on, which is how the child
  // recognises it.
  HANDLE leak = CreateEventW(&inheritable, TRUE, TRUE, nullptr);
  ASSERT_NE(leak, nullptr);
  // Both variables must be set before ensureRunning(), as the child gets its copy of the
  // environment when it is created.
  SetEnvironmentVariableA(kInheritanceReportVariable, report.c_str());
  SetEnvironmentVariableA(
      kLeakedHandleVariable,
      std::to_string(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(leak)))
          .c_str());

  ProxyWatchdog watchdog;
  ASSERT_TRUE(watchdog.ensureRunning(_instance->handle()));
  EXPECT_GT(watchdog.childProcessId(), 0);
  watchdog.stop();
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  // One "ok" each for the process, stop event, ready event and mutex, in that order, then the
  // verdict on the extra event.
  EXPECT_EQ(text.str(), "ok ok ok ok not-leaked");
  CloseHandle(leak);
  DeleteFileA(report.c_str());
}

TEST_F(WindowsWatchdogTest, StopMakesTheChildRestoreAndNoChildFollows) {
  ProxyWatchdog watchdog;
  ASSERT_TRUE(watchdog.ensureRunning(_instance->handle()));
  ASSERT_TRUE(applyProxy(true, 7890));
  EXPECT_EQ(readSettings(), localProxySettings(7890));
  watchdog.stop();
  EXPECT_EQ(readSettings(), kUser);
  // Stopping is final: the same watchdog refuses to start another child.
  EXPECT_FALSE(watchdog.ensureRunning(_instance->handle()));
}

TEST_F(WindowsWatchdogTest, AChildEndedFromOutsideIsReplaced) {
  ProxyWatchdog watchdog;
  ASSERT_TRUE(watchdog.ensureRunning(_instance->handle()));
  const auto first = static_cast<DWORD>(watchdog.childProcessId());
  HANDLE child = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first);
  ASSERT_NE(child, nullptr);
  TerminateProcess(child, 9);
  // TerminateProcess returns before the process has ended; without the wait ensureRunning() could
  // still find the old child alive.
  WaitForSingleObject(child, 5000);
  CloseHandle(child);
  ASSERT_TRUE(watchdog.ensureRunning(_instance->handle()));
  EXPECT_NE(watchdog.childProcessId(), static_cast<std::int64_t>(first));
}

// A new job has no breakaway limit flag set, so creating a process with CREATE_BREAKAWAY_FROM_JOB
// fails inside it and the child has to be started without leaving the job.
TEST_F(WindowsWatchdogTest, ARunnerInAJobThatForbidsBreakawayStillGetsAChild) {
  // A separate runner in such a job: started suspended, put in the job, then let run.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // CreateProcessW may write to the command line, so it is kept in a mutable string.
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --set-proxy-and-wait 7891";
  STARTUPINFOW startup{sizeof startup};
  PROCESS_INFORMATION runner{};
  ASSERT_TRUE(CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &runner));
  // Assigned before the first instruction runs; otherwise the runner could start its child while
  // still outside the job.
  ASSERT_TRUE(AssignProcessToJobObject(job, runner.hProcess));
  ResumeThread(runner.hThread);
  CloseHandle(runner.hThread);
  // The runner sets the proxy only with a ready child.
  for (int i = 0; i < 500 && readSettings() != localProxySettings(7891); ++i) Sleep(20);
  // The loop gives up after 500 sleeps of 20 ms, about 10 seconds, so a runner that failed shows
  // up here.
  EXPECT_EQ(readSettings(), localProxySettings(7891));

  // Ended abruptly: its child restores.
  TerminateProcess(runner.hProcess, 9);
  WaitForSingleObject(runner.hProcess, 5000);
  CloseHandle(runner.hProcess);
  // The wait above covers the runner only; its child restores afterwards in its own time, so the
  // settings are polled again.
  for (int i = 0; i < 500 && readSettings() != kUser; ++i) Sleep(20);
  EXPECT_EQ(readSettings(), kUser);
  CloseHandle(job);
}

}  // namespace
}  // namespace halvyn::runner
