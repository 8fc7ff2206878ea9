// The stores' start after damage: a file that cannot be read is kept beside itself under a dated
// name, the store starts empty and works, and the observer hears of it once. A file that could
// not be read at all (no access, a disk error) is never moved.
#include <gtest/gtest.h>

#include <QDir>
#include <functional>

#include "base/platform/data_protector.h"
#include "base/platform/file_system.h"
#include "base/store/background_writer.h"
#include "base/store/file_preferences_store.h"
#include "base/store/file_secret_store.h"
#include "support/forwarding_file_system.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::runTask;
using test::TempDir;

// The ways a store's files are found after a crash, a bad disk or a copy from elsewhere.
enum class Damage { truncated, garbage, otherKey, lostKey, brokenKey };

// Labels for the trace of a failing round. The switch has no default, so a compiler that checks
// enum switches can point out a new kind of damage without a label.
const char* nameOf(Damage damage) {
  switch (damage) {
    case Damage::truncated:
      return "truncated";
    case Damage::garbage:
      return "garbage";
    case Damage::otherKey:
      return "sealed with another key";
    case Damage::lostKey:
      return "key file missing";
    case Damage::brokenKey:
      return "key file cut short";
  }
  return "";
}

// Each test gets a fresh fixture, and so a folder, clock and report list of its own. `dir` must
// stay declared before `keyPath`, whose initializer already asks `dir` for a path.
class DamagedStoreTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir.file(name).toStdString(); }

  // The result points at this fixture's clock and report list, so a store given it must not
  // outlive the fixture.
  DamagedFileRecovery recovery() {
    return DamagedFileRecovery{&clock,
                               [this](const DamagedFileReport& r) { reports.push_back(r); }};
  }

  // The store's file as a first run leaves it, then damaged.
  void damage(Damage how, const std::string& file, const std::function<void()>& firstRun) {
    firstRun();
    // `firstRun` must leave the file in place, as the result is used without a check. The three
    // key cases leave these bytes alone and change only the key file.
    std::string bytes = *files->readFile(file);
    switch (how) {
      case Damage::truncated:
        // Half of the 22 bytes `{"language_code":"es"}` is `{"language_`, which no longer parses
        // as JSON.
        files->replaceFile(file, bytes.substr(0, bytes.size() / 2), true);
        break;
      case Damage::garbage:
        // The length is passed because the text starts with a zero byte, where a plain C string
        // would end. Eleven is the ten written bytes plus the literal's closing zero.
        files->replaceFile(file, std::string("\x00\x01garbage\xff", 11), true);
        break;
      case Damage::otherKey:
        files->replaceFile(keyPath, std::string(32, 'k'), true);
        break;
      case Damage::lostKey:
        files->removeFile(keyPath);
        break;
      case Damage::brokenKey:
        files->replaceFile(keyPath, std::string(7, 'k'), true);
        break;
    }
  }

  // The names in the folder beside `file` that start with its own.
  QStringList copiesOf(const std::string& file) const {
    const QString name = QString::fromStdString(file).section('/', -1);
    // Gives bare names, sorted, so they can be compared with literals and removed through the same
    // folder.
    return QDir(dir.path()).entryList({name + ".damaged-*"}, QDir::Files, QDir::Name);
  }

  TempDir dir;
  test::VirtualClock clock;
  std::unique_ptr<FileSystem> files = createNativeFileSystem();
  std::string keyPath = path("secrets.key");
  std::vector<DamagedFileReport> reports;
};

TEST_F(DamagedStoreTest, DamagedPreferencesAreSetAsideAndTheStoreStartsEmpty) {
  const std::string file = path("preferences.json");
  // Only damage to the file itself applies here: this store is given no protector, so the key file
  // plays no part.
  for (Damage how : {Damage::truncated, Damage::garbage}) {
    SCOPED_TRACE(nameOf(how));
    reports.clear();
    // The second round starts from the good file that the first one left, so this plain open
    // succeeds without recovery.
    damage(how, file, [&] {
      FilePreferencesStore first(files.get(), file);
      runTask(first.open());
      runTask(first.set("language_code", "es"));
    });
    const std::string damagedBytes = *files->readFile(file);
    BackgroundWriter writer;
    FilePreferencesStore store(files.get(), file, &writer, recovery());
    runTask(store.open());
    EXPECT_TRUE(store.keys().empty());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].path, file);
    EXPECT_NE(reports[0].reason.find("damaged"), std::string::npos) << reports[0].reason;
    ASSERT_FALSE(reports[0].keptAs.empty());
    // Both rounds share the folder and the clock stands still, so the second copy finds its dated
    // name taken and gets "-2" instead of replacing the first.
    EXPECT_EQ(QString::fromStdString(reports[0].keptAs).section('/', -1).toStdString(),
              "preferences.json.damaged-20260101-000000" +
                  std::string(how == Damage::truncated ? "" : "-2"));
    EXPECT_EQ(files->readFile(reports[0].keptAs), damagedBytes) << "kept as it was, for a look";

    // Opening again must not report again or bring the damaged content back; the write then puts a
    // good file at the old path.
    runTask(store.open());
    runTask(store.set("language_code", "zh"));
    EXPECT_EQ(reports.size(), 1u) << "told once";
    // Opened without a recovery, so a file that was still damaged would throw here rather than be
    // quietly set aside.
    FilePreferencesStore reopened(files.get(), file);
    runTask(reopened.open());
    EXPECT_EQ(reopened.getString("language_code"), "zh");
  }
  EXPECT_EQ(copiesOf(file).size(), 2);
}

