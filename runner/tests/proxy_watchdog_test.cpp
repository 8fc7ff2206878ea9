// The recovery watchdog with real processes: the runner program as the child, pipes and the
// instance lock as its four inherited descriptors.

#include "proxy_watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <set>
#include <thread>

#include "support/runner_environment.h"
#include "system_proxy.h"

namespace halvyn::runner {
namespace {

using halvyn::test::spinUntil;

// Starts real watchdog children from the runner program, then runs the child's function inside the
// test process over pipes. The first half checks what a child inherits, when it is replaced, and
// that stopping it restores the proxy and frees the instance lock. The second half holds the
// runner's ends of the life, stop and ready pipes and watches how the child reacts to each. In
// both, the child signals ready first, then waits, and restores only when the runner ends or asks
// for it.
const ProxySettings kUser{ProxyValue::dword(0), ProxyValue::asciiString("corp.example:3128")};

class ProxyWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InstanceMutex::create(instanceMutexName(false, 0), _instance),
              InstanceMutex::Outcome::Acquired);
  }

  test::RunnerEnvironment _environment;
  // Declared after the environment, so it is destroyed first and the lock is released while the
  // environment still exists.
  std::unique_ptr<InstanceMutex> _instance;
};

// Lists the entries of the process's fd folder in /proc. QDir::System is needed because links to
// pipes point at no real file, and Qt would leave them out otherwise. A process that is gone gives
// an empty set.
std::set<std::string> openDescriptors(std::int64_t pid) {
  std::set<std::string> fds;
  for (const QString& name :
       QDir(QString("/proc/%1/fd").arg(pid))
           .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
    fds.insert(name.toStdString());
  }
  return fds;
}

// The kernel separates arguments with NUL bytes and ends the last one with another, so the split
// yields an empty tail that is skipped. A truly empty argument would be skipped too.
std::vector<std::string> commandLine(std::int64_t pid) {
  QFile file(QString("/proc/%1/cmdline").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return {};
  std::vector<std::string> arguments;
  for (const QByteArray& part : file.readAll().split('\0')) {
    if (!part.isEmpty()) arguments.push_back(part.toStdString());
  }
  return arguments;
}

TEST_F(ProxyWatchdogTest, ChildInheritsOnlyItsFourDescriptors) {
  // A descriptor this process would hand on to any child that does not close it.
  int leaky = ::open("/dev/null", O_RDONLY);
  // Opened without O_CLOEXEC on purpose; if it survived into the child, it would appear as an
  // extra entry in the comparison below.
  ASSERT_GE(leaky, 0);
  ProxyWatchdog watchdog(HALVYN_RUNNER_PROGRAM);
  ASSERT_TRUE(watchdog.ensureRunning(_instance->handle()));
  const std::int64_t pid = watchdog.childProcessId();
  ASSERT_GT(pid, 0);

  std::vector<std::string> arguments = commandLine(pid);
  ASSERT_EQ(arguments.size(), 6u);
  EXPECT_EQ(arguments[0], HALVYN_RUNNER_PROGRAM);
  EXPECT_EQ(arguments[1], "--proxy-watchdog");
  std::set<std::string> expected = {"0", "1", "2"};
  // The numbers on the command line must be the descriptors' numbers in the child itself.
  // Arguments 5, 6, 7 and 8, for example, require exactly 0, 1, 2, 5, 6, 7 and 8 to be open.
  for (std::size_t i = 2; i < 6; ++i) expected.insert(arguments[i]);
  EXPECT_EQ(openDescriptors(pid), expected);
  for (const char* standard : {"0", "1", "2"}) {
    EXPECT_EQ(QFile::symLinkTarget(QString("/proc/%1/fd/%2").arg(pid).arg(standard)), "/dev/null");
  }
  // The child left the runner's session: a signal to the runner's group does not reach it.
  EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), pid);
  ::close(leaky);
}

