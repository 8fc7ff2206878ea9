#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/platform/data_protector.h"
#include "base/platform/file_system.h"
#include "base/store/background_writer.h"
#include "base/store/file_preferences_store.h"
#include "base/store/file_secret_store.h"
#include "support/forwarding_file_system.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using test::runTask;
using test::taskError;
using test::TempDir;

// A file system that dies in the middle of a replace: the temporary file is written, the rename
// never happens (as when the process is killed between the two). A write in pieces goes through
// replaceFile too.
class InterruptedFileSystem final : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  bool interrupt = false;

  void replaceFile(const std::string& path, const std::string& bytes, bool ownerOnly) override {
    if (!interrupt) return _real->replaceFile(path, bytes, ownerOnly);
    _real->createFileExclusive(path + ".tmp-crash", bytes.substr(0, bytes.size() / 2), ownerOnly);
    throw FileError("killed before the rename");
  }
};

std::string pathOf(const TempDir& dir, const char* name) { return dir.file(name).toStdString(); }

constexpr std::int64_t kSetAsideAt = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

TEST(FilePreferencesStoreTest, SurvivesARestartAndAnInterruptedWrite) {
  TempDir dir;
  auto real = createNativeFileSystem();
  InterruptedFileSystem files(real.get());
  const auto path = pathOf(dir, "preferences.json");
  {
    FilePreferencesStore store(&files, path);
    runTask(store.open());
    runTask(store.set("halvyn.mixed_port", 20260));
    runTask(store.set("language_code", "es"));
    files.interrupt = true;
    EXPECT_NE(taskError(store.set("language_code", "zh")).find("killed before the rename"),
              std::string::npos);
    EXPECT_EQ(store.getString("language_code"), "es") << "a failed write changes nothing";
  }
  FilePreferencesStore reopened(real.get(), path);
  runTask(reopened.open());
  EXPECT_EQ(reopened.getInt("halvyn.mixed_port"), 20260);
  EXPECT_EQ(reopened.getString("language_code"), "es");
  EXPECT_EQ(reopened.keys(), (std::vector<std::string>{"halvyn.mixed_port", "language_code"}));
  runTask(reopened.remove("language_code"));
  EXPECT_FALSE(reopened.get("language_code").has_value());
}

// A large value is held once: a change to another key neither copies nor changes it, and a
// change to its own key gives a new value while a reader keeps the one it took. The file reads
// as the whole object, in the keys' order.
TEST(FilePreferencesStoreTest, ValuesAreSharedAndTheFileIsTheWholeObject) {
  TempDir dir;
  auto files = createNativeFileSystem();
  const auto path = pathOf(dir, "preferences.json");
  FilePreferencesStore store(files.get(), path);
  runTask(store.open());
  EXPECT_EQ(store.getShared("latency"), nullptr);
  PreferencesStore::Json big = PreferencesStore::Json::array();
  for (int i = 0; i < 1000; ++i) big.push_back({{"id", "n" + std::to_string(i)}, {"ms", i}});
  runTask(store.set("latency", big));
  const auto held = store.getShared("latency");
  ASSERT_NE(held, nullptr);
  runTask(store.set("language_code", "zh \"\u00e9\""));
  EXPECT_EQ(store.getShared("latency").get(), held.get()) << "another key's change copied it";
  runTask(store.set("latency", PreferencesStore::Json::array()));
  EXPECT_EQ(*held, big) << "a reader's value changed under it";
  EXPECT_EQ(store.getShared("latency")->size(), 0u);

  PreferencesStore::Json expected = PreferencesStore::Json::object();
  expected["latency"] = PreferencesStore::Json::array();
  expected["language_code"] = "zh \"\u00e9\"";
  EXPECT_EQ(files->readFile(path), expected.dump());
  runTask(store.remove("latency"));
  expected.erase("latency");
  EXPECT_EQ(files->readFile(path), expected.dump());
}

