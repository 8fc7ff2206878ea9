// The protected folder's Win32 pieces under wine: how a folder is judged through a handle that
// does not follow links, a folder made with the protected owner and access list from its start,
// and a folder someone else made moved aside with what it holds. Wine keeps access lists only
// where it can store them beside the file and checks no access, so what these tests can show of
// owners and lists depends on that; where it cannot keep them, only the folder work is checked.

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protected_runtime.h"
#include "runtime_state.h"

namespace halvyn::service {

// The service's random names live beside its OpenSSL-based helpers, which the mingw build does
// not have.
std::string randomHexName(std::size_t bytes) {
  static unsigned counter = GetCurrentProcessId();
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned value = (++counter * 2654435761u) >> 24;
    out.push_back(kHex[value >> 4 & 15]);
    out.push_back(kHex[value & 15]);
  }
  return out;
}

namespace {

std::string narrowText(const std::wstring& text) {
  return utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

struct TemporaryFolder {
  std::string path;
  TemporaryFolder() {
    wchar_t base[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, base);
    // Wine hands out the same few process ids run after run: the time tells runs apart.
    std::wstring folder = std::wstring(base) + L"halvyn-protected-" +
                          std::to_wstring(GetCurrentProcessId()) + L"-" +
                          std::to_wstring(GetTickCount64());
    CreateDirectoryW(folder.c_str(), nullptr);
    path = narrowText(folder);
  }
};

std::wstring wideText(const std::string& text) {
  std::u16string wide = utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

void writeFile(const std::string& path) {
  HANDLE file =
      CreateFileW(wideText(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  WriteFile(file, "planted", 7, &written, nullptr);
  CloseHandle(file);
}

bool exists(const std::string& path) {
  return GetFileAttributesW(wideText(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(WindowsProtectedFolder, FolderStatesAndTheWorkOnThem) {
  TemporaryFolder temporary;
  auto platform = makeProtectedRuntimePlatform();
  const std::string made = temporary.path + "\\made";
  const std::string users = temporary.path + "\\users";
  const std::string file = temporary.path + "\\file";

  EXPECT_EQ(platform->folderState(temporary.path + "\\missing"), FolderState::Missing);
  writeFile(file);
  EXPECT_EQ(platform->folderState(file), FolderState::NotAFolder);

  // Made with no descriptor of its own, as a standard user's folder is.
  ASSERT_TRUE(CreateDirectoryW(wideText(users).c_str(), nullptr));
  writeFile(users + "\\version.dll");
  EXPECT_EQ(platform->folderState(users), FolderState::Foreign);

  platform->createProtectedFolder(made);
  EXPECT_THROW(platform->createProtectedFolder(made), std::runtime_error);
  FolderState state = platform->folderState(made);
  // Where wine keeps the list it was given, the folder reads back as protected.
  EXPECT_TRUE(state == FolderState::Protected || state == FolderState::Foreign);
  if (state != FolderState::Protected) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    GetNamedSecurityInfoW(wideText(made).c_str(), SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &dacl, nullptr, &descriptor);
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
        nullptr);
    std::printf("[ NOTE     ] wine did not keep the protected owner and access list: %s\n",
                text != nullptr ? narrowText(text).c_str() : "(unreadable)");
    LocalFree(text);
    LocalFree(descriptor);
  }

  // Moved aside whole; its old name is free for a new folder.
  std::string aside = platform->moveAside(users);
  EXPECT_EQ(aside.rfind(users + ".untrusted-", 0), 0u) << aside;
  EXPECT_FALSE(exists(users));
  EXPECT_TRUE(exists(aside + "\\version.dll"));
  platform->createProtectedFolder(users);
  EXPECT_TRUE(platform->folderEntries(users).empty());

  writeFile(made + "\\HALVYNCore.exe");
  writeFile(made + "\\.staging-0a-HALVYNCore.exe");
  std::vector<std::string> names = platform->folderEntries(made);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".staging-0a-HALVYNCore.exe", "HALVYNCore.exe"}));
  platform->removeFile(made + "\\.staging-0a-HALVYNCore.exe");
  EXPECT_EQ(platform->folderEntries(made), std::vector<std::string>{"HALVYNCore.exe"});
}

}  // namespace
}  // namespace halvyn::service
