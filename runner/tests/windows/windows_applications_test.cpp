// The application list's registry reads and the icon drawing, on the Win32 API itself.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <string>

#include "app_discovery.h"
#include "app_icons.h"
#include "windows_test_support.h"

namespace halvyn::runner {
namespace {

std::u16string u16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

std::wstring tempFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetTempPathW(MAX_PATH, path);
  std::wstring folder(path, length);
  if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  return folder;
}

const wchar_t* const kAppPaths = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";

// A registered application of this test alone: a copy of the test program in a folder of its own,
// named in an App Paths key of the user by a quoted path with an environment reference and
// arguments after it. Everything goes again at the end.
struct RegisteredApplication : ::testing::Test {
  std::wstring unique = L"HalvynTest" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                        std::to_wstring(GetTickCount64());
  std::wstring folder = tempFolder() + L"\\" + unique;
  std::wstring program = folder + L"\\" + unique + L"-Tool.exe";
  std::wstring key = std::wstring(kAppPaths) + L"\\" + unique + L".exe";

  void SetUp() override {
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(wintest::ownProgram().c_str(), program.c_str(), TRUE));
    ASSERT_TRUE(SetEnvironmentVariableW(L"HALVYN_TEST_APP_FOLDER", folder.c_str()));
    HKEY created = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &created, nullptr),
              ERROR_SUCCESS);
    const std::wstring command =
        L"\"%HALVYN_TEST_APP_FOLDER%\\" + unique + L"-Tool.exe\" --from-the-registry";
    const LONG written = RegSetValueExW(created, nullptr, 0, REG_EXPAND_SZ,
                                        reinterpret_cast<const BYTE*>(command.c_str()),
                                        DWORD((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(created);
    ASSERT_EQ(written, ERROR_SUCCESS);
  }
  void TearDown() override {
    RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    SetEnvironmentVariableW(L"HALVYN_TEST_APP_FOLDER", nullptr);
    DeleteFileW(program.c_str());
    RemoveDirectoryW(folder.c_str());
  }
};

TEST_F(RegisteredApplication, ListedFromTheUsersAppPaths) {
  std::atomic<bool> cancelled{false};
  const std::vector<ApplicationEntry> entries = enumerateApplications(cancelled);
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const ApplicationEntry& e) {
    return asciiLower(e.executablePath) == asciiLower(u16(program));
  });
  ASSERT_NE(found, entries.end());
  EXPECT_EQ(found->displayName, u16(unique + L"-Tool"));
  EXPECT_EQ(found->processName, u16(unique + L"-Tool.exe"));
  EXPECT_FALSE(found->running);

  // The running test program comes from the process list, first.
  const std::u16string self = asciiLower(u16(wintest::ownProgram()));
  const auto running = std::find_if(entries.begin(), entries.end(), [&](const ApplicationEntry& e) {
    return asciiLower(e.executablePath) == self;
  });
  ASSERT_NE(running, entries.end());
  EXPECT_TRUE(running->running);
  EXPECT_LT(running - entries.begin(), found - entries.begin());
}

using Pixel = std::array<std::uint8_t, 4>;

Pixel pixelAt(const std::vector<std::uint8_t>& icon, int x, int y) {
  const std::size_t at = (std::size_t(y) * kIconSide + x) * 4;
  return {icon[at], icon[at + 1], icon[at + 2], icon[at + 3]};
}

TEST(WindowsApplicationIcon, DrawnFromTheProgramsIcon) {
  const std::wstring self = wintest::ownProgram();
  const std::vector<std::uint8_t> icon = extractApplicationIcon(u16(self));
  ASSERT_EQ(icon.size(), kIconBytes);
  EXPECT_EQ(pixelAt(icon, 12, 12), (Pixel{0, 0, 255, 255}));  // opaque red
  EXPECT_EQ(pixelAt(icon, 2, 2)[3], 0);                       // transparent corner
  EXPECT_EQ(pixelAt(icon, 30, 30)[3], 0);
  // The shadow covers half: an alpha between, its colour dark as drawn on black.
  const Pixel shadow = pixelAt(icon, 25, 12);
  EXPECT_GT(shadow[3], 100);
  EXPECT_LT(shadow[3], 160);
  EXPECT_LT(std::max({shadow[0], shadow[1], shadow[2]}), 16);

  // The extension in another letter case names the same file and gives the same picture.
  std::wstring upper = self;
  upper.replace(upper.size() - 4, 4, L".EXE");
  EXPECT_EQ(extractApplicationIcon(u16(upper)), icon);
}

TEST(WindowsApplicationIcon, NoIconWithoutALocalProgramThatHasOne) {
  const std::wstring notAProgram =
      tempFolder() + L"\\HalvynTestNoIcon" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  { std::ofstream(notAProgram.c_str()) << "not a program"; }
  const std::wstring self = wintest::ownProgram();
  const std::wstring paths[] = {
      notAProgram,
      L"\\\\server\\share\\x.exe",
      L"relative\\x.exe",
      self.substr(0, self.size() - 4) + L".dll",
      L"",
  };
  for (const std::wstring& path : paths) {
    EXPECT_TRUE(extractApplicationIcon(u16(path)).empty()) << std::string(path.begin(), path.end());
  }
  DeleteFileW(notAProgram.c_str());
}

}  // namespace
}  // namespace halvyn::runner
