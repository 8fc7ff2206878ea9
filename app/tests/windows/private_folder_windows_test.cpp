// Owner-only folders on Windows: a protected access list for the current user alone, and no
// folder taken whose place holds something else.
#include <gtest/gtest.h>

#include "services/platform/private_folder.h"
#include "windows_security_support.h"

namespace halvyn {
namespace {

using wintest::folderAccess;
using wintest::TemporaryFolder;

TEST(WindowsPrivateFolders, CreatesTheFolderAndItsParentsForTheUserAlone) {
  TemporaryFolder temporary;
  auto folders = createNativePrivateFolders();
  const std::string folder = temporary.utf8(L"a\\b\\HALVYN-updates");
  // A separator at the end is accepted and names the same folder; the second call below leaves it
  // out.
  folders->ensurePrivateFolder(folder + "\\");
  const std::wstring path = temporary.path() + L"\\a\\b\\HALVYN-updates";
  EXPECT_TRUE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  // The access list is compared only where the temporary folder is reported to keep one; the other
  // checks run everywhere.
  if (wintest::keepsAccessLists(temporary.path())) {
    const auto access = folderAccess(path);
    EXPECT_TRUE(access.protectedList) << "nothing inherited from the temporary folder";
    EXPECT_EQ(access.entries,
              std::vector<std::wstring>{wintest::fullAccessFor(wintest::currentUserSid())});
  }

  // Again: the folder and what is in it are kept.
  const std::wstring marker = temporary.path() + L"\\a\\b\\HALVYN-updates\\kept";
  HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // The marker file shows that the second call did not remove the folder and make it anew.
  folders->ensurePrivateFolder(folder);
  EXPECT_NE(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WindowsPrivateFolders, NarrowsTheAccessOfAnExistingFolderOfTheUser) {
  TemporaryFolder temporary;
  // Made with the temporary folder's inherited entries (and, for good measure, everyone's).
  const std::wstring path = temporary.path() + L"\\open";
  PSECURITY_DESCRIPTOR open = nullptr;
  // The text allows everyone (WD) full access (FA), and OICI passes that on to the files and
  // folders inside.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, open, FALSE};
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), &attributes));
  // The conversion allocated the descriptor, and it is released only after CreateDirectoryW has
  // used it.
  LocalFree(open);

  createNativePrivateFolders()->ensurePrivateFolder(temporary.utf8(L"open"));
  if (wintest::keepsAccessLists(temporary.path())) {
    const auto access = folderAccess(path);
    EXPECT_TRUE(access.protectedList);
    // The list has to be exactly this one entry: adding the user's access while leaving everyone's
    // in place would fail.
    EXPECT_EQ(access.entries,
              std::vector<std::wstring>{wintest::fullAccessFor(wintest::currentUserSid())});
  }
}

TEST(WindowsPrivateFolders, RefusesAFileInThePlaceOfTheFolder) {
  TemporaryFolder temporary;
  const std::wstring path = temporary.path() + L"\\file";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_THROW(createNativePrivateFolders()->ensurePrivateFolder(temporary.utf8(L"file")),
               PrivateFolderError);
  // The refused file has to be left where it was. If it were gone, the call would return
  // INVALID_FILE_ATTRIBUTES, which has all bits set, and this check would fail too.
  EXPECT_FALSE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(WindowsPrivateFolders, TheUserCacheFolderIsTheUsersTemporaryFolderWithoutItsTrailingSeparator) {
  wchar_t expected[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH, expected);
  // Rules out a failed call, which gives 0, and a bare drive root such as "C:\", which is 3
  // characters long and would be left as "C:" without its separator.
  ASSERT_GT(n, 3u);
  std::wstring folder(expected, n - 1);  // GetTempPathW ends with "\"
  // The length -1 makes the size include the closing null, so the string is made one shorter, and
  // the second call writes that null onto the string's own terminator.
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), -1, utf8.data(), size, nullptr, nullptr);
  EXPECT_EQ(createNativePrivateFolders()->userCacheFolder(), utf8);
}

}  // namespace
}  // namespace halvyn