TEST(FilePreferencesStoreTest, DamagedFileIsReportedNotRead) {
  TempDir dir;
  auto files = createNativeFileSystem();
  const auto path = pathOf(dir, "preferences.json");
  for (const char* damaged : {"{\"language_code\": \"es\"", "[1,2]", "\xff\xfe garbage"}) {
    files->replaceFile(path, damaged, true);
    FilePreferencesStore store(files.get(), path);
    EXPECT_THROW(runTask(store.open()), StoreCorruptError) << damaged;
    EXPECT_FALSE(store.isOpen());
    EXPECT_THROW(runTask(store.set("k", 1)), StoreError) << "never writes over a damaged file";
    const auto keptAs = store.discardDamaged(kSetAsideAt);
    EXPECT_TRUE(store.keys().empty());
    ASSERT_TRUE(keptAs);
    EXPECT_EQ(files->readFile(*keptAs), std::string(damaged));
    runTask(store.set("k", 1));
  }
  // Each copy kept under a name of its own, none over another.
  EXPECT_EQ(files->readFile(path + ".damaged-20260101-000000-3"), std::string("\xff\xfe garbage"));
}

struct SecretFiles {
  TempDir dir;
  std::unique_ptr<FileSystem> files = createNativeFileSystem();
  std::string storePath = pathOf(dir, "secrets.bin");
  std::string keyPath = pathOf(dir, "secrets.key");

  // The store file as an earlier run left it: a token and one large value under `largeKey`.
  void seed(DataProtector* protector, const std::string& largeKey, const std::string& large) {
    FileSecretStore store(files.get(), protector, storePath);
    runTask(store.write("halvyn.auth.token", "t1"));
    runTask(store.write(largeKey, large));
  }
};