TEST_F(DamagedStoreTest, AnUnreadableSecretStoreIsSetAsideEveryWayItCanBreak) {
  const std::string file = path("secrets.bin");
  for (Damage how :
       {Damage::truncated, Damage::garbage, Damage::otherKey, Damage::lostKey, Damage::brokenKey}) {
    for (const bool onWorker : {false, true}) {
      SCOPED_TRACE(std::string(nameOf(how)) + (onWorker ? ", on the worker" : ", in the call"));
      reports.clear();
      // Copies of earlier rounds are cleared so that every round can expect the plain dated name,
      // without a number added.
      for (const QString& copy : copiesOf(file)) QDir(dir.path()).remove(copy);
      damage(how, file, [&] {
        // The round before may have left a foreign or replaced key, so the first run starts with
        // neither key nor store file.
        files->removeFile(keyPath);
        files->removeFile(file);
        auto protector = createUserDataProtector(files.get(), keyPath);
        FileSecretStore first(files.get(), protector.get(), file);
        runTask(first.write("halvyn.auth.token", "old-token"));
      });
      const std::string damagedBytes = *files->readFile(file);
      // Made after the damage, as at a new start of the app, so it works from the key file as it
      // is now. A null writer below makes the store read its file in the call itself.
      auto protector = createUserDataProtector(files.get(), keyPath);
      BackgroundWriter writer;
      FileSecretStore store(files.get(), protector.get(), file, onWorker ? &writer : nullptr,
                            recovery());
      // Two callers at once share the one first read and both see an empty store.
      auto first = store.read("halvyn.auth.token");
      auto second = store.read("halvyn.guest");
      EXPECT_EQ(runTask(std::move(first)), std::nullopt);
      EXPECT_EQ(runTask(std::move(second)), std::nullopt);
      // One report for two callers: the damage is handled once, by the read they share. The
      // assertion also stops the test before `reports[0]` is used on an empty list.
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].path, file);
      ASSERT_EQ(copiesOf(file), QStringList{"secrets.bin.damaged-20260101-000000"});
      EXPECT_EQ(files->readFile(reports[0].keptAs), damagedBytes);

      runTask(store.write("halvyn.auth.token", "new-token"));
      EXPECT_EQ(runTask(store.read("halvyn.auth.token")), "new-token");
      EXPECT_EQ(reports.size(), 1u) << "told once";
      // A new protector on the same key file shows that the key sealing the new value is on disk,
      // not just in the first protector's memory.
      auto again = createUserDataProtector(files.get(), keyPath);
      FileSecretStore reopened(files.get(), again.get(), file);
      EXPECT_EQ(runTask(reopened.read("halvyn.auth.token")), "new-token");
    }
  }
}

// A file system that cannot read one file: no access, a failing disk.
class UnreadableFile final : public test::ForwardingFileSystem {
 public:
  // Fails reads of exactly this path; other reads go to the real file system.
  UnreadableFile(FileSystem* real, std::string path)
      : ForwardingFileSystem(real), _path(std::move(path)) {}
  std::optional<std::string> readFile(const std::string& path) override {
    if (path == _path) throw FileError("cannot read " + path + ": Input/output error");
    return _real->readFile(path);
  }

 private:
  std::string _path;
};

// Each round makes one of the two files unreadable. An intact file may lie behind a read error, so
// the stores must throw instead of starting empty, even though a recovery is given.
TEST_F(DamagedStoreTest, AFileThatCouldNotBeReadAtAllStaysWhereItIs) {
  const std::string prefsFile = path("preferences.json");
  const std::string secretsFile = path("secrets.bin");
  files->replaceFile(prefsFile, R"({"language_code":"es"})", true);
  {
    auto protector = createUserDataProtector(files.get(), keyPath);
    FileSecretStore seed(files.get(), protector.get(), secretsFile);
    runTask(seed.write("halvyn.auth.token", "token"));
  }
  for (const std::string& file : {prefsFile, secretsFile}) {
    SCOPED_TRACE(file);
    const std::string before = *files->readFile(file);
    UnreadableFile failing(files.get(), file);
    // Uses the real file system, so the key stays readable and the store's own file is the only
    // thing that fails.
    auto protector = createUserDataProtector(files.get(), keyPath);
    FilePreferencesStore prefs(&failing, prefsFile, nullptr, recovery());
    FileSecretStore secrets(&failing, protector.get(), secretsFile, nullptr, recovery());
    if (file == prefsFile) {
      EXPECT_THROW(runTask(prefs.open()), StoreError);
      // A write after the failed open must be refused too: it would replace the unread file with
      // one holding just the new key.
      EXPECT_THROW(runTask(prefs.set("language_code", "zh")), StoreError);
    } else {
      EXPECT_THROW(runTask(secrets.read("halvyn.auth.token")), StoreError);
      EXPECT_THROW(runTask(secrets.write("halvyn.auth.token", "new")), StoreError);
    }
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(copiesOf(file).isEmpty());
    // Read through the real file system, as `failing` would throw for this path.
    EXPECT_EQ(files->readFile(file), before);
  }
}

}  // namespace
}  // namespace halvyn