TEST_F(ProxyWatchdogTest, ARunningChildIsKeptAndAnEndedOneReplaced) {
  ProxyWatchdog watchdog(HALVYN_RUNNER_PROGRAM);
  ASSERT_TRUE(watchdog.ensureRunning(_instance->handle()));
  const std::int64_t first = watchdog.childProcessId();
  ASSERT_TRUE(watchdog.ensureRunning(_instance->handle()));
  EXPECT_EQ(watchdog.childProcessId(), first);

  // SIGKILL cannot be caught, so the child ends without running any of its own code.
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  // Ended once it is a zombie (or gone).
  ASSERT_TRUE(spinUntil([&] {
    QFile stat(QString("/proc/%1/stat").arg(first));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.readAll();
    // The state letter follows the command name, which stands in brackets and may itself contain
    // spaces or brackets. Searching for the last bracket is therefore reliable: in "12 (a) b) Z 1"
    // it finds Z.
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
  }));
  ASSERT_TRUE(watchdog.ensureRunning(_instance->handle()));
  EXPECT_NE(watchdog.childProcessId(), first);
  EXPECT_GT(watchdog.childProcessId(), 0);
}

TEST_F(ProxyWatchdogTest, StopMakesTheChildRestoreAndRelease) {
  FileProxySettingsStore store = _environment.store();
  // Written before the proxy is applied, so that these are the values the snapshot keeps for the
  // child to restore.
  ASSERT_TRUE(store.writeCurrent(kUser));
  ProxyWatchdog watchdog(HALVYN_RUNNER_PROGRAM);
  ASSERT_TRUE(watchdog.ensureRunning(_instance->handle()));
  ASSERT_TRUE(applySystemProxy(store, true, 7890));

  // The child's copy of the instance lock keeps it held after the runner lets go of its own.
  _instance.reset();
  EXPECT_FALSE(test::RunnerEnvironment::instanceFree());

  // The checks that follow do not poll, so stop has to return only after the child has restored
  // the values and let go of the lock.
  watchdog.stop();
  EXPECT_EQ(watchdog.childProcessId(), 0);
  ProxySettings current;
  ASSERT_TRUE(store.readCurrent(current));
  EXPECT_EQ(current, kUser);
  EXPECT_TRUE(test::RunnerEnvironment::instanceFree());

  // Takes the lock again so that ensureRunning gets a valid handle; its refusal then comes from
  // the earlier stop and not from a missing lock.
  ASSERT_EQ(InstanceMutex::create(instanceMutexName(false, 0), _instance),
            InstanceMutex::Outcome::Acquired);
  EXPECT_FALSE(watchdog.ensureRunning(_instance->handle())) << "no child after stop";
}

TEST_F(ProxyWatchdogTest, AChildThatIsNotReadyIsEnded) {
  // A program that never signals ready: it notes its id and sleeps.
  const QString script = _environment.file("not-ready.sh");
  const QString pidFile = _environment.file("not-ready.pid");
  {
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The exec replaces the shell with sleep under the same process id, so the id noted in the
    // file is the one the watchdog has to end.
    file.write(QString("#!/bin/sh\necho $$ > '%1'\nexec sleep 60\n").arg(pidFile).toUtf8());
  }
  QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner);
  ProxyWatchdog slow(script.toStdString());
  EXPECT_FALSE(slow.ensureRunning(_instance->handle()));
  EXPECT_EQ(slow.childProcessId(), 0);
  QFile noted(pidFile);
  ASSERT_TRUE(noted.open(QIODevice::ReadOnly));
  const pid_t pid = noted.readAll().trimmed().toInt();
  ASSERT_GT(pid, 0);
  // Signal 0 only tests whether the process exists. It still succeeds for a zombie, so a failure
  // shows that the child was reaped as well as killed.
  EXPECT_NE(::kill(pid, 0), 0) << "ended and reaped";

  // This child exits before it signals ready, and the next program does not exist; both must give
  // a plain failure.
  ProxyWatchdog failing("/bin/false");
  EXPECT_FALSE(failing.ensureRunning(_instance->handle()));
  ProxyWatchdog missing(_environment.file("missing").toStdString());
  EXPECT_FALSE(missing.ensureRunning(_instance->handle()));
}

