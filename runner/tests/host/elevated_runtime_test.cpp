/*
 * Checks how arguments are quoted into a Windows parameter string, and how a launcher starts,
 * watches and ends a real process. The launcher tests run small shell scripts: launch returns
 * either a process or a system error number, and poll gives the state and exit code once
 * waitForExit is through.
 */
#include "elevated_runtime.h"

#include <gtest/gtest.h>

#include <QFile>
#include <cerrno>

#include "support/test_support.h"

namespace halvyn::runner {
namespace {

TEST(WindowsParameters, QuoteByTheCommandLineRules) {
  struct Case {
    std::string argument;
    // Asks for quotes even where the text does not need them.
    bool always;
    std::string quoted;
  };
  // Backslashes are doubled only where a quote follows them, be it part of the text or the closing
  // one. In a\"b the backslash becomes two and the quote gets one of its own, which makes three
  // before the quote; in back\slash nothing changes.
  const Case cases[] = {
      {"plain", false, "plain"},
      {"", false, "\"\""},
      {"two words", false, "\"two words\""},
      {"C:\\data\\core.yaml", true, "\"C:\\data\\core.yaml\""},
      // A final backslash must not escape the closing quote.
      {"C:\\dir\\", true, "\"C:\\dir\\\\\""},
      {"C:\\Program Files\\", false, "\"C:\\Program Files\\\\\""},
      {"say \"hi\"", false, "\"say \\\"hi\\\"\""},
      {"a\\\"b", false, "\"a\\\\\\\"b\""},
      {"back\\slash", false, "back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteWindowsArgument(c.argument, c.always), c.quoted) << c.argument;
  }
  // The path after -f is quoted although it has no space, while the flags and the number stay
  // bare.
  EXPECT_EQ(windowsParameters({"--halvyn-protected-runtime", "-f", "C:\\data\\core.yaml",
                               "--halvyn-parent-pid", "4242"}),
            "--halvyn-protected-runtime -f \"C:\\data\\core.yaml\" --halvyn-parent-pid 4242");
  EXPECT_EQ(windowsParameters({"--halvyn-protected-runtime", "-f", "C:\\state dir\\"}),
            "--halvyn-protected-runtime -f \"C:\\state dir\\\\\"");
}

// An executable shell script in a temporary folder of its own, which is removed with the object;
// it must outlive the process started from it.
struct Script {
  explicit Script(const QString& body) {
    QFile file(path());
    file.open(QIODevice::WriteOnly);
    file.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    // Closed before anyone launches it: the text must be on disk, and Linux refuses to run a file
    // that is still open for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QString path() const { return dir.file("HALVYNService"); }
  halvyn::test::TempDir dir;
};

TEST(ElevatedLauncher, StartsTheProgramWithItsArguments) {
  // Ends each argument with a bar, so that one split at its space or stripped of its quote would
  // show in the file.
  Script script("printf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"; exit 7");
  auto launcher = makeElevatedLauncher();
  auto started = launcher->launch(script.path().toStdString(), {"-f", "/a b/c.yaml", "x\"y"});
  ASSERT_TRUE(started.process);
  EXPECT_GT(started.process->pid(), 0u);
  started.process->waitForExit(20000);
  const auto status = started.process->poll();
  EXPECT_EQ(status.state, ElevatedProcess::State::Exited);
  EXPECT_EQ(status.exitCode, 7u);
  QFile args(script.dir.file("args"));
  ASSERT_TRUE(args.open(QIODevice::ReadOnly));
  EXPECT_EQ(args.readAll(), "-f|/a b/c.yaml|x\"y|");
  // An ended process cannot be ended again.
  EXPECT_FALSE(started.process->terminate(1));
}

TEST(ElevatedLauncher, TerminatedProcessReportsTheRequestedCode) {
  // With exec the sleep takes the place of the shell, so terminate hits the sleep itself and
  // leaves no child behind.
  Script script("exec sleep 60");
  auto launcher = makeElevatedLauncher();
  auto started = launcher->launch(script.path().toStdString(), {});
  ASSERT_TRUE(started.process);
  EXPECT_EQ(started.process->poll().state, ElevatedProcess::State::Running);
  EXPECT_TRUE(started.process->terminate(1));
  started.process->waitForExit(20000);
  const auto status = started.process->poll();
  EXPECT_EQ(status.state, ElevatedProcess::State::Exited);
  // The code handed to terminate comes back as the exit code.
  EXPECT_EQ(status.exitCode, 1u);
}

TEST(ElevatedLauncher, AMissingProgramFailsWithTheSystemError) {
  halvyn::test::TempDir dir;
  auto started = makeElevatedLauncher()->launch(dir.file("HALVYNService").toStdString(), {});
  EXPECT_FALSE(started.process);
  // The failure is known as soon as launch returns, with no process to poll.
  EXPECT_EQ(started.error, ENOENT);
}

}  // namespace
}  // namespace halvyn::runner
