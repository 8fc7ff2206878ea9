// The Linux update script, run by the real shell: it waits for the app to end, checks and runs a
// private copy of the installer (a stand-in here), relaunches the app with a readiness request
// and records the outcome; it stands down when the app cancels and refuses an installer that does
// not match the plan.

#include <gtest/gtest.h>

#include <QProcess>

#include "fixtures/update_installer/standin_installer.h"
#include "handoff_fixture.h"
#include "services/update/update_handoff_files.h"
#include "services/update/windows_update_readiness.h"

namespace halvyn::test {
namespace {

// The app as the script relaunches it: records its arguments and, asked for readiness, writes
// the receipt where the request says.
constexpr const char* kFakeApp = R"SH(#!/bin/sh
printf '%s\n' "$*" >> "${0%/*}/app-arguments"
for argument in "$@"; do
  case $argument in
    --halvyn-update-readiness=*)
      request=$(printf '%s' "${argument#*=}" | base64 -d)
      path=$(printf '%s' "$request" | sed 's/.*"path":"\([^"]*\)".*/\1/')
      nonce=$(printf '%s' "$request" | sed 's/.*"nonce":"\([^"]*\)".*/\1/')
      printf '{"schema":1,"nonce":"%s","pid":%s}' "$nonce" "$$" > "$path"
      ;;
  esac
done
)SH";

// A job folder with the shipped script, a stand-in installer, the fake app and a stand-in for the
// running app (a process that lives until the test ends it).
class ScriptJob {
 public:
  ScriptJob() {
    _parent.start("/bin/sleep", {"600"});
    _parent.waitForStarted();
    job = QString::fromStdString(
        createNativeUpdateHelperPlatform()->createJobFolder(updates.path().toStdString()));
    writeText(job + "/update-linux.sh", readText(HALVYN_APP_ASSETS "/update-linux.sh"));
    writeText(updates.file("app"), kFakeApp, true);
    installerBytes = standInInstaller(updates.file("installer-record").toStdString());
    writeText(installer(), installerBytes);
  }

  ~ScriptJob() {
    _parent.kill();
    _parent.waitForFinished();
    _script.kill();
    _script.waitForFinished();
  }

  QString installer() const { return updates.file("HALVYN-2.0.1-7-setup.exe"); }

  void writePlan(const std::string& sha256) {
    handoff_files::UpdatePlan plan;
    plan.installerPath = installer().toStdString();
    plan.executablePath = updates.file("app").toStdString();
    plan.parentPid = _parent.processId();
    plan.identity = WindowsUpdateReadiness::kIdentity;
    plan.sha256 = sha256;
    plan.failureMessage = "Update installation failed";
    plan.restartMessage = "Update installed. Restarting the app...";
    writeText(job + "/plan.json", handoff_files::planJson(plan));
  }

  void startScript() {
    _script.start("/bin/sh", {job + "/update-linux.sh", job + "/plan.json"});
    ASSERT_TRUE(_script.waitForStarted());
  }

  // Waits for the script to be ready, checks that it waits for the app, then ends the app.
  void readyThenEndTheApp() {
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(job + "/ready"); }));
    EXPECT_EQ(readText(job + "/status.json"), R"({"state":"waiting"})");
    drainEvents();
    EXPECT_EQ(_script.state(), QProcess::Running) << "the script waits for the app to end";
    EXPECT_FALSE(QFile::exists(updates.file("installer-record")));
    _parent.kill();
    _parent.waitForFinished();
  }

  bool scriptEnded() {
    return spinUntil([&] { return _script.state() == QProcess::NotRunning; });
  }

  TempDir updates;
  QString job;
  std::string installerBytes;

 private:
  QProcess _parent;
  QProcess _script;
};

TEST(LinuxUpdateScript, RunsTheInstallerAfterTheAppEndedAndCompletesOnTheReceipt) {
  ScriptJob t;
  t.writePlan(sha256Of(t.installerBytes));
  t.startScript();
  t.readyThenEndTheApp();
  ASSERT_TRUE(t.scriptEnded()) << readText(t.job + "/status.json") << "\n"
                               << readText(t.job + "/update.log") << "\n"
                               << readText(t.updates.file("app-arguments"));
  const QString& job = t.job;
  const TempDir& updates = t.updates;
  EXPECT_EQ(readText(job + "/status.json"), R"({"state":"complete"})");
  const std::string record = readText(updates.file("installer-record"));
  EXPECT_EQ(record, "installer ran\narguments: \nfolder: " + job.toStdString() + "\n");

  // The relaunch request is one the new build accepts, and its receipt lies in the job folder.
  const std::string arguments = readText(updates.file("app-arguments"));
  ASSERT_EQ(arguments.back(), '\n');
  const auto readiness =
      WindowsUpdateReadiness::fromArguments({arguments.substr(0, arguments.size() - 1)});
  ASSERT_TRUE(readiness) << arguments;
  EXPECT_EQ(readiness->receiptPath(),
            job.toStdString() + "/application-ready-" + readiness->nonce() + ".json");
  EXPECT_TRUE(QFile::exists(QString::fromStdString(readiness->receiptPath())));
}