// The child's side, run in this process over pipes the test holds.
class WatchdogChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(_life, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(_stop, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(_ready, O_CLOEXEC), 0);
    _lock = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  void TearDown() override {
    // Closes only the runner's ends. The other four descriptors belong to the child function,
    // which closes them itself; closing them again could hit an unrelated descriptor that has
    // reused the number.
    for (int fd : {_life[1], _stop[1], _ready[0]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // The child gets the read ends of life and stop, the write end of ready, and the lock.
  WatchdogHandles handles() const {
    return {static_cast<std::uint64_t>(_life[0]), static_cast<std::uint64_t>(_stop[0]),
            static_cast<std::uint64_t>(_ready[1]), static_cast<std::uint64_t>(_lock)};
  }
  bool childClosedItsHandles() const {
    for (int fd : {_life[0], _stop[0], _ready[1], _lock}) {
      // F_GETFD fails once a descriptor is closed, so a success means the child left that one
      // open.
      if (::fcntl(fd, F_GETFD) >= 0) return false;
    }
    return true;
  }

  // Runs the child on a thread; `wake` ends its wait. Returns its exit code.
  int runAndWake(const std::function<void()>& wake, std::atomic<int>& restores) {
    int code = -1;
    // The comma expression counts the call and then reports a successful restore.
    std::thread child(
        [&] { code = runProxyWatchdogChild(handles(), [&] { return ++restores, true; }); });
    char ready = 0;
    // Blocks until the ready byte arrives, so wake runs only after the child has announced itself.
    EXPECT_EQ(::read(_ready[0], &ready, 1), 1);
    EXPECT_EQ(restores, 0) << "waits for the runner";
    wake();
    child.join();
    return code;
  }

  int _life[2] = {-1, -1};
  int _stop[2] = {-1, -1};
  int _ready[2] = {-1, -1};
  int _lock = -1;
};

TEST_F(WatchdogChildTest, RestoresWhenTheRunnerEnds) {
  std::atomic<int> restores = 0;
  EXPECT_EQ(runAndWake(
                [&] {
                  ::close(_life[1]);
                  // Marks the end as closed so TearDown does not close it twice. Losing the last
                  // write end gives the child an end of file, just as the kernel does when a
                  // runner dies.
                  _life[1] = -1;
                },
                restores),
            0);
  EXPECT_EQ(restores, 1);
  EXPECT_TRUE(childClosedItsHandles());
}

TEST_F(WatchdogChildTest, RestoresWhenAskedToStop) {
  std::atomic<int> restores = 0;
  // The life pipe stays open here, so the byte alone must end the wait.
  EXPECT_EQ(runAndWake([&] { ASSERT_EQ(::write(_stop[1], "s", 1), 1); }, restores), 0);
  EXPECT_EQ(restores, 1);
  EXPECT_TRUE(childClosedItsHandles());
}

TEST_F(WatchdogChildTest, TenFailedRestoresEndWithCodeOne) {
  int restores = 0;
  ::close(_life[1]);
  _life[1] = -1;
  // The life pipe is already at its end, so the child does not wait and can run on this thread
  // with a plain counter. After ten refusals it gives up with code 1, still closing its handles.
  EXPECT_EQ(runProxyWatchdogChild(handles(), [&] { return ++restores, false; }), 1);
  EXPECT_EQ(restores, 10);
  EXPECT_TRUE(childClosedItsHandles());
}

TEST_F(WatchdogChildTest, AReadyPipeWithoutReaderEndsWithoutRestoring) {
  ::close(_ready[0]);
  _ready[0] = -1;
  int restores = 0;
  // Life and stop are both still open, so a child that went on to wait would hang the test. It
  // must return as soon as the ready write fails, because nobody is relying on it.
  EXPECT_EQ(runProxyWatchdogChild(handles(), [&] { return ++restores, true; }), 1);
  EXPECT_EQ(restores, 0);
}

}  // namespace
}  // namespace halvyn::runner
