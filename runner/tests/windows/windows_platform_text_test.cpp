// The runner's Win32 text and process helpers: arguments from the wide command line, the
// service's pid file and the stop of a stale service by image name.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "stale_service.h"
#include "windows_test_support.h"

namespace halvyn::runner {
namespace {

using namespace wintest;

std::wstring temporaryFolder() {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  return folder;
}

std::string readAll(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowsRunnerArguments, StrictConversionFromTheWideCommandLine) {
  const std::wstring report =
      temporaryFolder() + L"arguments-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  // An unpaired surrogate becomes an empty argument in its place; quotes group as the system's
  // argument rules say.
  std::wstring arguments = std::wstring(L"--report-arguments \"") + report +
                           L"\" caf\u00e9 \"two words\" \xD800x --smoke-test \"\"";
  PROCESS_INFORMATION child = startProgram(ownProgram(), arguments);
  ASSERT_NE(child.hProcess, nullptr);
  WaitForSingleObject(child.hProcess, 20000);
  CloseHandle(child.hProcess);
  std::string reportUtf8(report.begin(), report.end());  // the temporary folder is ASCII here
  EXPECT_EQ(readAll(report),
            "[--report-arguments][" + reportUtf8 + "][caf\xC3\xA9][two words][][--smoke-test][]");
  DeleteFileW(report.c_str());
}

// The app's rule for the service's state folder: the roaming folder, else the temporary one.
TEST(WindowsRuntimePidPath, RoamingFolderElseTheTemporaryFolder) {
  SetEnvironmentVariableW(L"APPDATA", L"C:\\Users\\u\\AppData\\Roaming\\");
  EXPECT_EQ(runtimePidPath(), "C:\\Users\\u\\AppData\\Roaming\\HALVYN\\HALVYNService\\runtime.pid");
  SetEnvironmentVariableW(L"APPDATA", nullptr);
  std::wstring temporary = temporaryFolder();
  temporary.pop_back();  // its trailing separator
  EXPECT_EQ(runtimePidPath(), std::string(temporary.begin(), temporary.end()) +
                                  "\\HALVYN\\HALVYNService\\runtime.pid");
}

class WindowsStaleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _appData = temporaryFolder() + L"appdata-\u4e2d-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(_appData.c_str(), nullptr);
    CreateDirectoryW((_appData + L"\\HALVYN").c_str(), nullptr);
    CreateDirectoryW((_appData + L"\\HALVYN\\HALVYNService").c_str(), nullptr);
    SetEnvironmentVariableW(L"APPDATA", _appData.c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"APPDATA", nullptr);
    for (HANDLE process : _processes) {
      TerminateProcess(process, 1);
      CloseHandle(process);
    }
  }

  // Starts a copy of this program named `name` that sleeps, and names it in "runtime.pid".
  HANDLE startAs(const std::wstring& name, DWORD& pid) {
    const std::wstring copy = _appData + L"\\" + name;
    CopyFileW(ownProgram().c_str(), copy.c_str(), FALSE);
    PROCESS_INFORMATION child = startProgram(copy, L"--sleep");
    pid = child.dwProcessId;
    if (child.hProcess != nullptr) _processes.push_back(child.hProcess);
    std::ofstream(std::filesystem::path(_appData + L"\\HALVYN\\HALVYNService\\runtime.pid"))
        << pid << "\n";
    return child.hProcess;
  }

  std::wstring _appData;
  std::vector<HANDLE> _processes;
};

TEST_F(WindowsStaleServiceTest, EndsTheServiceWithExitCodeZeroUnderAnyLetterCase) {
  DWORD pid = 0;
  HANDLE service = startAs(L"halvynservice.EXE", pid);
  ASSERT_NE(service, nullptr);
  // The folder of the user's application data has a letter outside any ANSI code page.
  EXPECT_EQ(readRuntimePid(runtimePidPath()), pid);
  stopStaleServiceProcess();
  ASSERT_EQ(WaitForSingleObject(service, 0), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(service, &code);
  EXPECT_EQ(code, 0u);
}

TEST_F(WindowsStaleServiceTest, LeavesAnotherProgramAlone) {
  DWORD pid = 0;
  HANDLE other = startAs(L"HALVYNService-old.exe", pid);
  ASSERT_NE(other, nullptr);
  stopStaleServiceProcess();
  EXPECT_EQ(WaitForSingleObject(other, 200), WAIT_TIMEOUT);
}

}  // namespace
}  // namespace halvyn::runner
