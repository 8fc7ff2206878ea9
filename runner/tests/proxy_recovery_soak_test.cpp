// The recovery guarantee under abrupt ends: the runner, hosting the test app that asks for the
// system proxy at start, is killed at a random moment; the watchdog child must put the user's
// values back and let go of the instance lock. The restore times are printed for the record; the
// test asserts only the outcome.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <random>

#include "support/runner_environment.h"

namespace halvyn::runner {
namespace {

using halvyn::test::spinUntil;

TEST(ProxyRecoverySoak, KilledRunnerIsAlwaysRecovered) {
  test::RunnerEnvironment environment;
  FileProxySettingsStore store = environment.store();
  const ProxySettings user{ProxyValue::dword(1), ProxyValue::asciiString("corp.example:3128")};
  constexpr int kTrials = 50;

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  RecordProperty("seed", static_cast<int>(seed));
  const QString calls = environment.file("calls.json");
  {
    QFile file(calls);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"([{"channel": "halvyn/systemSettings", "method": "setSystemProxy",
                    "argument": {"enabled": true, "port": {"int32": 7890}}}])");
  }
  auto answered = [](const QString& report) {
    QFile file(report);
    return file.open(QIODevice::ReadOnly) &&
           file.readAll().contains("setSystemProxy -> success true");
  };
  std::vector<qint64> restoreMs;
  int killedWhileSet = 0;

  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial) + ", seed " + std::to_string(seed));
    ASSERT_TRUE(store.writeCurrent(user));
    const QString report = environment.file(QString("report-%1.txt").arg(trial));
    QProcess runner;
    runner.setProcessEnvironment(environment.processEnvironment());
    runner.start(HALVYN_RUNNER_WITH_TEST_APP, {"--calls=" + calls, "--report=" + report});
    ASSERT_TRUE(runner.waitForStarted());
    // Half the trials end the runner somewhere during its start and the watchdog's, the other
    // half at some point after the proxy was set.
    if (trial % 2 == 1) {
      ASSERT_TRUE(spinUntil([&] { return answered(report); }));
    }
    QThread::msleep(std::uniform_int_distribution<int>(0, 300)(random));
    ProxySettings atKill;
    if (store.readCurrent(atKill) && atKill != user) ++killedWhileSet;

    runner.kill();
    QElapsedTimer sinceKill;
    sinceKill.start();
    ASSERT_TRUE(runner.waitForFinished());
    bool recovered = spinUntil(
        [&] {
          ProxySettings current;
          std::optional<ProxySnapshot> snapshot;
          return test::RunnerEnvironment::instanceFree() && store.readCurrent(current) &&
                 current == user &&
                 store.loadSnapshot(snapshot) == ProxySettingsStore::SnapshotLoad::Loaded &&
                 !snapshot;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(recovered);
    restoreMs.push_back(sinceKill.elapsed());
  }

  std::sort(restoreMs.begin(), restoreMs.end());
  std::printf(
      "proxy recovery: %d trials, %d killed with the proxy set; restored and lock free "
      "after kill: median %lld ms, max %lld ms\n",
      kTrials, killedWhileSet, static_cast<long long>(restoreMs[restoreMs.size() / 2]),
      static_cast<long long>(restoreMs.back()));
  RecordProperty("max_restore_ms", static_cast<int>(restoreMs.back()));
  EXPECT_GE(killedWhileSet, kTrials / 2);
}

}  // namespace
}  // namespace halvyn::runner