TEST(FileSecretStoreTest, EncryptsRoundTripsAndKeepsTheKeyPrivate) {
  SecretFiles f;
  {
    auto protector = createUserDataProtector(f.files.get(), f.keyPath);
    FileSecretStore store(f.files.get(), protector.get(), f.storePath);
    EXPECT_EQ(runTask(store.read("halvyn.auth.token")), std::nullopt);
    runTask(store.write("halvyn.auth.token", "secret-bearer-token"));
    runTask(store.write("halvyn.other", "x"));
    runTask(store.remove("halvyn.other"));
  }
  const auto raw = f.files->readFile(f.storePath);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("secret-bearer-token"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(f.keyPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.storePath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto protector = createUserDataProtector(f.files.get(), f.keyPath);
  FileSecretStore reopened(f.files.get(), protector.get(), f.storePath);
  EXPECT_EQ(runTask(reopened.read("halvyn.auth.token")), "secret-bearer-token");
  EXPECT_EQ(runTask(reopened.read("halvyn.auth.token")), "secret-bearer-token")
      << "reading must not take the value out of the store";
  EXPECT_EQ(runTask(reopened.read("halvyn.other")), std::nullopt);
}

TEST(FileSecretStoreTest, LargeValuesSurviveEveryChangeOfTheOthers) {
  SecretFiles f;
  auto protector = createUserDataProtector(f.files.get(), f.keyPath);
  std::string large;
  for (int i = 0; large.size() <= FileSecretStore::kKeptValueBytes * 4; ++i) {
    large += std::to_string(i) + ",";
  }
  {
    FileSecretStore store(f.files.get(), protector.get(), f.storePath);
    runTask(store.write("halvyn.auth.token", "token"));
    const std::string withoutLarge = *f.files->readFile(f.storePath);
    runTask(store.write("halvyn.guest", large));
    EXPECT_EQ(runTask(store.read("halvyn.guest")), large);
    runTask(store.write("halvyn.other", "x"));
    runTask(store.remove("halvyn.auth.token"));
    EXPECT_EQ(runTask(store.read("halvyn.guest")), large);
    EXPECT_EQ(runTask(store.read("halvyn.guest")), large);

    // A file that lost a value written to it is not trusted, and no write drops the value.
    const std::string current = *f.files->readFile(f.storePath);
    f.files->replaceFile(f.storePath, withoutLarge, true);
    EXPECT_THROW(runTask(store.read("halvyn.guest")), StoreCorruptError);
    EXPECT_THROW(runTask(store.write("halvyn.other", "y")), StoreCorruptError);
    f.files->replaceFile(f.storePath, current, true);
    runTask(store.write("halvyn.guest", "small now"));
    runTask(store.write("halvyn.guest", large));
  }
  FileSecretStore reopened(f.files.get(), protector.get(), f.storePath);
  EXPECT_EQ(runTask(reopened.read("halvyn.guest")), large);
  EXPECT_EQ(runTask(reopened.read("halvyn.other")), "x");
  EXPECT_EQ(runTask(reopened.read("halvyn.auth.token")), std::nullopt);
  runTask(reopened.remove("halvyn.guest"));
  EXPECT_EQ(runTask(reopened.read("halvyn.guest")), std::nullopt);
  EXPECT_EQ(runTask(reopened.read("halvyn.other")), "x");
}

// Passes each piece of a file on to the real one and keeps the largest piece it was handed.
class PieceCountingFileSystem final : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::size_t largestPiece = 0;
  std::vector<QThread*> writers;  // the threads that wrote a file in pieces

  void replaceFile(const std::string& path, const std::string& bytes, bool ownerOnly) override {
    largestPiece = std::max(largestPiece, bytes.size());
    _real->replaceFile(path, bytes, ownerOnly);
  }
  void replaceFileInPieces(const std::string& path, bool ownerOnly,
                           const std::function<void(const ByteSink&)>& produce) override {
    writers.push_back(QThread::currentThread());
    _real->replaceFileInPieces(path, ownerOnly, [&](const ByteSink& sink) {
      produce([&](std::string_view piece) {
        largestPiece = std::max(largestPiece, piece.size());
        sink(piece);
      });
    });
  }
};

// The node cache's store seals its file piece by piece as it writes it, on the writer's thread,
// so a value of many megabytes is never held a second time; what it writes reads back in either
// layout, escapes, characters cut by a piece's end and all, and a file of the whole layout still
// loads. Pieces cut off, swapped or followed by more bytes are damage.
TEST(FileSecretStoreTest, PiecesLayoutStreamsAndReadsBothLayouts) {
  SecretFiles f;
  PieceCountingFileSystem files(f.files.get());
  auto protector = createUserDataProtector(f.files.get(), f.keyPath);
  std::string large;
  while (large.size() < 5'000'000) large += "{\"name\":\"Zürich \\\"03\\\"\",\"t\":\"\t\x01\"},";
  {
    // A store of an earlier version, in the whole layout.
    FileSecretStore earlier(f.files.get(), protector.get(), f.storePath);
    runTask(earlier.write("halvyn.auth.token", "t1"));
  }
  BackgroundWriter writer;
  {
    FileSecretStore store(&files, protector.get(), f.storePath, &writer, std::nullopt,
                          FileSecretStore::Layout::pieces);
    EXPECT_EQ(runTask(store.read("halvyn.auth.token")), "t1");
    runTask(store.write("halvyn.cache", large));
    EXPECT_EQ(runTask(store.read("halvyn.cache")), large);
  }
  writer.waitForIdle();
  EXPECT_LT(files.largestPiece, 2'000'000u);
  ASSERT_FALSE(files.writers.empty());
  for (QThread* thread : files.writers) EXPECT_NE(thread, QThread::currentThread());
  const std::string bytes = *f.files->readFile(f.storePath);
  EXPECT_EQ(bytes.rfind("HVSECRET2\n", 0), 0u);
  for (const auto layout : {FileSecretStore::Layout::whole, FileSecretStore::Layout::pieces}) {
    FileSecretStore reader(f.files.get(), protector.get(), f.storePath, nullptr, std::nullopt,
                           layout);
    EXPECT_EQ(runTask(reader.read("halvyn.cache")), large);
    EXPECT_EQ(runTask(reader.read("halvyn.auth.token")), "t1");
  }
  // A value the JSON text cannot carry is refused and the file stays.
  FileSecretStore store(f.files.get(), protector.get(), f.storePath, nullptr, std::nullopt,
                        FileSecretStore::Layout::pieces);
  EXPECT_THROW(runTask(store.write("halvyn.bad", "\xff")), StoreError);
  EXPECT_EQ(f.files->readFile(f.storePath), bytes);

  // The pieces: a 4-byte length and the sealed piece each.
  std::vector<std::string> pieces;
  for (std::size_t at = 10; at < bytes.size();) {
    const std::size_t size = (std::size_t(std::uint8_t(bytes[at])) << 24) |
                             (std::size_t(std::uint8_t(bytes[at + 1])) << 16) |
                             (std::size_t(std::uint8_t(bytes[at + 2])) << 8) |
                             std::size_t(std::uint8_t(bytes[at + 3]));
    pieces.push_back(bytes.substr(at, 4 + size));
    at += 4 + size;
  }
  ASSERT_GE(pieces.size(), 3u);
  const std::string head = "HVSECRET2\n";
  std::string swapped = head + pieces[1] + pieces[0];
  for (std::size_t i = 2; i < pieces.size(); ++i) swapped += pieces[i];
  std::string shortened = head;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) shortened += pieces[i];
  for (const std::string& damaged :
       {swapped, shortened, bytes + pieces.back(), bytes.substr(0, bytes.size() - 1)}) {
    f.files->replaceFile(f.storePath, damaged, true);
    FileSecretStore reader(f.files.get(), protector.get(), f.storePath);
    EXPECT_THROW(runTask(reader.read("halvyn.auth.token")), StoreCorruptError);
  }
}

