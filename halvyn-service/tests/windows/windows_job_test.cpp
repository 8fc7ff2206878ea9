// The core's kill-on-close job under wine: closing the group ends the core and the processes it
// started. This program is its own core ("--core": starts a child of its own, prints both ids
// and sleeps; "--sleep": sleeps).

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "process_manager.h"
#include "runtime_state.h"

namespace halvyn::service {

// The service's text conversions live beside its OpenSSL-based helpers, which the mingw build
// does not have; the job code needs only these two.
std::u16string utf8ToUtf16(std::string_view text) {
  int units =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return std::u16string(wide.begin(), wide.end());
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::wstring wide(text.begin(), text.end());
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                  0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), bytes,
                      nullptr, nullptr);
  return out;
}

namespace {

std::string selfPath() {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

bool ended(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  bool done = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return done;
}

TEST(WindowsCoreJob, ClosingTheGroupEndsTheCoreAndItsChildren) {
  std::unique_ptr<ProcessManager> manager = newCoreProcessManager();
  std::mutex lock;
  std::string output;
  auto sink = std::make_shared<CoreOutputSink>([&](std::string_view chunk) {
    std::lock_guard<std::mutex> guard(lock);
    output.append(chunk);
  });
  std::unique_ptr<CoreProcess> core =
      startCoreInGroup(*manager, CoreLaunch{selfPath(), {"--core"}, {}}, sink);
  ASSERT_NE(core, nullptr);

  unsigned long corePid = 0, childPid = 0;
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (std::sscanf(output.c_str(), "core %lu child %lu", &corePid, &childPid) == 2) break;
    }
    Sleep(10);
  }
  ASSERT_EQ(corePid, static_cast<unsigned long>(core->pid()));
  ASSERT_NE(childPid, 0u);

  // Both would sleep for a minute: ending now is the job's doing.
  manager->close();
  EXPECT_TRUE(ended(corePid));
  EXPECT_TRUE(ended(childPid));
  core->wait();
}

}  // namespace
}  // namespace halvyn::service

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--sleep") {
    Sleep(60000);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--core") {
    std::string commandLine = "\"" + halvyn::service::selfPath() + "\" --sleep";
    STARTUPINFOA startup{sizeof startup};
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &child)) {
      return 3;
    }
    std::printf("core %lu child %lu\n", GetCurrentProcessId(), child.dwProcessId);
    std::fflush(stdout);
    Sleep(60000);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
