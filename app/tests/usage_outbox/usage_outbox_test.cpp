/*
 * Checks the stored outbox of usage batches: where a scope's file lies, how added bytes gather
 * into batches, and what is still pending after sealing, acknowledging, damage or a killed
 * process. Bytes enter through accumulate, seal hands batches out for delivery, and acknowledge
 * removes one by its nonce; until then the same batch is handed out again. The fixture's helpers
 * read and plant the file text directly, past the store, in the folder the store works on. The
 * last test runs a separate writer program over one folder, kills it again and again, and balances
 * the bytes sent and stored against those added.
 */
#include "services/usage/usage_outbox.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <map>
#include <random>

#include "base/crypto/crypto.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using test::runTask;
using test::taskError;

// Counts in microseconds, which the stored time keeps: 3'000'450 is written as 00:00:03.000450Z.
RoutingTime at(std::int64_t micros) { return RoutingTime(std::chrono::microseconds(micros)); }

// The blanks around the address are trimmed before the key is made, so the writer program, whose
// scope has none, reaches the same file.
const UsageReportScope kScope{" https://api.test/api/v1 ", "user-1", "device-1"};

class UsageOutboxTest : public ::testing::Test {
 protected:
  // The fixture does not create this folder: the store has to do so on its first write, and
  // writeFile does it for itself.
  std::string folder() const { return dir.path().toStdString() + "/HALVYN/UsageOutbox"; }
  std::string file() const {
    return UsageOutboxFileStore(files.get(), folder()).fileFor(UsageOutboxStore::keyFor(kScope));
  }
  std::string fileText() const {
    QFile f(QString::fromStdString(file()));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "<none>";
  }
  // A failed ASSERT in here leaves only this helper; the calling test goes on.
  void writeFile(const std::string& text) {
    QDir().mkpath(QString::fromStdString(folder()));
    QFile f(QString::fromStdString(file()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.data(), static_cast<qint64>(text.size()));
  }
  QStringList folderEntries() const {
    return QDir(QString::fromStdString(folder())).entryList(QDir::Files, QDir::Name);
  }
  // Returns all the pending bytes of the scope, sealed ones included, and not just what was added.
  // Adding 0 and 0 is therefore a way to read the total.
  std::int64_t add(std::int64_t up, std::int64_t down, const char* node, std::int64_t micros) {
    return runTask(store.accumulate({up, down}, node, at(micros), kScope));
  }

  test::TempDir dir;
  std::unique_ptr<FileSystem> files = createNativeFileSystem();
  UsageOutboxStore store{UsageOutboxFileStore(files.get(), folder())};
};

TEST_F(UsageOutboxTest, ScopeKeyAndFileName) {
  // The key is the hash of a JSON list without blanks. Any change to this form changes the key,
  // and with it the file in which pending batches are looked for.
  EXPECT_EQ(kScope.key(), crypto::sha256Hex(R"(["https://api.test/api/v1","user-1","device-1"])"));
  EXPECT_EQ(UsageOutboxStore::keyFor(kScope), "halvyn.usage-outbox.v1." + kScope.key());
  const auto env = [](const char* appData) {
    return [appData](const std::string& name) -> std::optional<std::string> {
      if (name == "APPDATA" && appData) return std::string(appData);
      return std::nullopt;
    };
  };
  EXPECT_EQ(UsageOutboxFileStore::directoryFrom(env(" C:\\Users\\a\\AppData\\Roaming ")),
            "C:\\Users\\a\\AppData\\Roaming/HALVYN/UsageOutbox");
  EXPECT_EQ(UsageOutboxFileStore::directoryFrom(env("  ")), "");
  EXPECT_EQ(UsageOutboxFileStore::directoryFrom(env(nullptr)), "");

  // Without APPDATA (Linux), the XDG data folder, where the app's other stores live.
  struct Case {
    std::map<std::string, std::string> variables;
    std::string directory;
  };
  // APPDATA wins when it is set. XDG_DATA_HOME counts only as an absolute path, otherwise HOME
  // with .local/share is used, and a HOME that is not absolute either gives no folder at all.
  const std::vector<Case> withoutAppData = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/a"}}, "/x/data/HALVYN/UsageOutbox"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/a"}},
       "/home/a/.local/share/HALVYN/UsageOutbox"},
      {{{"HOME", " /home/a "}}, "/home/a/.local/share/HALVYN/UsageOutbox"},
      {{{"APPDATA", "/roaming"}, {"XDG_DATA_HOME", "/x/data"}}, "/roaming/HALVYN/UsageOutbox"},
      {{{"HOME", "home/a"}}, ""},
  };
  for (const Case& c : withoutAppData) {
    const auto lookup = [&c](const std::string& name) -> std::optional<std::string> {
      const auto found = c.variables.find(name);
      if (found == c.variables.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(UsageOutboxFileStore::directoryFrom(lookup), c.directory) << c.directory;
  }

  // A store without a folder can still be constructed; the error comes with the first operation.
  UsageOutboxStore nowhere(UsageOutboxFileStore(files.get(), ""));
  EXPECT_EQ(taskError(nowhere.seal(kScope)), "Windows application data directory is unavailable");
}

TEST_F(UsageOutboxTest, OneUnsealedBatchPerNodeInOutboxOrder) {
  EXPECT_EQ(runTask(store.seal(kScope)), std::vector<UsageOutboxBatch>{});
  EXPECT_TRUE(folderEntries().isEmpty());  // nothing written without batches

  // The second amount for A joins its open batch, which keeps its place before B: 10 + 1 up, 5 + 1
  // down, and the later time. The returned totals run over both nodes: 15, 22, 24.
  EXPECT_EQ(add(10, 5, "A", 1'000'000), 15);
  EXPECT_EQ(add(0, 7, "B", 2'000'000), 22);
  EXPECT_EQ(add(1, 1, "A", 3'000'450), 24);
  const std::string before = fileText();
  // Zero bytes open no batch for C and leave the file as it is.
  EXPECT_EQ(add(0, 0, "C", 4'000'000), 24);
  EXPECT_EQ(fileText(), before);

  const Json stored = Json::parse(before);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["nodeName"], "A");
  EXPECT_EQ(stored[0]["uploadBytes"], 11);
  EXPECT_EQ(stored[0]["downloadBytes"], 6);
  EXPECT_EQ(stored[0]["recordedAt"], "1970-01-01T00:00:03.000450Z");
  EXPECT_EQ(stored[1]["nodeName"], "B");
  EXPECT_EQ(stored[0]["nonce"].get<std::string>().size(), 32u);
  EXPECT_EQ(stored[0].dump().find(' '), std::string::npos);
  // The expected order is not alphabetical, so this holds only while Json keeps keys in the order
  // they were inserted.
  EXPECT_EQ(std::vector<std::string>(
                {"nonce", "nodeName", "uploadBytes", "downloadBytes", "recordedAt", "sealed"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& [key, value] : stored[0].items()) keys.push_back(key);
              return keys;
            }());
}

