// The Linux stand-in of the registry values, on real files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <fstream>

#include "proxy_settings_store.h"
#include "support/test_support.h"
#include "system_proxy.h"

namespace halvyn::runner {
namespace {

// Gives each test a store root inside a temporary folder of its own. A key is a folder below the
// root and a value is a file in it, so the helpers can plant or read raw bytes without going
// through the store under test.
class FileProxySettingsStoreTest : public ::testing::Test {
 protected:
  // Nothing creates this folder up front, so a test that writes no file starts with no store
  // folder at all.
  std::string root() const { return _dir.file("config/HALVYN").toStdString(); }
  std::string valuePath(const std::string& key, const std::string& name) const {
    return root() + "/" + key + "/" + name;
  }
  // The parent folders are made first because an ofstream creates a file but not its folders.
  // Earlier content is replaced, not appended to.
  void writeFile(const std::string& path, const std::vector<std::uint8_t>& content) {
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
  }
  // A file that cannot be opened reads as an empty vector, the same as an empty file, so callers
  // check the size before they index into the result.
  std::vector<std::uint8_t> readFile(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray bytes = file.readAll();
    return {bytes.begin(), bytes.end()};
  }

  halvyn::test::TempDir _dir;
};

TEST_F(FileProxySettingsStoreTest, MissingFoldersReadAsAbsentValues) {
  FileProxySettingsStore store(root());
  // Starts from values that are not the defaults: the comparison below then passes only if
  // readCurrent cleared both.
  ProxySettings current{ProxyValue::dword(5), ProxyValue::dword(6)};
  ASSERT_TRUE(store.readCurrent(current));
  EXPECT_EQ(current, ProxySettings{});
  // Starts with a snapshot in place for the same reason: an absent one counts as Loaded, and
  // loading has to empty the optional.
  std::optional<ProxySnapshot> snapshot = ProxySnapshot{};
  EXPECT_EQ(store.loadSnapshot(snapshot), ProxySettingsStore::SnapshotLoad::Loaded);
  EXPECT_FALSE(snapshot.has_value());
  // Deleting what is not there, and writing two absent values, both count as success.
  EXPECT_TRUE(store.deleteSnapshot());
  EXPECT_TRUE(store.writeCurrent(ProxySettings{}));
}

TEST_F(FileProxySettingsStoreTest, ValueFilesHoldTheTypeThenTheBytes) {
  FileProxySettingsStore store(root());
  ASSERT_TRUE(applySystemProxy(store, true, 7890));
  // Type 4 in four bytes, lowest first, then the number 1 in the same form.
  EXPECT_EQ(readFile(valuePath("Internet Settings", "ProxyEnable")),
            (std::vector<std::uint8_t>{4, 0, 0, 0, 1, 0, 0, 0}));
  std::vector<std::uint8_t> server = readFile(valuePath("Internet Settings", "ProxyServer"));
  // Stops the test on a short file, since the range from begin() + 4 below would otherwise run
  // past the end.
  ASSERT_EQ(server.size(), 4u + 30u);
  EXPECT_EQ(server[0], 1);
  EXPECT_EQ(std::vector<std::uint8_t>(server.begin() + 4, server.end()),
            localProxySettings(7890).proxyServer.bytes);
  std::vector<std::uint8_t> snapshot = readFile(valuePath("SystemProxy", "Snapshot"));
  ASSERT_EQ(snapshot.size(), 4u + 90u);  // the user had no values: two absent records
  EXPECT_EQ(snapshot[0], 3);

  // The values read back equal what was written, so the snapshot matches them.
  ProxySettings current;
  ASSERT_TRUE(store.readCurrent(current));
  EXPECT_EQ(current, localProxySettings(7890));

  // Only the values themselves lie in the folders: no temporary file is left behind.
  EXPECT_EQ(QDir(QString::fromStdString(root() + "/Internet Settings"))
                .entryList(QDir::Files | QDir::Hidden),
            (QStringList{"ProxyEnable", "ProxyServer"}));
  struct stat info {};
  ASSERT_EQ(::stat(valuePath("SystemProxy", "Snapshot").c_str(), &info), 0);
  // The mask drops the file type bits; what is left lets the owner read and write, and nobody
  // else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The snapshot recorded both values as absent, so restoring removes the value files instead of
  // writing empty ones, and then the used snapshot goes too.
  ASSERT_TRUE(store.restore());
  EXPECT_FALSE(
      QFile::exists(QString::fromStdString(valuePath("Internet Settings", "ProxyEnable"))));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(valuePath("SystemProxy", "Snapshot"))));
}

TEST_F(FileProxySettingsStoreTest, OversizeOrBrokenValuesFail) {
  FileProxySettingsStore store(root());
  // One byte over the limit: the limit counts the 65536 data bytes without the four type bytes in
  // front.
  std::vector<std::uint8_t> big(4 + 65537, 0);
  big[0] = 1;
  writeFile(valuePath("Internet Settings", "ProxyServer"), big);
  ProxySettings current;
  EXPECT_FALSE(store.readCurrent(current));
  // Applying needs the current values for its snapshot. As they cannot be read, it fails and
  // leaves no snapshot behind.
  EXPECT_FALSE(applySystemProxy(store, true, 7890));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(valuePath("SystemProxy", "Snapshot"))));

  // Exactly at the limit. The type byte set above survives the resize, so only the length differs.
  big.resize(4 + 65536);
  writeFile(valuePath("Internet Settings", "ProxyServer"), big);
  EXPECT_TRUE(store.readCurrent(current));
  EXPECT_EQ(current.proxyServer.bytes.size(), 65536u);
}

TEST_F(FileProxySettingsStoreTest, SnapshotOfAnotherTypeOrSizeIsUnreadable) {
  FileProxySettingsStore store(root());
  std::optional<ProxySnapshot> snapshot;
  // A well-formed value of type 4, where a snapshot has type 3.
  writeFile(valuePath("SystemProxy", "Snapshot"), {4, 0, 0, 0, 2, 0, 0, 0});
  EXPECT_EQ(store.loadSnapshot(snapshot), ProxySettingsStore::SnapshotLoad::Unreadable);
  std::vector<std::uint8_t> big(4 + 65537, 0);
  big[0] = 3;
  writeFile(valuePath("SystemProxy", "Snapshot"), big);
  EXPECT_EQ(store.loadSnapshot(snapshot), ProxySettingsStore::SnapshotLoad::Unreadable);
  // Two bytes are too few even for the four-byte type.
  writeFile(valuePath("SystemProxy", "Snapshot"), {3, 0});
  EXPECT_EQ(store.loadSnapshot(snapshot), ProxySettingsStore::SnapshotLoad::Unreadable);
}

TEST_F(FileProxySettingsStoreTest, ASnapshotThatCannotBeSavedWritesNothing) {
  FileProxySettingsStore store(root());
  // A file where the snapshot's folder should be.
  writeFile(root() + "/SystemProxy", {0});
  // The folder cannot be made where a file has its name, so the snapshot fails, and the settings
  // must then stay as they were.
  EXPECT_FALSE(applySystemProxy(store, true, 7890));
  ProxySettings current;
  ASSERT_TRUE(store.readCurrent(current));
  EXPECT_EQ(current, ProxySettings{});
}

}  // namespace
}  // namespace halvyn::runner
