// The core's kill-on-close job under wine: closing the group ends the core and the processes it
// started, and the core inherits nothing but its standard handles. This program is its own core
// ("--core": starts a child of its own, prints both ids and sleeps; "--sleep": sleeps;
// "--has-handle N": says whether it holds the handle N).

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

TEST(WindowsCoreJob, TheCoreInheritsItsStandardHandlesOnly) {
  // An inheritable handle of the service's, as a listening socket of its would be.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::wstring name = L"Local\\halvyn-held-" + std::to_wstring(GetCurrentProcessId());
  HANDLE held = CreateEventW(&inheritable, TRUE, FALSE, name.c_str());
  ASSERT_NE(held, nullptr);
  std::unique_ptr<ProcessManager> manager = newCoreProcessManager();
  std::mutex lock;
  std::string output;
  auto sink = std::make_shared<CoreOutputSink>([&](std::string_view chunk) {
    std::lock_guard<std::mutex> guard(lock);
    output.append(chunk);
  });
  const auto value = std::to_string(reinterpret_cast<std::uintptr_t>(held));
  std::unique_ptr<CoreProcess> core = startCoreInGroup(
      *manager,
      CoreLaunch{
          selfPath(),
          {"--has-handle", value, "Local\\halvyn-held-" + std::to_string(GetCurrentProcessId())},
          {}},
      sink);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->wait(), "");
  core->finishOutput();
  EXPECT_EQ(output.substr(0, output.find_first_of("\r\n")), "handle " + value + ": not inherited");
  manager->close();
  CloseHandle(held);
}

}  // namespace
}  // namespace halvyn::service

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--sleep") {
    Sleep(60000);
    return 0;
  }
  // Whether the handle of that number is, in this process, the named event (its standard output
  // is the pipe).
  if (argc == 4 && std::string(argv[1]) == "--has-handle") {
    HANDLE handle = reinterpret_cast<HANDLE>(std::strtoull(argv[2], nullptr, 10));
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
    using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
    auto compare = reinterpret_cast<Compare>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
    const bool same = event != nullptr && compare != nullptr && compare(event, handle);
    std::printf("handle %s: %s\n", argv[2], same ? "inherited" : "not inherited");
    std::fflush(stdout);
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
