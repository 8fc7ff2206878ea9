// The runner program started as a user would, with the test app in its data folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include "support/runner_environment.h"
#include "support/test_support.h"

namespace halvyn::runner {
namespace {

// A private X server on a display number of its own choosing.
class Xvfb {
 public:
  Xvfb() {
    const QString program = QStandardPaths::findExecutable("Xvfb");
    if (program.isEmpty()) return;
    _server.start(program, {"-displayfd", "1", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"});
    if (!_server.waitForStarted()) return;
    halvyn::test::spinUntil(
        [&] { return _server.canReadLine() || _server.state() != QProcess::Running; });
    const QByteArray line = _server.readLine().trimmed();
    if (!line.isEmpty()) _display = ":" + QString::fromLatin1(line);
  }
  ~Xvfb() {
    _server.kill();
    _server.waitForFinished();
  }
  const QString& display() const { return _display; }

 private:
  QProcess _server;
  QString _display;
};

// A copy of the runner with `library` as its app.
struct RunnerCopy {
  explicit RunnerCopy(const QString& library) {
    QFile::copy(HALVYN_RUNNER_PROGRAM, program());
    QFile(program()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (library.isEmpty()) return;
    QDir(dir.path()).mkpath("data");
    QFile::copy(library, dir.file("data/libapp.so"));
  }
  QString program() const { return dir.file("halvyn"); }
  QStringList report() const {
    QFile file(dir.file("report"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    lines.removeAll("");
    return lines;
  }
  halvyn::test::TempDir dir;
};

TEST(RunnerStart, ASmokeTestShowsTheWindowAndEndsWhenItIsClosed) {
  Xvfb x;
  if (x.display().isEmpty()) GTEST_SKIP() << "Xvfb is not available";
  test::RunnerEnvironment environment;
  RunnerCopy runner(HALVYN_TEST_APP_LIBRARY);
  QProcess process;
  QProcessEnvironment variables = environment.processEnvironment();
  variables.insert("QT_QPA_PLATFORM", "xcb");
  variables.insert("DISPLAY", x.display());
  // The X11 platform reaches the session bus through libdbus, which keeps a buffer to the end.
  QFile suppressions(runner.dir.file("lsan.supp"));
  ASSERT_TRUE(suppressions.open(QIODevice::WriteOnly));
  suppressions.write("leak:libdbus-1.so\n");
  suppressions.close();
  variables.insert("LSAN_OPTIONS", "suppressions=" + suppressions.fileName());
  process.setProcessEnvironment(variables);
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  process.start(runner.program(),
                {"--smoke-test", "--report=" + runner.dir.file("report"), "--close-window"});
  ASSERT_TRUE(process.waitForStarted());
  ASSERT_TRUE(process.waitForFinished(60000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);
  EXPECT_EQ(runner.report(), (QStringList{"started 3", "done", "visible", "stopped"}));
}

TEST(RunnerStart, WithoutItsAppTheRunnerExitsOne) {
  test::RunnerEnvironment environment;
  RunnerCopy runner({});
  QProcess process;
  process.setProcessEnvironment(environment.processEnvironment());
  process.start(runner.program(), {"--smoke-test"});
  ASSERT_TRUE(process.waitForFinished(60000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 1);
}

}  // namespace
}  // namespace halvyn::runner
