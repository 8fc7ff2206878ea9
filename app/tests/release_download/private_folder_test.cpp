#include "services/platform/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "support/test_support.h"

namespace halvyn::test {
namespace {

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
  const std::string folder = path("a/b/HALVYN-updates");
  folders->ensurePrivateFolder(folder);
  EXPECT_EQ(modeOf(folder), 0700u);
  // Again: kept as it is.
  QFile marker(QString::fromStdString(folder + "/kept"));
  ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
  marker.close();
  folders->ensurePrivateFolder(folder + "/");
  EXPECT_TRUE(QFile::exists(marker.fileName()));
}

TEST_F(PrivateFolderTest, NarrowsTheAccessOfAnExistingFolderOfTheUser) {
  const std::string folder = path("open");
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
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
  for (const auto& place : {link, file}) {
    try {
      folders->ensurePrivateFolder(place);
      ADD_FAILURE() << "accepted " << place;
    } catch (const PrivateFolderError& e) {
      EXPECT_EQ(std::string(e.what()), "update folder is not a private folder: " + place);
    }
  }
  // The link's target was not touched.
  EXPECT_EQ(modeOf(target), 0755u);
}

TEST_F(PrivateFolderTest, RefusesAFolderOwnedBySomeoneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const std::string folder = path("theirs");
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_THROW(folders->ensurePrivateFolder(folder), PrivateFolderError);
  EXPECT_EQ(modeOf(folder), 0777u);
}

TEST_F(PrivateFolderTest, TemporaryFolderFollowsTheEnvironment) {
  const QByteArray saved = qgetenv("TMPDIR");
  const bool had = qEnvironmentVariableIsSet("TMPDIR");
  qputenv("TMPDIR", "/some/where/");
  EXPECT_EQ(folders->temporaryFolder(), "/some/where");
  qunsetenv("TMPDIR");
  EXPECT_EQ(folders->temporaryFolder(), "/tmp");
  if (had) qputenv("TMPDIR", saved);
}

}  // namespace
}  // namespace halvyn::test
