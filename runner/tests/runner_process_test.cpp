// The runner program started as a user would: one instance per session, smoke-test starts beside
// it, and the recovery child's switch.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <atomic>
#include <optional>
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
  QProcess* start(const QStringList& arguments, const QString& program = HALVYN_RUNNER_PROGRAM) {
    auto* process = new QProcess();
    _processes.emplace_back(process);
    process->setProcessEnvironment(_environment.processEnvironment());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(program, arguments);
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

// The app's exit for an update: the runner answers the call, then ends for good (the window
// does not go to the tray) with exit code 0.
TEST_F(RunnerProcessTest, ExitForUpdateIsAnsweredThenTheRunnerEnds) {
  const QString calls = _environment.file("calls.json");
  const QString report = _environment.file("report.txt");
  {
    QFile file(calls);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[]");
  }
  QProcess* runner = start({"--calls=" + calls, "--report=" + report, "--exit-after"},
                           HALVYN_RUNNER_WITH_TEST_APP);
  ASSERT_TRUE(runner->waitForFinished(20000));
  EXPECT_EQ(runner->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(runner->exitCode(), 0);
  QFile file(report);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(text.contains("done\nhalvyn/tray exitForUpdate -> success null\n"))
      << text.toStdString();
  EXPECT_FALSE(lockHeld(instanceMutexName(false, 0)));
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

// The listener's end of the channel, as any local program of the user can reach it: only the
// exact show message is answered and shows the window; anything else is hung up on, a request
// that never ends its line once it passes 256 bytes.
TEST(ActivationListener, AnswersOnlyTheShowMessage) {
  test::RunnerEnvironment environment;
  std::unique_ptr<InstanceMutex> instance;
  ASSERT_EQ(InstanceMutex::create(instanceMutexName(false, 0), instance),
            InstanceMutex::Outcome::Acquired);
  ActivationListener listener;
  int shown = 0;
  QObject::connect(&listener, &ActivationListener::showRequested, [&] { ++shown; });
  ASSERT_TRUE(listener.listen());

  const struct {
    QByteArray request;
    QByteArray answer;
    int shown;
  } cases[] = {
      {"HALVYN.ShowMainWindow\n", "1", 1},   {"  HALVYN.ShowMainWindow \r\n", "1", 1},
      {"HALVYN.ShowMainWindowNow\n", "", 0}, {"HALVYN.Exit\n", "", 0},
      {QByteArray(300, 'x'), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.left(40).toStdString());
    shown = 0;
    std::atomic<bool> ended = false;
    QByteArray answer;
    bool hungUp = false;
    std::thread client([&] {
      QLocalSocket socket;
      socket.connectToServer(QString::fromStdString(activationChannelName()));
      if (socket.waitForConnected(5000)) {
        socket.write(c.request);
        socket.waitForBytesWritten(5000);
        // Reads until the listener hangs up.
        while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(10000)) {
          answer += socket.readAll();
        }
        answer += socket.readAll();
        hungUp = socket.state() != QLocalSocket::ConnectedState;
      }
      ended = true;
    });
    ASSERT_TRUE(spinUntil([&] { return ended.load(); }));
    client.join();
    EXPECT_TRUE(hungUp);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(shown, c.shown);
  }
}

// The instance folder when the session has no runtime folder, and what the runner says when the
// lock or the activation channel cannot be set up.
class InstanceFolderTest : public ::testing::Test {
 protected:
  InstanceFolderTest() {
    const char* home = std::getenv("HOME");
    if (home != nullptr) _home = home;
    ::setenv("HOME", _environment.file("home").toLocal8Bit().constData(), 1);
  }
  ~InstanceFolderTest() override {
    if (_home) {
      ::setenv("HOME", _home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Starts the runner with this process's environment and its own standard error; gives what it
  // wrote there once it has ended (`ends`) or `text` has appeared. A loaded machine may take many
  // seconds to start it: the waits are bounded only far beyond that, below the test's time-out.
  QString runnerError(const QString& text, bool ends) {
    constexpr int kPatience = 240'000;
    QProcess runner;
    runner.setProcessEnvironment(_environment.processEnvironment());
    runner.start(HALVYN_RUNNER_PROGRAM, {});
    EXPECT_TRUE(runner.waitForStarted(kPatience));
    QByteArray error;
    if (ends) {
      EXPECT_TRUE(runner.waitForFinished(kPatience));
      EXPECT_EQ(runner.exitCode(), 1);
    } else {
      EXPECT_TRUE(spinUntil(
          [&] {
            error += runner.readAllStandardError();
            return error.contains(text.toUtf8()) || runner.state() == QProcess::NotRunning;
          },
          std::chrono::milliseconds(kPatience)));
      EXPECT_EQ(runner.state(), QProcess::Running) << "the runner goes on";
    }
    runner.kill();
    runner.waitForFinished(kPatience);
    return QString::fromUtf8(error + runner.readAllStandardError());
  }

  static mode_t modeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  test::RunnerEnvironment _environment;
  std::optional<std::string> _home;
};

TEST_F(InstanceFolderTest, WithoutARuntimeFolderTheLockIsUnderTheUsersHome) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string folder = _environment.file("home").toStdString() + "/.local/state/HALVYN/run";
  EXPECT_EQ(InstanceMutex::runtimeFolder(), folder);
  // A folder of the user's own that others could enter is made private.
  QDir().mkpath(QString::fromStdString(folder));
  ::chmod(folder.c_str(), 0755);
  std::unique_ptr<InstanceMutex> instance;
  ASSERT_EQ(InstanceMutex::create(instanceMutexName(false, 0), instance),
            InstanceMutex::Outcome::Acquired);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_TRUE(
      QFile::exists(QString::fromStdString(folder) + "/HALVYN.Windows.SingleInstance.lock"));
  EXPECT_EQ(activationChannelName(), folder + "/HALVYN.Windows.SingleInstance.socket");
}

TEST_F(InstanceFolderTest, AFolderThatIsNotTheUsersOwnIsRefusedAndTheRunnerSaysWhy) {
  const std::string folder = InstanceMutex::runtimeFolder();
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  // Another user's folder where ours would be (as root the test can make one); else a link.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  } else {
    QDir(QString::fromStdString(folder)).removeRecursively();
    ASSERT_TRUE(QFile::link(_environment.file("home"), QString::fromStdString(folder)));
  }
  std::unique_ptr<InstanceMutex> instance;
  std::string failure;
  EXPECT_EQ(InstanceMutex::create(instanceMutexName(false, 0), instance, &failure),
            InstanceMutex::Outcome::Failed);
  EXPECT_NE(failure.find(folder), std::string::npos) << failure;

  const QString error = runnerError(QString::fromStdString(failure), true);
  EXPECT_TRUE(error.contains("HALVYN cannot start: the single-instance lock cannot be set up: " +
                             QString::fromStdString(failure)))
      << error.toStdString();
}

TEST_F(InstanceFolderTest, AnActivationChannelThatCannotBeSetUpIsNamed) {
  // A runtime folder whose socket path is longer than a local socket's name may be.
  const QString longFolder = _environment.file("run/" + QString(90, 'r'));
  ASSERT_TRUE(QDir().mkpath(longFolder));
  ::chmod(longFolder.toLocal8Bit().constData(), 0700);
  ::setenv("XDG_RUNTIME_DIR", longFolder.toLocal8Bit().constData(), 1);
  const QString error = runnerError("activation channel", false);
  EXPECT_TRUE(
      error.contains("HALVYN: a second start cannot show this window: the activation "
                     "channel cannot be set up: " +
                     QString::fromStdString(activationChannelName())))
      << error.toStdString();
}

}  // namespace
}  // namespace halvyn::runner
