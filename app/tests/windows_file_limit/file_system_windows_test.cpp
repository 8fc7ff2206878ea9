// Windows file writes that fail part way. The wine test runs this program under a file-size
// limit of at most kLimitBytes (cmake/HalvynWineTests.cmake), so that a larger write fails as on
// a full disk.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/platform/file_system.h"
#include "common/windows_text.h"

namespace halvyn {
namespace {

constexpr std::size_t kLimitBytes = 4u << 20;

std::string temporaryFolder() {
  wchar_t base[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, base);
  // Wine hands out the same few process ids run after run: the time tells runs apart.
  std::wstring folder = std::wstring(base) + L"halvyn-file-limit-" +
                        std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(GetTickCount64());
  CreateDirectoryW(folder.c_str(), nullptr);
  std::string path;
  for (wchar_t c : folder) path.push_back(static_cast<char>(c));  // ASCII
  return path;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(windowsWideText(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(WindowsFileWrites, AWriteThatFailsLeavesNoFileBehind) {
  const std::string folder = temporaryFolder();
  auto files = createNativeFileSystem();
  const std::string path = folder + "\\record.tmp";
  const std::string large(2 * kLimitBytes, 'x');

  bool failed = false;
  try {
    files->createFileExclusive(path, large, true);
  } catch (const FileError&) {
    failed = true;
  }
  ASSERT_TRUE(failed) << "the write went through: is the file-size limit set?";
  EXPECT_FALSE(exists(path));

  // The name is free again, and a write that fits is kept whole.
  EXPECT_TRUE(files->createFileExclusive(path, "kept", true));
  EXPECT_EQ(files->readFile(path), std::optional<std::string>("kept"));
  EXPECT_FALSE(files->createFileExclusive(path, "again", true));

  // A replacement that fails leaves the old file as it was, and no temporary file.
  EXPECT_THROW(files->replaceFile(path, large, true), FileError);
  EXPECT_EQ(files->readFile(path), std::optional<std::string>("kept"));
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(windowsWideText(folder + "\\*").c_str(), &found);
  int names = 0;
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (found.cFileName[0] != L'.') ++names;
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  EXPECT_EQ(names, 1);
  files->removeFile(path);
  RemoveDirectoryW(windowsWideText(folder).c_str());
}

}  // namespace
}  // namespace halvyn
