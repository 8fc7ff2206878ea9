// The runner program started as a user would: one instance per session, smoke-test starts beside
// it, and the recovery child's switch.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QProcess>
#include <atomic>
#include <thread>

#include "activation_listener.h"
#include "proxy_settings_store.h"
#include "support/runner_environment.h"
#include "system_proxy.h"

namespace halvyn::runner {
namespace {

using halvyn::test::spinUntil;

class RunnerProcessTest : public ::testing::Test {
 protected:
  QProcess* start(const QStringList& arguments) {
    auto* process = new QProcess();
    _processes.emplace_back(process);
    process->setProcessEnvironment(_environment.processEnvironment());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(HALVYN_RUNNER_PROGRAM, arguments);
    EXPECT_TRUE(process->waitForStarted());
    return process;
  }

  static bool lockHeld(const std::string& name) { return test::RunnerEnvironment::lockHeld(name); }

  void TearDown() override {
    for (auto& process : _processes) {
      process->kill();
      process->waitForFinished();
    }
  }

  test::RunnerEnvironment _environment;
  std::vector<std::unique_ptr<QProcess>> _processes;
};

TEST_F(RunnerProcessTest, ASecondStartActivatesTheFirstAndExitsZero) {
  QProcess* first = start({});
  // Once the first listens, an activation reaches it.
  ASSERT_TRUE(spinUntil([&] { return activateRunningInstance(); }));
  QProcess* second = start({"--some-app-option"});
  ASSERT_TRUE(second->waitForFinished(20000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(RunnerProcessTest, SmokeTestStartsRunBesideANormalOne) {
  QProcess* normal = start({});
  QProcess* smokeA = start({"--smoke-test"});
  QProcess* smokeB = start({"x", "--smoke-test"});
  for (QProcess* process : {normal, smokeA, smokeB}) {
    const std::string name = process == normal ? instanceMutexName(false, 0)
                                               : instanceMutexName(true, process->processId());
    EXPECT_TRUE(spinUntil([&] { return lockHeld(name); })) << name;
  }
  for (QProcess* process : {normal, smokeA, smokeB}) EXPECT_EQ(process->state(), QProcess::Running);
}

TEST_F(RunnerProcessTest, ABrokenWatchdogSwitchExitsOneWithoutAnInstance) {
  for (const QStringList& arguments : {QStringList{"--proxy-watchdog", "3", "4", "5"},
                                       QStringList{"--proxy-watchdog", "3", "4", "5", "0"},
                                       QStringList{"--proxy-watchdog", "3", "4", "5", "0x6"}}) {
    QProcess* process = start(arguments);
    ASSERT_TRUE(process->waitForFinished(20000));
    EXPECT_EQ(process->exitCode(), 1) << arguments.join(' ').toStdString();
  }
  EXPECT_FALSE(lockHeld(instanceMutexName(false, 0)));
}

TEST_F(RunnerProcessTest, TheSwitchInAnotherPlaceIsAnOrdinaryStart) {
  QProcess* process = start({"--smoke-test", "--proxy-watchdog", "1", "2", "3", "4"});
  EXPECT_TRUE(spinUntil([&] { return lockHeld(instanceMutexName(true, process->processId())); }));
}

TEST_F(RunnerProcessTest, ANormalStartRestoresWhatAnEarlierRunLeft) {
  FileProxySettingsStore store = _environment.store();
  const ProxySettings user{ProxyValue::dword(0), ProxyValue::asciiString("corp:3128")};
  ASSERT_TRUE(store.writeCurrent(user));
  ASSERT_TRUE(applySystemProxy(store, true, 7890));
  start({"--smoke-test"});
  start({});
  ASSERT_TRUE(spinUntil([&] {
    ProxySettings current;
    return store.readCurrent(current) && current == user;
  }));
}

TEST(ActivationListener, AnswersTheShowMessage) {
  test::RunnerEnvironment environment;
  std::unique_ptr<InstanceMutex> instance;
  ASSERT_EQ(InstanceMutex::create(instanceMutexName(false, 0), instance),
            InstanceMutex::Outcome::Acquired);
  EXPECT_FALSE(activateRunningInstance()) << "no window yet";

  ActivationListener listener;
  int shown = 0;
  QObject::connect(&listener, &ActivationListener::showRequested, [&] { ++shown; });
  ASSERT_TRUE(listener.listen());
  std::atomic<int> reached = -1;
  std::thread second([&] { reached = activateRunningInstance() ? 1 : 0; });
  ASSERT_TRUE(spinUntil([&] { return reached != -1; }));
  second.join();
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace halvyn::runner