// An installer that does not match the plan is never run; the installed app is started again.
TEST(LinuxUpdateScript, RefusesAnInstallerThatDoesNotMatchThePlan) {
  const struct {
    const char* name;
    std::function<void(ScriptJob&)> arrange;
    const char* detail;
  } cases[] = {
      {"wrong checksum in the plan", [](ScriptJob& t) { t.writePlan(std::string(64, 'f')); },
       "update installer SHA-256 checksum does not match"},
      {"installer replaced after the plan was written",
       [](ScriptJob& t) {
         t.writePlan(sha256Of(t.installerBytes));
         writeText(t.installer(),
                   standInInstaller(t.updates.file("installer-record").toStdString(), 7));
       },
       "update installer SHA-256 checksum does not match"},
      {"not an installer",
       [](ScriptJob& t) {
         writeText(t.installer(),
                   "#!/bin/sh\ntouch '" + t.updates.file("installer-record").toStdString() + "'\n");
         t.writePlan(sha256Of(readText(t.installer())));
       },
       "update installer is not an installer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_unique<ScriptJob>();
    c.arrange(*t);
    t->startScript();
    t->readyThenEndTheApp();
    ASSERT_TRUE(t->scriptEnded());
    EXPECT_EQ(readText(t->job + "/status.json"),
              std::string(R"({"state":"failed","detail":")") + c.detail + R"(","recovered":true})");
    EXPECT_FALSE(QFile::exists(t->updates.file("installer-record")));
    EXPECT_TRUE(spinUntil([&] { return readText(t->updates.file("app-arguments")) == "\n"; }))
        << "started again without a readiness request";
  }
}

TEST(LinuxUpdateScript, StandsDownWhenTheAppCancels) {
  ScriptJob t;
  t.writePlan(sha256Of(t.installerBytes));
  t.startScript();
  ASSERT_TRUE(spinUntil([&] { return QFile::exists(t.job + "/ready"); }));
  writeText(t.job + "/cancel", "cancel");
  ASSERT_TRUE(t.scriptEnded());
  EXPECT_EQ(readText(t.job + "/status.json"),
            R"({"state":"failed","detail":"the app cancelled the update","recovered":true})");
  EXPECT_FALSE(QFile::exists(t.updates.file("installer-record")));
  EXPECT_FALSE(QFile::exists(t.updates.file("app-arguments")));
}

}  // namespace
}  // namespace halvyn::test

namespace halvyn::test {
namespace {

// The whole road with the shipped script: the hand-off waits for it to be ready, asks the runner
// to exit (the runner's answer ends the stand-in for the app), and the script takes over.
TEST(LinuxUpdateScript, TakesOverFromTheHandoffOnceTheAppHasEnded) {
  HandoffFixture f;
  QProcess app;
  app.start("/bin/sleep", {"600"});
  ASSERT_TRUE(app.waitForStarted());
  f.platform.parentPid = app.processId();
  writeText(f.updates.file("app"), kFakeApp, true);
  f.platform.executable = f.updates.file("app").toStdString();
  const std::string installer = standInInstaller(f.updates.file("installer-record").toStdString());
  writeText(f.installer(), installer);
  f.release.sha256 = QString::fromStdString(sha256Of(installer)).toUpper().toStdString();
  f.runner.respond(FakeRunner::kTray, "exitForUpdate",
                   [&app](const MethodCall&, PendingReply& reply) {
                     reply.success();
                     app.kill();
                     app.waitForFinished();
                   });
  f.start();
  ASSERT_TRUE(f.runUntil([&] { return f.finished; }));
  EXPECT_FALSE(f.failure) << f.failureText();
  EXPECT_EQ(readText(f.job("update-linux.sh")), readText(HALVYN_APP_ASSETS "/update-linux.sh"));

  ASSERT_TRUE(
      spinUntil([&] { return readText(f.job("status.json")) != R"({"state":"waiting"})"; }));
  EXPECT_EQ(readText(f.job("status.json")), R"({"state":"complete"})");
  EXPECT_EQ(readText(f.updates.file("installer-record")).rfind("installer ran\n", 0), 0u);
  EXPECT_FALSE(QFile::exists(f.job("cancel")));
}

}  // namespace
}  // namespace halvyn::test
