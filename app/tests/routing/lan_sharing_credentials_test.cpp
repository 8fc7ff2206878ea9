/*
 * Checks how the LAN sharing password is loaded, created, rotated, restored and turned into config
 * lines. The asynchronous calls run against an in-memory secret store, with runTask for results
 * and taskError for expected failures, and the tests compare what a caller gets with what the
 * store holds. Once a password is loaded, later loads answer from memory, so a test that needs a
 * fresh read builds a new credentials object.
 */
#include "models/lan_sharing_credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_stores.h"
#include "support/test_support.h"

namespace halvyn {
namespace {

using test::runTask;
using test::taskError;

const std::string kKey(LanSharingCredentials::kSecretKey);
// Exactly 32 characters, including both '-' and '_'. The cases below cut it to 31, extend it to 33
// or swap in '+' and '/', and each of those is refused.
const std::string kStored = "AbCdEfGhIjKlMnOpQrStUvWxYz012-_9";

// A secret store whose reads fail while `failReads` is set.
class FlakySecretStore final : public SecretStore {
 public:
  bool failReads = false;
  int reads = 0;
  QCoro::Task<std::optional<std::string>> read(std::string key) override {
    // Counted before the failure check, so a read that throws is included in the total.
    ++reads;
    if (failReads) throw StoreError("secret store unavailable");
    co_return co_await inner.read(std::move(key));
  }
  QCoro::Task<void> write(std::string key, std::string value) override {
    return inner.write(std::move(key), std::move(value));
  }
  QCoro::Task<void> remove(std::string key) override { return inner.remove(std::move(key)); }
  test::MemorySecretStore inner;
};

// Takes the task by value so that it lives as long as this coroutine. Results arrive in order of
// completion, and `out` must outlive the wait.
QCoro::Task<void> collect(QCoro::Task<std::string> task, std::vector<std::string>* out) {
  out->push_back(co_await task);
}

TEST(LanSharingCredentialsTest, FirstUseMakesOnePasswordForEveryConcurrentCaller) {
  test::MemorySecretStore secrets;
  // Holding the write keeps the first call unfinished, so the second one arrives while the
  // password is still being saved.
  secrets.holdWrites();
  LanSharingCredentials credentials(secrets);
  std::vector<std::string> results;
  auto a = collect(credentials.ensureLoaded(), &results);
  auto b = collect(credentials.ensureLoaded(), &results);
  test::drainEvents();
  EXPECT_EQ(secrets.heldWrites(), 1);
  secrets.releaseWrites();
  ASSERT_TRUE(test::spinUntil([&] { return results.size() == 2; }));
  EXPECT_EQ(results[0], results[1]);
  EXPECT_TRUE(LanSharingCredentials::isValid(results[0]));
  EXPECT_EQ(secrets.peek(kKey), results[0]);
  EXPECT_EQ(secrets.log, (std::vector<std::string>{"set " + kKey}));
}

TEST(LanSharingCredentialsTest, KeepsAValidStoredPasswordAndReplacesABadOne) {
  struct Case {
    std::string stored;
    bool kept;
  } cases[] = {
      {kStored, true},
      {kStored.substr(0, 31), false},
      {kStored + "a", false},
      {"AbCdEfGhIjKlMnOpQrStUvWxYz012+/9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    test::MemorySecretStore secrets;
    secrets.seed(kKey, c.stored);
    LanSharingCredentials credentials(secrets);
    const auto password = runTask(credentials.ensureLoaded());
    // For a refused value this demands a different password, not just a valid one.
    EXPECT_EQ(password == c.stored, c.kept) << c.stored;
    EXPECT_TRUE(LanSharingCredentials::isValid(password));
    EXPECT_EQ(secrets.peek(kKey), password);
  }
}

TEST(LanSharingCredentialsTest, RotateAndRestore) {
  test::MemorySecretStore secrets;
  secrets.seed(kKey, kStored);
  LanSharingCredentials credentials(secrets);
  EXPECT_EQ(runTask(credentials.ensureLoaded()), kStored);

  const auto rotated = runTask(credentials.rotate());
  EXPECT_NE(rotated, kStored);
  EXPECT_TRUE(LanSharingCredentials::isValid(rotated));
  // The next load comes from memory, whatever the store now holds.
  secrets.seed(kKey, kStored);
  EXPECT_EQ(runTask(credentials.ensureLoaded()), rotated);

  // A malformed password is refused, and the load after it shows the current one is still in use.
  EXPECT_EQ(taskError(credentials.restore("short")), "LAN sharing credentials are unavailable");
  EXPECT_EQ(runTask(credentials.ensureLoaded()), rotated);

  // A failing write leaves the current password in place.
  secrets.failWrites("disk full", 1);
  EXPECT_EQ(taskError(credentials.rotate()), "disk full");
  EXPECT_EQ(runTask(credentials.ensureLoaded()), rotated);

  runTask(credentials.restore(kStored));
  EXPECT_EQ(runTask(credentials.ensureLoaded()), kStored);
}

TEST(LanSharingCredentialsTest, AFailedReadFailsTheLoadAndTheNextCallTriesAgain) {
  FlakySecretStore secrets;
  secrets.inner.seed(kKey, kStored);
  secrets.failReads = true;
  LanSharingCredentials credentials(secrets);
  EXPECT_EQ(taskError(credentials.ensureLoaded()), "secret store unavailable");
  secrets.failReads = false;
  EXPECT_EQ(runTask(credentials.ensureLoaded()), kStored);
  // The failure is not remembered: the second call goes back to the store, and no new password
  // replaces the unreadable one.
  EXPECT_EQ(secrets.reads, 2);
}

TEST(LanSharingCredentialsTest, ConfigLines) {
  // With sharing off the password is not checked, so even an invalid one gives an empty list.
  EXPECT_TRUE(LanSharingCredentials::configLines(false, "not valid").empty());
  EXPECT_EQ(LanSharingCredentials::configLines(true, kStored),
            (std::vector<std::string>{"authentication:", "  - \"halvyn:" + kStored + "\"",
                                      "skip-auth-prefixes:", "  - 127.0.0.1/32", "  - ::1/128"}));
  try {
    // The first 32 characters are valid. The trailing newline must still be refused, because the
    // password is placed inside a quoted config line.
    LanSharingCredentials::configLines(true, kStored + "\n");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LAN sharing credentials are unavailable");
  }
}

}  // namespace
}  // namespace halvyn
