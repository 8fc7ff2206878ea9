// The release wait's view of real processes: a leftover service is told by the program it runs,
// not by the name it goes by, and only that program is ended.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "services/runtime/runtime_release.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

class ReleaseProcessesTest : public ::testing::Test {
 protected:
  // Runs `program` (a copy of sleep, or a link to one) until the test ends; waits until it goes
  // by "HALVYNService", the name of the file it was started by.
  pid_t start(const QString& program) {
    pid_t pid = ::fork();
    if (pid == 0) {
      const std::string path = program.toStdString();
      ::execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    _pids.push_back(pid);
    EXPECT_TRUE(spinUntil([&] {
      QFile comm(QString("/proc/%1/comm").arg(pid));
      return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "HALVYNService";
    }));
    return pid;
  }

  // Whether the process has ended (reaped here), without waiting.
  bool ended(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

  void writePid(pid_t pid) {
    QFile file(_state.file("runtime.pid"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::number(pid) + "\n");
  }

  RuntimeReleaseVerdict waitForRelease() {
    std::optional<RuntimeReleaseVerdict> verdict;
    auto run = [](NativeRuntimeReleaseWaiter* waiter, std::string folder,
                  std::optional<RuntimeReleaseVerdict>* out) -> QCoro::Task<void> {
      *out = co_await waiter->waitForRelease(folder, false);
    }(&_waiter, _state.path().toStdString(), &verdict);
    // The killed process takes a moment of real time to end: a little between the polls.
    for (int i = 0; i < 200 && !verdict; ++i) {
      _clock.advance(Millis(100));
      ::usleep(2000);
    }
    return verdict.value_or(RuntimeReleaseVerdict::timedOut);
  }

  void SetUp() override {
    // The service's program, and another program started through a link named like it: both
    // go by "HALVYNService".
    ASSERT_TRUE(QFile::copy("/bin/sleep", _bin.file("HALVYNService")));
    ASSERT_TRUE(QFile::copy("/bin/sleep", _bin.file("sleep")));
    for (const char* name : {"HALVYNService", "sleep"}) {
      QFile::setPermissions(_bin.file(name), QFile::ReadOwner | QFile::ExeOwner);
    }
    QDir().mkpath(_bin.file("elsewhere"));
    ASSERT_TRUE(QFile::link(_bin.file("sleep"), _bin.file("elsewhere/HALVYNService")));
  }

  void TearDown() override {
    for (pid_t pid : _pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  TempDir _bin;
  TempDir _state;
  std::vector<pid_t> _pids;
  VirtualClock _clock;
  std::shared_ptr<RuntimeSystemView> _view = createNativeRuntimeSystemView();
  NativeRuntimeReleaseWaiter _waiter{&_clock, _view};
};

TEST_F(ReleaseProcessesTest, TheProgramNotTheNameTellsTheService) {
  const pid_t service = start(_bin.file("HALVYNService"));
  const pid_t impostor = start(_bin.file("elsewhere/HALVYNService"));
  EXPECT_EQ(_view->processName(service), "HALVYNService");
  EXPECT_EQ(_view->processName(impostor), "sleep");

  // Asked to end the impostor's id (a reused id, or a process that took the name): untouched.
  EXPECT_TRUE(_view->forceStop(impostor));
  EXPECT_FALSE(ended(impostor));
  writePid(impostor);
  EXPECT_EQ(waitForRelease(), RuntimeReleaseVerdict::released);
  EXPECT_FALSE(ended(impostor));

  // The service itself is ended, and an ended process that nobody reaped yet counts as gone.
  writePid(service);
  EXPECT_EQ(waitForRelease(), RuntimeReleaseVerdict::released);
  EXPECT_FALSE(_view->processName(service));
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, 0), service);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(_view->processName(service));
  EXPECT_FALSE(_view->processName(0));
}

}  // namespace
}  // namespace halvyn::test
