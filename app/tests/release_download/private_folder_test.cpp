/*
 * Runs the native private-folder code against a real POSIX file system: a folder must end up open
 * to its owner alone, or be refused with a PrivateFolderError. The folder tests build their paths
 * below a fresh TempDir, call the fixture's `folders` and then read the mode back or compare the
 * exception's text. Refusals must also leave the modes on disk as they were. The last test changes
 * environment variables, which the whole process shares, and puts them back at its end.
 */
#include "services/platform/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <optional>

#include "support/test_support.h"

namespace halvyn::test {
namespace {

// `lstat` describes a link itself and not its target. The mask drops the file type but keeps the
// setuid, setgid and sticky bits, so a result of 0700 also means that none of those is set.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class PrivateFolderTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const {
    return dir.file(QString::fromStdString(name)).toStdString();
  }

  TempDir dir;
  std::unique_ptr<PrivateFolders> folders = createNativePrivateFolders();
};

TEST_F(PrivateFolderTest, CreatesTheFolderAndItsParentsForTheOwnerAlone) {
  // Neither "a" nor "b" exists yet, so one call has to make three levels.
  const std::string folder = path("a/b/HALVYN-updates");
  folders->ensurePrivateFolder(folder);
  EXPECT_EQ(modeOf(folder), 0700u);
  // Again: kept as it is.
  QFile marker(QString::fromStdString(folder + "/kept"));
  ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
  marker.close();
  // The same folder, now with a trailing slash. The marker would be lost if the folder were
  // removed and made anew.
  folders->ensurePrivateFolder(folder + "/");
  EXPECT_TRUE(QFile::exists(marker.fileName()));
}

TEST_F(PrivateFolderTest, NarrowsTheAccessOfAnExistingFolderOfTheUser) {
  const std::string folder = path("open");
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  // `mkdir` cuts its mode by the umask (0777 becomes 0755 under 022), so only `chmod` makes the
  // folder surely open to all.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  folders->ensurePrivateFolder(folder);
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(PrivateFolderTest, RefusesALinkOrAFileInThePlaceOfTheFolder) {
  const std::string target = path("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  const std::string link = path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string file = path("file");
  QFile plain(QString::fromStdString(file));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  // The link leads to a proper folder of the same user, so being a link is the only ground for
  // refusing it.
  for (const auto& place : {link, file}) {
    try {
      folders->ensurePrivateFolder(place);
      ADD_FAILURE() << "accepted " << place;
    } catch (const PrivateFolderError& e) {
      EXPECT_EQ(std::string(e.what()), "update folder is not a private folder: " + place +
                                           " is not a folder (or is a link)");
    }
  }
  // The link's target was not touched.
  EXPECT_EQ(modeOf(target), 0755u);
}

// Another user's folder in the place of ours, open to all or not: refused, and left as it was.
TEST_F(PrivateFolderTest, RefusesAFolderOwnedBySomeoneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  // The 0700 round shows that a narrow mode does not make up for a foreign owner. `to_string`
  // prints decimal, so the folders are "theirs-511" and "theirs-448".
  for (const mode_t mode : {0777u, 0700u}) {
    const std::string folder = path("theirs-" + std::to_string(mode));
    ASSERT_EQ(::mkdir(folder.c_str(), mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    try {
      folders->ensurePrivateFolder(folder);
      ADD_FAILURE() << "accepted " << folder;
    } catch (const PrivateFolderError& e) {
      EXPECT_EQ(std::string(e.what()), "update folder is not a private folder: the folder " +
                                           folder + " belongs to another user (65534)");
    }
    EXPECT_EQ(modeOf(folder), mode);
  }
}

// The updates folder's parent is the user's own cache folder, never the shared temporary folder
// where another user could take the name first.
TEST_F(PrivateFolderTest, TheUserCacheFolderFollowsTheEnvironmentNotTheTemporaryFolder) {
  // `qgetenv` gives an empty value both for an unset and for an empty variable; the optional keeps
  // the two apart, so an unset one is unset again later.
  const auto saved = [](const char* name) -> std::optional<QByteArray> {
    if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
    return qgetenv(name);
  };
  const auto restore = [](const char* name, const std::optional<QByteArray>& value) {
    if (value) {
      qputenv(name, *value);
    } else {
      qunsetenv(name);
    }
  };
  const auto cache = saved("XDG_CACHE_HOME");
  const auto home = saved("HOME");
  const auto tmp = saved("TMPDIR");
  qputenv("TMPDIR", "/tmp");
  qputenv("HOME", "/home/someone");
  qputenv("XDG_CACHE_HOME", "/some/cache/");
  EXPECT_EQ(folders->userCacheFolder(), "/some/cache");
  // A relative value is passed over, and the answer is the same as for an unset variable: ".cache"
  // below HOME.
  qputenv("XDG_CACHE_HOME", "relative/cache");
  EXPECT_EQ(folders->userCacheFolder(), "/home/someone/.cache");
  qunsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(folders->userCacheFolder(), "/home/someone/.cache");
  // A failed EXPECT lets the test run on to these lines. An ASSERT above them would return early
  // and leave the changed values to later tests in the process.
  restore("XDG_CACHE_HOME", cache);
  restore("HOME", home);
  restore("TMPDIR", tmp);
}

}  // namespace
}  // namespace halvyn::test