TEST_F(UsageOutboxTest, SealedBatchesGoOutAloneUntilAcknowledged) {
  add(1, 0, "A", 1);
  const auto first = runTask(store.seal(kScope));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].sealed);
  add(2, 0, "A", 2);  // a sealed batch takes no more bytes
  add(3, 0, "B", 3);
  // While a sealed batch waits, seal returns it alone and leaves the newer batches open, so what
  // is sent again is the same batch as before.
  EXPECT_EQ(runTask(store.seal(kScope)), first);  // handed out again, same nonce

  const std::string before = fileText();
  runTask(store.acknowledge(kScope, "no-such-nonce"));
  EXPECT_EQ(fileText(), before);
  runTask(store.acknowledge(kScope, first[0].nonce));
  const auto second = runTask(store.seal(kScope));
  // With the first batch acknowledged, the two open ones are sealed together. The 2 bytes for A
  // have a nonce of their own, so they cannot be taken for a repeat of the first batch.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].uploadBytes, 2);
  EXPECT_EQ(second[1].uploadBytes, 3);
  EXPECT_NE(second[0].nonce, first[0].nonce);
}

TEST_F(UsageOutboxTest, ADamagedFileIsSetAsideAndItsReadableBatchesKept) {
  // Holds 4 + 1 = 5 pending bytes, the amount that must survive wherever this batch stands beside
  // an unreadable one.
  const std::string good =
      R"({"nonce":"aa","nodeName":"A","uploadBytes":4,"downloadBytes":1,"recordedAt":"2026-01-01T00:00:00.000Z","sealed":true})";
  struct Case {
    const char* what;
    std::string text;
    std::int64_t kept;  // pending bytes that survive
  };
  // The first three texts cannot be read as a list, so nothing is kept. In the others only the one
  // bad batch is dropped and its neighbour stays.
  const std::vector<Case> cases = {
      {"not JSON", "[{\"nonce\":", 0},
      {"not a list", R"({"nonce":"aa"})", 0},
      {"nested too deep", std::string(100'000, '['), 0},
      {"negative bytes",
       "[" + good +
           R"(,{"nonce":"bb","nodeName":"B","uploadBytes":-1,"downloadBytes":0,"recordedAt":"2026-01-01T00:00:00Z","sealed":false}])",
       5},
      {"empty nonce",
       "[" + good +
           R"(,{"nonce":"","nodeName":"B","uploadBytes":1,"downloadBytes":0,"recordedAt":"2026-01-01T00:00:00Z","sealed":false}])",
       5},
      {"sealed as text",
       "[" + good +
           R"(,{"nonce":"cc","nodeName":"B","uploadBytes":1,"downloadBytes":0,"recordedAt":"2026-01-01T00:00:00Z","sealed":"true"}])",
       5},
      {"bad timestamp",
       "[" + good +
           R"(,{"nonce":"dd","nodeName":"B","uploadBytes":1,"downloadBytes":0,"recordedAt":"yesterday","sealed":false}])",
       5},
  };
  for (const auto& c : cases) {
    // Clears the files set aside in the previous case, so that exactly one is expected each time.
    // The store object stays the same, so the results also show that it reads the file anew.
    QDir(QString::fromStdString(folder())).removeRecursively();
    writeFile(c.text);
    // Adding nothing is enough to make the store read the file and set it aside.
    EXPECT_EQ(add(0, 0, "A", 1), c.kept) << c.what;
    const QStringList entries = folderEntries();
    const auto aside = entries.filter(".damaged-");
    ASSERT_EQ(aside.size(), 1) << c.what;
    QFile moved(QString::fromStdString(folder()) + "/" + aside.front());
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll().toStdString(), c.text) << c.what;  // nothing is lost
    // With a batch kept there are two files, the one set aside and a new outbox; with nothing kept
    // no new outbox is written.
    EXPECT_EQ(entries.size(), c.kept ? 2 : 1) << c.what;
    // The scope goes on: the kept batch is delivered and new bytes are taken.
    const auto sealed = runTask(store.seal(kScope));
    EXPECT_EQ(sealed.size(), c.kept ? 1u : 0u) << c.what;
    EXPECT_EQ(add(1, 0, "A", 2), c.kept + 1) << c.what;
  }
}

// The outbox a killed writer left, read strictly: any torn or unreadable file fails the test.
std::vector<UsageOutboxBatch> readStrictly(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return {};
  const Json list = Json::parse(f.readAll().toStdString());
  std::vector<UsageOutboxBatch> batches;
  for (const auto& element : list) batches.push_back(UsageOutboxBatch::fromJson(element));
  return batches;
}

TEST_F(UsageOutboxTest, KilledWritersNeverLoseOrRepeatAnAmount) {
  // The fixed seed repeats the same sequence of kill counts in each test run; the exact moment a
  // kill lands still depends on timing.
  std::mt19937 random(20261214);
  // Kept across all the runs: a batch that was sent but not acknowledged before the kill is sent
  // again by the next writer, and must count once.
  std::map<std::string, std::int64_t> delivered;  // what a backend took, by nonce
  std::int64_t produced = 0;
  const QString outbox = QString::fromStdString(folder());
  for (int run = 0; run < 200; ++run) {
    // Between 1 and 12 additions. The writer delivers after every fourth one, so kills fall
    // before, during and after deliveries.
    const int killAfter = 1 + static_cast<int>(random() % 12);
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(QStringLiteral(HALVYN_USAGE_OUTBOX_WRITER), {outbox});
    ASSERT_TRUE(writer.waitForStarted()) << run;

    std::string output;
    int added = 0;
    // With all false it stops at the wanted number of additions and leaves the remaining lines in
    // output; with true it takes every whole line. An unfinished line stays in output.
    const auto consume = [&](bool all) {
      output += writer.readAllStandardOutput().toStdString();
      std::size_t end;
      while ((end = output.find('\n')) != std::string::npos) {
        const std::string line = output.substr(0, end);
        output.erase(0, end + 1);
        if (line == "acc") {
          ++added;
        } else if (line.rfind("send ", 0) == 0) {
          const auto blank = line.find(' ', 5);
          const std::string nonce = line.substr(5, blank - 5);
          const std::int64_t amount = std::stoll(line.substr(blank + 1));
          // emplace keeps an amount that is already recorded, so a batch sent again is compared
          // with what was sent the first time.
          const auto [it, fresh] = delivered.emplace(nonce, amount);
          EXPECT_TRUE(fresh || it->second == amount) << "batch " << nonce << " changed";
        } else {
          ADD_FAILURE() << "writer said: " << line;
        }
        if (!all && added >= killAfter) return;
      }
    };
    ASSERT_TRUE(test::spinUntil([&] {
      writer.waitForReadyRead(10);
      consume(false);
      return added >= killAfter;
    })) << run;
    writer.kill();
    // Waiting for the end comes before the last read, so that lines printed just before the kill
    // are still counted.
    writer.waitForFinished();
    consume(true);  // a cut last line is not a step that happened

    EXPECT_TRUE(QDir(outbox).entryList({"*.damaged-*"}, QDir::Files).isEmpty());
    std::vector<UsageOutboxBatch> batches;
    ASSERT_NO_THROW(batches = readStrictly(file())) << "run " << run;
    std::int64_t total = 0;
    for (const auto& [nonce, amount] : delivered) total += amount;
    for (const auto& batch : batches) {
      // A batch killed between its sending and its acknowledgement is both in delivered and on
      // disk. Its bytes are already in the total, so here it only has to be unchanged and still
      // sealed.
      const auto sent = delivered.find(batch.nonce);
      if (sent == delivered.end()) {
        total += batch.totalBytes();
      } else {
        EXPECT_TRUE(batch.sealed);
        EXPECT_EQ(sent->second, batch.totalBytes()) << "a sent batch grew";
      }
    }
    // The step in flight when the writer died is either wholly there or wholly absent.
    produced += added;
    // One byte more is allowed: if 5 additions were read but 6 bytes are found, the sixth was
    // stored before its line could be printed.
    ASSERT_TRUE(total == produced || total == produced + 1)
        << "run " << run << ": " << total << " bytes for " << produced << " added";
    // Carries on from what was really found. Otherwise an extra byte stored by this run would use
    // up the allowance of the next one.
    produced = total;
  }
}

}  // namespace
}  // namespace halvyn