TEST(FileSecretStoreTest, DamagedFileOrLostKeyIsReportedNotTrusted) {
  enum class Damage { flipByte, truncate, badHeader, otherKey, lostKey };
  for (auto damage :
       {Damage::flipByte, Damage::truncate, Damage::badHeader, Damage::otherKey, Damage::lostKey}) {
    SecretFiles f;
    {
      auto protector = createUserDataProtector(f.files.get(), f.keyPath);
      FileSecretStore store(f.files.get(), protector.get(), f.storePath);
      runTask(store.write("halvyn.auth.token", "token"));
    }
    auto bytes = *f.files->readFile(f.storePath);
    switch (damage) {
      case Damage::flipByte:
        bytes[bytes.size() - 5] ^= 0x01;
        f.files->replaceFile(f.storePath, bytes, true);
        break;
      case Damage::truncate:
        f.files->replaceFile(f.storePath, bytes.substr(0, bytes.size() - 3), true);
        break;
      case Damage::badHeader:
        f.files->replaceFile(f.storePath, "X" + bytes.substr(1), true);
        break;
      case Damage::otherKey:
        f.files->replaceFile(f.keyPath, std::string(32, 'k'), true);
        break;
      case Damage::lostKey:
        f.files->removeFile(f.keyPath);
        break;
    }
    auto protector = createUserDataProtector(f.files.get(), f.keyPath);
    FileSecretStore store(f.files.get(), protector.get(), f.storePath);
    EXPECT_THROW(runTask(store.read("halvyn.auth.token")), StoreCorruptError)
        << static_cast<int>(damage);
    EXPECT_THROW(runTask(store.write("halvyn.auth.token", "new")), StoreCorruptError)
        << "a write must not replace a file that could not be read";
    store.discardDamaged(kSetAsideAt);
    EXPECT_EQ(runTask(store.read("halvyn.auth.token")), std::nullopt);
    runTask(store.write("halvyn.auth.token", "new"));
    EXPECT_EQ(runTask(store.read("halvyn.auth.token")), "new");
  }
}

// A file system that notes on which thread each replace ran and can hold replaces back until
// released, as a slow disk would.
class SlowFileSystem final : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  void replaceFile(const std::string& path, const std::string& bytes, bool ownerOnly) override {
    {
      std::unique_lock<std::mutex> lock(_lock);
      replacedOn.push_back(QThread::currentThread());
      _released.wait(lock, [this] { return !hold; });
      if (fail) throw FileError("disk full");
    }
    _real->replaceFile(path, bytes, ownerOnly);
  }

  void setHold(bool value) {
    {
      std::lock_guard<std::mutex> guard(_lock);
      hold = value;
    }
    _released.notify_all();
  }
  std::vector<QThread*> replaced() {
    std::lock_guard<std::mutex> guard(_lock);
    return replacedOn;
  }

  bool fail = false;  // set only while nothing is held

 private:
  std::mutex _lock;
  std::condition_variable _released;
  bool hold = false;
  std::vector<QThread*> replacedOn;
};

