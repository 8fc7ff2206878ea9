// The runner program started as a user would, with the test app in its data folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include "support/private_x_server.h"
#include "support/runner_environment.h"
#include "support/test_support.h"

namespace halvyn::runner {
namespace {

// A copy of the runner with `library` as its app.
struct RunnerCopy {
  // The app library goes into a data folder beside the copied program, so each test decides
  // whether its runner has an app. An empty path leaves the folder out altogether.
  explicit RunnerCopy(const QString& library) {
    QFile::copy(HALVYN_RUNNER_PROGRAM, program());
    QFile(program()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (library.isEmpty()) return;
    QDir(dir.path()).mkpath("data");
    QFile::copy(library, dir.file("data/libapp.so"));
  }
  QString program() const { return dir.file("halvyn"); }
  // A report that cannot be opened gives an empty list, so the test's comparison fails and shows
  // it. Empty lines, such as the one after a final newline, are dropped.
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
  // Declared before the process so that the display outlasts it.
  halvyn::test::PrivateXServer x;
  if (x.display().isEmpty()) GTEST_SKIP() << "Xvfb is not available";
  test::RunnerEnvironment environment;
  RunnerCopy runner(HALVYN_TEST_APP_LIBRARY);
  QProcess process;
  process.setProcessEnvironment(x.clientEnvironment(environment.processEnvironment()));
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  process.start(runner.program(),
                {"--smoke-test", "--report=" + runner.dir.file("report"), "--close-window"});
  ASSERT_TRUE(process.waitForStarted());
  ASSERT_TRUE(process.waitForFinished(60000));
  // Checked along with the exit code, because after a crash the code means nothing.
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);
  // The comparison covers the order of the lines as well as their text.
  EXPECT_EQ(runner.report(), (QStringList{"started 3", "done", "visible", "stopped"}));
}

TEST(RunnerStart, WithoutItsAppTheRunnerExitsOne) {
  test::RunnerEnvironment environment;
  // The empty path means no library is copied. The runner must then end by itself with code 1,
  // neither crashing nor hanging until the timeout.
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
