// The hand-off to the update script with stand-in scripts run by the platform's real helper
// start: failures of the script, the readiness time limit, cancellation at each step and the exit
// request to the runner.

#include <gtest/gtest.h>

#include "handoff_fixture.h"
#include "services/update/update_handoff_files.h"

namespace halvyn::test {
namespace {

// The shell's preparation as a task: `work` runs at once, its exception fails the task.
QCoro::Task<void> runNow(std::function<void()> work) {
  work();
  co_return;
}

struct EarlyEndCase {
  const char* name;
  const char* script;
  const char* cause;
  const char* status;     // status.json afterwards
  std::string stdoutLog;  // "<missing>" when not created
};

class HandoffEarlyEnd : public ::testing::TestWithParam<EarlyEndCase> {};

// A script that ends or gives up before it is ready fails the hand-off at the next poll with
// the script's own detail or the monitor's, and the diagnostics show what the job folder holds.
TEST_P(HandoffEarlyEnd, FailsAtTheNextPollWithTheDetail) {
  const EarlyEndCase& c = GetParam();
  HandoffFixture f;
  f.useScript(c.script);
  f.start();
  ASSERT_TRUE(f.untilPolling());
  // Real time passes until the script has ended and its status is in place; virtual time only
  // moves one poll at a time.
  ASSERT_TRUE(spinUntil(
      [&] { return f.handoff->monitors().running() == 0 && QFile::exists(f.job("status.json")); }));
  if (!f.finished) f.clock.advance(Millis(100));
  ASSERT_TRUE(spinUntil([&] { return f.finished; }));

  EXPECT_EQ(f.failureText(), c.cause);
  EXPECT_EQ(readText(f.job("status.json")), c.status);
  EXPECT_EQ(readText(f.job("helper-stdout.log")), c.stdoutLog);
  EXPECT_EQ(readText(f.job("cancel")), "cancel");
  const std::string diagnostics = f.diagnostics();
  const std::string head =
      "Update helper diagnostics\nTarget: 2.0.1+7\nApplication: "
      "/opt/halvyn/halvyn\nInstaller: " +
      f.installer().toStdString() + "\nJob: " + f.platform.jobFolder +
      "\nCause: UpdateHandoffError: " + c.cause + "\nReadiness timeout: 120s\nstatus.json:\n" +
      c.status;
  EXPECT_EQ(diagnostics.substr(0, head.size()), head);
  EXPECT_LE(f.clock.nowMs() - 1'767'225'600'000, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, HandoffEarlyEnd,
    ::testing::Values(
        EarlyEndCase{"ExitsAtOnce", "echo 'helper broke' >&2\nexit 3",
                     "Windows update helper exited before readiness (exit code 3): helper broke",
                     R"({"state":"failed","detail":"Windows update helper exited before )"
                     R"(readiness (exit code 3): helper broke","recovered":false})",
                     "<missing>"},
        EarlyEndCase{"TalksTooMuch",
                     "head -c 20000 /dev/zero | tr '\\000' a\nprintf 'first\\nsecond\\n' >&2",
                     "Windows update helper exited before readiness (exit code 0): first\nsecond",
                     R"({"state":"failed","detail":"Windows update helper exited before )"
                     R"(readiness (exit code 0): first\nsecond","recovered":false})",
                     std::string(16'384, 'a')},
        // A character split between two reads stays whole; a malformed byte is replaced.
        EarlyEndCase{"WritesUtf8InPieces",
                     "printf 'x\\377\\303'\nsleep 0.2\nprintf '\\251'\nexit 4",
                     "Windows update helper exited before readiness (exit code 4)",
                     R"({"state":"failed","detail":"Windows update helper exited before )"
                     R"J(readiness (exit code 4)","recovered":false})J",
                     "x\xEF\xBF\xBD\xC3\xA9"},
        EarlyEndCase{"ReportsItsOwnFailure",
                     R"(printf '{"state":"failed","detail":"installer missing"}' )"
                     R"(> "$job/status.json")",
                     "installer missing", R"({"state":"failed","detail":"installer missing"})",
                     "<missing>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Handoff, ScriptThatNeverBecomesReadyFailsAfterTheReadinessTimeout) {
  HandoffFixture f;
  f.useScript("waitend");
  f.start();
  ASSERT_TRUE(f.untilPolling());
  f.clock.advance(Millis(119'900));
  EXPECT_FALSE(f.finished);
  f.clock.advance(Millis(100));
  ASSERT_TRUE(spinUntil([&] { return f.finished; }));
  EXPECT_EQ(f.failureText(), "Windows update helper did not become ready");
  const std::string diagnostics = f.diagnostics();
  EXPECT_NE(diagnostics.find("\nCause: UpdateHandoffError: Windows update helper did not become "
                             "ready\nReadiness timeout: 120s\nstatus.json: not created\n"
                             "helper-stdout.log: not created\nhelper-stderr.log: not created"),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(readText(f.job("cancel")), "cancel");
  EXPECT_TRUE(f.runner.callsTo("exitForUpdate").empty());
}

TEST(Handoff, BrokenStatusIsIgnoredWhileWaitingButFailsAfterThePreparation) {
  HandoffFixture f;
  f.useScript(
      "printf '{\"state\":' > \"$job/status.json\"\n"
      "while [ ! -e \"$job/go\" ]; do sleep 0.02; done\n"
      ": > \"$job/ready\"\nwaitend");
  bool prepared = false;
  f.beforeExit = [&prepared] { return runNow([&prepared] { prepared = true; }); };
  f.start();
  ASSERT_TRUE(f.untilPolling());
  ASSERT_TRUE(spinUntil([&] { return QFile::exists(f.job("status.json")); }));
  f.clock.advance(Millis(1'000));
  EXPECT_FALSE(f.finished);
  writeText(f.job("go"), "");
  ASSERT_TRUE(f.runUntil([&] { return f.finished; }));
  EXPECT_TRUE(prepared);
  // The status file's parse failure is named as the cause.
  EXPECT_NE(f.diagnostics().find("\nCause: "), std::string::npos) << f.diagnostics();
  EXPECT_EQ(readText(f.job("cancel")), "cancel");
  EXPECT_TRUE(f.runner.callsTo("exitForUpdate").empty());
}

// The ready script: status first, then the marker; what it finds in "status.json" after the
// preparation is up to the test.
constexpr const char* kReadyScript =
    R"(printf '{"state":"waiting"}' > "$job/status.json"
: > "$job/ready"
waitend)";

TEST(Handoff, ReadyScriptPreparationThenExitRequestCompletesOnceTheRunnerAccepted) {
  HandoffFixture f;
  // It marks its end, which the test awaits once nothing watches the script any more.
  f.useScript(std::string(kReadyScript) + "\n: > \"$job/ended\"");
  std::vector<std::string> order;
  f.runner.respond(FakeRunner::kTray, "exitForUpdate",
                   [&order](const MethodCall&, PendingReply&) { order.push_back("exit"); });
  f.beforeExit = [&order] { return runNow([&order] { order.push_back("prepare"); }); };
  f.start();
  ASSERT_TRUE(f.runUntil([&] { return f.runner.heldCount() == 1 || f.finished; }));
  ASSERT_FALSE(f.finished) << f.failureText();
  EXPECT_EQ(order, (std::vector<std::string>{"prepare", "exit"}));
  f.runner.takeHeld().success();
  ASSERT_TRUE(spinUntil([&] { return f.finished; }));
  EXPECT_FALSE(f.failure) << f.failureText();

  const auto calls = f.runner.callsTo("exitForUpdate");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].channel, "halvyn/tray");
  EXPECT_TRUE(calls[0].argument.isNull());
  // The job: beside the installer, private, with the script and the plan.
  EXPECT_EQ(QFileInfo(QString::fromStdString(f.platform.jobFolder)).path(), f.updates.path());
  EXPECT_TRUE(
      QFileInfo(QString::fromStdString(f.platform.jobFolder)).fileName().startsWith("handoff-"));
  EXPECT_EQ(readText(f.job("update-linux.sh")), readText(f.updates.file("stand-in.sh")));
  EXPECT_EQ(readText(f.job("plan.json")),
            "{\n  \"installerPath\": \"" + f.installer().toStdString() +
                "\",\n  \"executablePath\": \"/opt/halvyn/halvyn\",\n  \"parentPid\": 4242,\n"
                "  \"identity\": \"2.0.1+7\",\n  \"sha256\": \"AB" +
                std::string(62, '0') +
                "\",\n  \"failureMessage\": \"Update installation failed\",\n"
                "  \"restartMessage\": \"Update installed. Restarting the app...\"\n}\n");
  // Nothing tells the script to stand down, also not a later cancellation of the install.
  f.cancellation->cancel();
  EXPECT_FALSE(QFile::exists(f.job("cancel")));

  // The app ends while the script waits for that: the monitor stops listening and ends at once
  // (nothing of it is left for the process's end), writing no status of its own.
  ASSERT_EQ(f.handoff->monitors().running(), 1);
  f.handoff->stopWatchingHelpers();
  EXPECT_TRUE(spinUntil([&] { return f.handoff->monitors().running() == 0; }));
  EXPECT_EQ(readText(f.job("status.json")), R"({"state":"waiting"})");
  EXPECT_FALSE(QFile::exists(f.job("ended")));
  writeText(f.job("release"), "");
  EXPECT_TRUE(spinUntil([&] { return QFile::exists(f.job("ended")); }));
}

struct FailureAfterReadyCase {
  const char* name;
  const char* statusAfterPreparation;  // written by the preparation; empty: left alone
  bool preparationFails;
  bool runnerRefuses;
  const char* cause;
};

class HandoffAfterReady : public ::testing::TestWithParam<FailureAfterReadyCase> {};

// What goes wrong after the script is ready still tells the script to stand down.
TEST_P(HandoffAfterReady, FailsWithDiagnosticsAndTheCancelMarker) {
  const FailureAfterReadyCase& c = GetParam();
  HandoffFixture f;
  f.useScript(kReadyScript);
  if (c.runnerRefuses) {
    f.runner.fail(FakeRunner::kTray, "exitForUpdate", "failed", "window already closed");
  } else {
    f.runner.answer(FakeRunner::kTray, "exitForUpdate");
  }
  f.beforeExit = [&f, c] {
    return runNow([&f, c] {
      if (*c.statusAfterPreparation) writeText(f.job("status.json"), c.statusAfterPreparation);
      if (c.preparationFails) throw std::runtime_error("Stopping the connection failed");
    });
  };
  f.start();
  ASSERT_TRUE(f.runUntil([&] { return f.finished; }));
  EXPECT_EQ(f.failureText(), c.cause);
  EXPECT_NE(f.diagnostics().find(std::string(": ") + c.cause + "\nReadiness timeout: 120s"),
            std::string::npos)
      << f.diagnostics();
  EXPECT_EQ(readText(f.job("cancel")), "cancel");
  EXPECT_EQ(f.runner.callsTo("exitForUpdate").size(), c.runnerRefuses ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HandoffAfterReady,
    ::testing::Values(
        FailureAfterReadyCase{"PreparationFails", "", true, false,
                              "Stopping the connection failed"},
        FailureAfterReadyCase{"ScriptGaveUpMeanwhile",
                              R"({"state":"failed","detail":"x","recovered":true})", false, false,
                              "Windows update helper is no longer waiting for exit"},
        FailureAfterReadyCase{"StatusWithoutState", "{}", false, false,
                              "Windows update helper is no longer waiting for exit"},
        FailureAfterReadyCase{"RunnerRefusesTheExit", "", false, true, "window already closed"}),
    [](const auto& info) { return std::string(info.param.name); });

enum class CancelAt { beforeStart, whileStarting, whileWaitingForReady, duringPreparation };

class HandoffCancel : public ::testing::TestWithParam<CancelAt> {};

// A cancellation writes the marker at once, ends the hand-off with the cancellation itself (no
// diagnostics) at its next check, and never reaches the runner.
TEST_P(HandoffCancel, WritesTheMarkerAndFailsWithTheCancellation) {
  const CancelAt at = GetParam();
  HandoffFixture f;
  f.useScript(at == CancelAt::duringPreparation ? kReadyScript : "waitend");
  f.runner.answer(FakeRunner::kTray, "exitForUpdate");
  std::string markerAtCancel = "<not cancelled>";
  auto cancelNow = [&] {
    f.cancellation->cancel();
    markerAtCancel = f.platform.jobFolder.empty() ? "<no job>" : readText(f.job("cancel"));
  };
  f.beforeExit = [&cancelNow] { return runNow(cancelNow); };
  if (at == CancelAt::beforeStart) cancelNow();
  f.start();
  if (at == CancelAt::whileStarting) cancelNow();
  if (at == CancelAt::whileWaitingForReady) {
    ASSERT_TRUE(f.untilPolling());
    cancelNow();
  }
  if (at == CancelAt::duringPreparation) {
    ASSERT_TRUE(f.runUntil([&] { return f.finished; }));
  } else {
    // The next check after the cancellation ends it.
    ASSERT_TRUE(spinUntil([&] { return f.finished || f.clock.activeTimers() > 0; }));
    if (!f.finished) f.clock.advance(Millis(100));
    ASSERT_TRUE(f.finished);
  }

  EXPECT_TRUE(f.cancelled()) << f.failureText();
  EXPECT_EQ(f.failureText(), "Update download cancelled");
  EXPECT_TRUE(f.runner.callsTo("exitForUpdate").empty());
  if (at == CancelAt::beforeStart) {
    EXPECT_EQ(markerAtCancel, "<no job>");
    EXPECT_TRUE(f.platform.jobFolder.empty());
  } else {
    EXPECT_EQ(markerAtCancel, "cancel");
    EXPECT_EQ(readText(f.job("cancel")), "cancel");
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, HandoffCancel,
                         ::testing::Values(CancelAt::beforeStart, CancelAt::whileStarting,
                                           CancelAt::whileWaitingForReady,
                                           CancelAt::duringPreparation));

TEST(Handoff, AScriptThatCannotBeCopiedOrStartedFailsWithDiagnostics) {
  HandoffFixture f;
  f.config.scriptAsset = f.updates.file("no-such-script.sh").toStdString();
  f.start();
  ASSERT_TRUE(spinUntil([&] { return f.finished; }));
  EXPECT_NE(f.failureText().find("no-such-script.sh"), std::string::npos) << f.failureText();
  EXPECT_NE(f.diagnostics().find("\nCause: FileError: "), std::string::npos) << f.diagnostics();
  EXPECT_EQ(readText(f.job("cancel")), "cancel");
  EXPECT_EQ(f.platform.starts, 0);
}

}  // namespace
}  // namespace halvyn::test