// With a writer the stores seal and write their files on its worker: the caller sees its change
// at once (large values too, before the file has them), the writes land in the order asked for,
// a failed write reaches the one who asked, and the end of the writer waits for what is queued.
TEST(BackgroundWriterTest, StoresWriteOffTheCallersThreadInOrder) {
  SecretFiles f;
  SlowFileSystem slow(f.files.get());
  auto protector = createUserDataProtector(f.files.get(), f.keyPath);
  const std::string prefsPath = pathOf(f.dir, "preferences.json");
  std::string large(FileSecretStore::kKeptValueBytes * 2, 'g');
  {
    BackgroundWriter writer;
    FileSecretStore secrets(&slow, protector.get(), f.storePath, &writer);
    FilePreferencesStore prefs(&slow, prefsPath, &writer);
    runTask(prefs.open());
    runTask(secrets.write("halvyn.auth.token", "t1"));

    slow.setHold(true);
    auto first = secrets.write("halvyn.guest", large);
    auto second = secrets.write("halvyn.auth.token", "t2");
    auto third = prefs.set("halvyn.selected_node", PreferencesStore::Json("n7"));
    // Nothing has reached the disk, yet every change is seen.
    EXPECT_EQ(runTask(secrets.read("halvyn.guest")), large);
    EXPECT_EQ(runTask(secrets.read("halvyn.auth.token")), "t2");
    EXPECT_EQ(prefs.get("halvyn.selected_node"), PreferencesStore::Json("n7"));
    slow.setHold(false);
    runTask(std::move(first));
    runTask(std::move(second));
    runTask(std::move(third));

    slow.fail = true;
    EXPECT_EQ(taskError(prefs.set("halvyn.other", PreferencesStore::Json(1))),
              "preferences cannot be written: disk full");
    slow.fail = false;

    // Waiting for the writer (as the app's end does) lands what is queued.
    auto last = secrets.write("halvyn.other", "x");
    writer.waitForIdle();
    FileSecretStore landed(f.files.get(), protector.get(), f.storePath);
    EXPECT_EQ(runTask(landed.read("halvyn.other")), "x");
    runTask(std::move(last));
  }
  for (QThread* thread : slow.replaced()) EXPECT_NE(thread, QThread::currentThread());
  EXPECT_EQ(slow.replaced().size(), 6u);

  FileSecretStore reopened(f.files.get(), protector.get(), f.storePath);
  EXPECT_EQ(runTask(reopened.read("halvyn.guest")), large);
  EXPECT_EQ(runTask(reopened.read("halvyn.auth.token")), "t2");
  EXPECT_EQ(runTask(reopened.read("halvyn.other")), "x");
  FilePreferencesStore reopenedPrefs(f.files.get(), prefsPath);
  runTask(reopenedPrefs.open());
  EXPECT_EQ(reopenedPrefs.get("halvyn.selected_node"), PreferencesStore::Json("n7"));
}

// A file system that notes on which thread each file was read.
class ReadNotingFileSystem final : public test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  std::optional<std::string> readFile(const std::string& path) override {
    {
      std::lock_guard<std::mutex> guard(_lock);
      _readOn.emplace_back(path, QThread::currentThread());
    }
    return _real->readFile(path);
  }

  // The threads that read `path`.
  std::vector<QThread*> readersOf(const std::string& path) {
    std::lock_guard<std::mutex> guard(_lock);
    std::vector<QThread*> threads;
    for (const auto& [read, thread] : _readOn) {
      if (read == path) threads.push_back(thread);
    }
    return threads;
  }

 private:
  std::mutex _lock;
  std::vector<std::pair<std::string, QThread*>> _readOn;
};

