// The Win32 tests' program. Like the runner, it plays the proxy recovery child when started with
// "--proxy-watchdog" and four handles, so the watchdog tests start this program as the child.
// It also plays a runner without a window ("--set-proxy-and-wait <port>") for the tests that end
// a runner abruptly, a program that only sleeps ("--sleep") and one that writes the arguments it
// was given to a file ("--report-arguments <file> ...").

#include <gtest/gtest.h>
#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "proxy_watchdog.h"
#include "runner_arguments.h"
#include "single_instance.h"
#include "system_proxy.h"
#include "windows_test_support.h"

using namespace halvyn::runner::wintest;

namespace {

using namespace halvyn::runner;

// Notes for the inheritance test which of the expected handles the child received and whether
// the handle the test left inheritable (but outside the list) came along.
void reportInheritance(const WatchdogHandles& handles) {
  const char* report = std::getenv(kInheritanceReportVariable);
  if (report == nullptr) return;
  std::ofstream out(report);
  for (std::uint64_t value :
       {handles.process, handles.stopEvent, handles.readyEvent, handles.instanceMutex}) {
    DWORD flags = 0;
    out << (GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)),
                                 &flags)
                ? "ok "
                : "missing ");
  }
  const char* leak = std::getenv(kLeakedHandleVariable);
  if (leak != nullptr) {
    HANDLE handle =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(leak, nullptr, 10)));
    // The test's event is signalled: a handle of that value that is signalled came along.
    out << (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0 ? "leaked" : "not-leaked");
  }
}

int setProxyAndWait(std::uint16_t port) {
  std::unique_ptr<InstanceMutex> instance;
  if (InstanceMutex::create(instanceMutexName(false, 0), instance) !=
      InstanceMutex::Outcome::Acquired) {
    return 3;
  }
  ProxyWatchdog watchdog;
  if (!watchdog.ensureRunning(instance->handle())) return 4;
  if (!applyProxy(true, port)) return 5;
  std::printf("applied\n");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}

}  // namespace

bool halvyn::runner::wintest::notifySettingsChangedUnderWine() {
  return InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0) != FALSE;
}

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = runnerArguments(argc, argv);
  if (std::optional<WatchdogHandles> handles = parseWatchdogArguments(arguments)) {
    reportInheritance(*handles);
    return runProxyWatchdogChild(*handles, [] { return restoreProxy(); });
  }
  if (!arguments.empty() && arguments[0] == kSleepSwitch) {
    Sleep(60000);
    return 0;
  }
  if (arguments.size() >= 2 && arguments[0] == kReportArgumentsSwitch) {
    std::ofstream out(arguments[1], std::ios::binary);
    for (const std::string& argument : arguments) out << "[" << argument << "]";
    return 0;
  }
  if (arguments.size() == 2 && arguments[0] == kSetProxyAndWaitSwitch) {
    return setProxyAndWait(static_cast<std::uint16_t>(std::stoi(arguments[1])));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