// A store's first call reads the whole file; when that call asks for a large value, the value
// comes from that read and the file is not read a second time for it (a large account's node cache
// is megabytes). Later reads of a large value read the file, as the store keeps no copy of it.
TEST(FileSecretStoreTest, TheFirstReadOfALargeValueReadsTheFileOnce) {
  SecretFiles f;
  auto protector = createUserDataProtector(f.files.get(), f.keyPath);
  const std::string large(FileSecretStore::kKeptValueBytes * 2, 'g');
  f.seed(protector.get(), "halvyn.cache", large);
  for (const bool withWriter : {false, true}) {
    SCOPED_TRACE(withWriter ? "with a writer" : "without one");
    ReadNotingFileSystem noting(f.files.get());
    BackgroundWriter writer;
    FileSecretStore store(&noting, protector.get(), f.storePath, withWriter ? &writer : nullptr);
    EXPECT_EQ(runTask(store.read("halvyn.cache")), large);
    EXPECT_EQ(noting.readersOf(f.storePath).size(), 1u);
    EXPECT_EQ(runTask(store.read("halvyn.auth.token")), "t1");
    EXPECT_EQ(noting.readersOf(f.storePath).size(), 1u);
    EXPECT_EQ(runTask(store.read("halvyn.cache")), large);
    EXPECT_EQ(noting.readersOf(f.storePath).size(), 2u);
    EXPECT_EQ(runTask(store.read("halvyn.absent")), std::nullopt);
  }
  ReadNotingFileSystem noting(f.files.get());
  FileSecretStore fresh(&noting, protector.get(), f.storePath);
  EXPECT_EQ(runTask(fresh.read("halvyn.absent")), std::nullopt);
  EXPECT_EQ(runTask(fresh.read("halvyn.auth.token")), "t1");
  EXPECT_EQ(noting.readersOf(f.storePath).size(), 1u);
}

// With a writer the secret store also reads, opens and decodes its file on the worker. The calls
// made while the file is read wait for that one read and go on in the order they were made; a
// damaged file fails each of them, and the store can still be started afresh.
TEST(BackgroundWriterTest, SecretStoreReadsItsFileOffTheCallersThread) {
  SecretFiles f;
  auto protector = createUserDataProtector(f.files.get(), f.keyPath);
  const std::string large(FileSecretStore::kKeptValueBytes * 2, 'g');
  f.seed(protector.get(), "halvyn.guest", large);
  ReadNotingFileSystem noting(f.files.get());
  BackgroundWriter writer;
  {
    FileSecretStore store(&noting, protector.get(), f.storePath, &writer);
    const std::string larger(FileSecretStore::kKeptValueBytes * 3, 'h');
    auto before = store.read("halvyn.guest");
    auto write = store.write("halvyn.guest", larger);
    auto after = store.read("halvyn.guest");
    auto token = store.read("halvyn.auth.token");
    EXPECT_EQ(runTask(std::move(before)), large);
    runTask(std::move(write));
    EXPECT_EQ(runTask(std::move(after)), larger);
    EXPECT_EQ(runTask(std::move(token)), "t1");
    // Once written, the large value is read from the file again when asked for.
    writer.waitForIdle();
    EXPECT_EQ(runTask(store.read("halvyn.guest")), larger);
  }
  const std::vector<QThread*> readers = noting.readersOf(f.storePath);
  EXPECT_FALSE(readers.empty());
  for (QThread* thread : readers) EXPECT_NE(thread, QThread::currentThread());

  f.files->replaceFile(f.storePath, "HVSECRET1\nnot sealed", true);
  FileSecretStore damaged(&noting, protector.get(), f.storePath, &writer);
  auto first = damaged.read("halvyn.auth.token");
  auto second = damaged.write("halvyn.auth.token", "t3");
  EXPECT_THROW(runTask(std::move(first)), StoreCorruptError);
  EXPECT_THROW(runTask(std::move(second)), StoreCorruptError);
  EXPECT_THROW(runTask(damaged.read("halvyn.auth.token")), StoreCorruptError);
  damaged.discardDamaged(kSetAsideAt);
  EXPECT_EQ(runTask(damaged.read("halvyn.auth.token")), std::nullopt);
  runTask(damaged.write("halvyn.auth.token", "t3"));
  EXPECT_EQ(runTask(damaged.read("halvyn.auth.token")), "t3");
}

}  // namespace
}  // namespace halvyn
