// The client's update of itself, with the real runner and app as child processes on this test's
// private X server, against the demo backend (in this process, on loopback): the client finds the
// demo's newer required release, the user presses the install button (a real key press through
// the X server), the client downloads and verifies the installer over the demo's download host,
// hands it to the update script and exits through the runner; the script runs the stand-in
// installer, which records what it was given, and starts the client again with a readiness
// request. The stand-in installs nothing, so the client it starts is still this build and does
// not confirm the newer one: the script records that, and the next start of the client tells the
// user once that the update failed.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTcpServer>
#include <chrono>
#include <cstdio>
#include <memory>

#include "fixtures/demo_backend/demo_backend.h"
#include "fixtures/demo_backend/demo_release.h"
#include "fixtures/update_installer/standin_installer.h"
#include "support/runner_environment.h"
#include "support/test_support.h"

namespace halvyn::runner {
namespace {

using halvyn::test::spinUntil;
using namespace std::chrono_literals;

// A client start, a download and the script's relaunch under the sanitisers on a loaded machine.
constexpr auto kStepLimit = 120s;

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool processAlive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// The process that holds the normal instance lock, from the system's lock table; 0 for none.
qint64 instanceHolder() {
  const QByteArray path = QByteArray::fromStdString(InstanceMutex::runtimeFolder() + "/" +
                                                    instanceMutexName(false, 0) + ".lock");
  struct stat info {};
  if (::stat(path.constData(), &info) != 0) return 0;
  const QByteArray inode = ":" + QByteArray::number(static_cast<qulonglong>(info.st_ino)) + " ";
  for (const QByteArray& line : readAll("/proc/locks").split('\n')) {
    if (!line.contains(" FLOCK ") || !line.contains(inode)) continue;
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() > 4) return fields[4].toLongLong();
  }
  return 0;
}

// The whole screen of the X server the clients show on, as a picture in the build folder.
void picture(const QString& name) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_TRUE(screen);
  QDir().mkpath(HALVYN_SCREENSHOT_DIR);
  const QString path = QDir(HALVYN_SCREENSHOT_DIR).filePath(name + ".png");
  EXPECT_TRUE(screen->grabWindow(0).save(path)) << path.toStdString();
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest()
      : state(demo::DemoState::open(environment.file("demo").toStdString())),
        backend(std::make_unique<halvyn::test::FakeBackend>(state.ca())) {
    for (const char* folder : {"data", "tmp", "cache", "client"})
      QDir().mkpath(environment.file(folder));
    // The stand-in installer records what it was given.
    installer = environment.file("demo-setup.exe");
    writeAll(installer, QByteArray::fromStdString(halvyn::test::standInInstaller(
                            environment.file("installer-record").toStdString())));
    demo::DemoOptions options;
    options.console = [](const std::string&) {};
    options.releaseLevel = "required";
    options.releaseInstallerFile = installer.toStdString();
    demoBackend = std::make_unique<demo::DemoBackend>(state, *backend, options);
    release = demo::DemoRelease::above("required", installer.toStdString());
    demo::installDemoRelease(*backend, release);
  }

  ~SelfUpdateTest() override {
    // A script still waiting stands down; every client of this test and a script still running
    // (found by this test's own job folders) end.
    const QString updates = QDir(environment.file("cache")).filePath("HALVYN-updates");
    const QStringList jobs = QDir(updates).entryList({"handoff-*"}, QDir::Dirs);
    for (const QString& job : jobs) writeAll(updates + "/" + job + "/cancel", "cancel");
    if (runner) {
      runner->kill();
      runner->waitForFinished();
    }
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
      bool number = false;
      const qint64 pid = entry.toLongLong(&number);
      if (!number) continue;
      const QByteArray commandLine = readAll("/proc/" + entry + "/cmdline");
      for (const QString& job : jobs) {
        if (commandLine.contains((updates + "/" + job).toUtf8())) ::kill(pid, SIGKILL);
      }
    }
    if (const qint64 client = instanceHolder(); client > 0) {
      ::kill(static_cast<pid_t>(client), SIGKILL);
      spinUntil([&] { return !processAlive(client); });
    }
    demoBackend.reset();
    backend.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The client's environment: private folders, this test's X server, the demo's developer
  // switches in a file (so that the client the script starts again gets them too), and the
  // keyboard focus kept on the required-update page's install button.
  QProcessEnvironment clientEnvironment() {
    QByteArray switches;
    for (const auto& argument : demoBackend->clientArguments()) {
      switches += QByteArray::fromStdString(argument) + "\n";
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    switches += "--dev-controller-port=" + QByteArray::number(probe.serverPort()) + "\n";
    switches += "--dev-data-dir=" + environment.file("client").toUtf8() + "\n";
    EXPECT_TRUE(writeAll(environment.file("switches"), switches));

    QProcessEnvironment result = environment.processEnvironment();
    result.insert("QT_QPA_PLATFORM", "xcb");
    result.insert("XDG_DATA_HOME", environment.file("data"));
    result.insert("TMPDIR", environment.file("tmp"));
    result.insert("XDG_CACHE_HOME", environment.file("cache"));
    result.insert("HALVYN_DEV_SWITCHES_FILE", environment.file("switches"));
    result.insert("HALVYN_DEV_FOCUS_KEY", "required-release-update-install");
    return result;
  }

  // Starts the runner with the client; what it says goes on to this test's standard error and
  // into `said`.
  void startClient() {
    said.clear();
    runner = std::make_unique<QProcess>();
    runner->setProcessEnvironment(clientEnvironment());
    runner->start(HALVYN_RUNNER_PROGRAM, {});
    ASSERT_TRUE(runner->waitForStarted());
    QProcess* client = runner.get();
    QObject::connect(client, &QProcess::readyReadStandardError, client, [this, client] {
      const QByteArray error = client->readAllStandardError();
      std::fwrite(error.constData(), 1, static_cast<std::size_t>(error.size()), stderr);
      said += error;
    });
    QObject::connect(client, &QProcess::readyReadStandardOutput, client,
                     [client] { client->readAllStandardOutput(); });
  }

  // Ends the client that holds the instance, and waits until the instance is free.
  static void endClient() {
    const qint64 pid = instanceHolder();
    if (pid <= 0) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(spinUntil([] { return instanceHolder() == 0; }, kStepLimit));
  }

  // A user's press of the key that has the focus in the client's window.
  static void pressSpaceIn(qint64 pid) {
    QProcess xdotool;
    xdotool.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid),
                              "windowfocus", "key", "space"});
    xdotool.waitForFinished(10000);
  }

  std::size_t checks() const {
    return backend->requestsTo(demoBackend->options().apiHosts[0], "/api/releases/check-update")
        .size();
  }
  std::size_t downloads() const {
    return backend->requestsTo(demo::DemoRelease::kDownloadHost, release.downloadPath()).size();
  }

  test::RunnerEnvironment environment;
  demo::DemoState state;
  std::unique_ptr<halvyn::test::FakeBackend> backend;
  std::unique_ptr<demo::DemoBackend> demoBackend;
  demo::DemoRelease release;
  QString installer;
  QByteArray said;  // the client's standard error
  std::unique_ptr<QProcess> runner;
};

TEST_F(SelfUpdateTest, InstallsTheReleaseAndALaterStartTellsThatTheUpdateFailed) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb")
      << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
  startClient();
  const qint64 firstPid = runner->processId();

  // The client asks for releases and shows the required-update page with the install button in
  // the keyboard focus; then the user presses it (again, until the client has started the
  // download, should a press go astray).
  ASSERT_TRUE(spinUntil(
      [&] {
        return said.contains("HALVYN_DEV_FOCUS_KEY: required-release-update-install has the focus");
      },
      kStepLimit));
  EXPECT_GT(checks(), 0u);
  picture("01_required_update");
  QElapsedTimer sincePress;
  ASSERT_TRUE(spinUntil(
      [&] {
        if (downloads() > 0 || runner->state() == QProcess::NotRunning) return true;
        if (!sincePress.isValid() || sincePress.elapsed() > 1000) {
          pressSpaceIn(runner->processId());
          sincePress.restart();
        }
        return false;
      },
      kStepLimit));
  ASSERT_GT(downloads(), 0u);

  // The download verifies, the script is ready, and the runner ends for the update.
  ASSERT_TRUE(spinUntil([&] { return runner->state() == QProcess::NotRunning; }, kStepLimit));
  EXPECT_EQ(runner->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(runner->exitCode(), 0);
  const std::size_t checksBeforeRelaunch = checks();

  const QString updates = QDir(environment.file("cache")).filePath("HALVYN-updates");
  const QStringList jobs = QDir(updates).entryList({"handoff-*"}, QDir::Dirs);
  ASSERT_EQ(jobs.size(), 1) << jobs.join(' ').toStdString();
  const QString job = updates + "/" + jobs.front();
  // The plan names the runner to start again and the process whose end the script awaited.
  const QJsonObject plan = QJsonDocument::fromJson(readAll(job + "/plan.json")).object();
  EXPECT_EQ(plan["executablePath"].toString(),
            QFileInfo(HALVYN_RUNNER_PROGRAM).canonicalFilePath());
  EXPECT_EQ(plan["parentPid"].toInteger(), firstPid);

  // The stand-in installer ran once, from the script's private copy in the job folder, without
  // arguments.
  ASSERT_TRUE(
      spinUntil([&] { return QFile::exists(environment.file("installer-record")); }, kStepLimit))
      << readAll(job + "/status.json").toStdString() << readAll(job + "/update.log").toStdString();
  EXPECT_TRUE(spinUntil([&] {
    return readAll(environment.file("installer-record")) ==
           "installer ran\narguments: \nfolder: " + job.toUtf8() + "\n";
  })) << readAll(environment.file("installer-record")).toStdString();

  // The client the script started again is up: it asks the demo for releases again. It is this
  // build, not the release's, so it writes no receipt, and the script records that the update
  // was not confirmed.
  EXPECT_TRUE(spinUntil([&] { return checks() > checksBeforeRelaunch; }, kStepLimit));
  ASSERT_TRUE(spinUntil(
      [&] {
        return readAll(job + "/status.json") ==
               R"({"state":"failed","detail":"the updated app did not confirm its start",)"
               R"("recovered":false})";
      },
      kStepLimit))
      << readAll(job + "/status.json").toStdString() << readAll(job + "/update.log").toStdString();
  EXPECT_TRUE(QDir(job).entryList({"application-ready-*.json"}, QDir::Files).isEmpty());
  const qint64 relaunched = instanceHolder();
  EXPECT_GT(relaunched, 0);
  EXPECT_NE(relaunched, firstPid);
  EXPECT_TRUE(QDir(job).exists("ready"));
  EXPECT_FALSE(QDir(job).exists("cancel"));

  // The next start tells the user (the toast, the views' install error and the log), once.
  const QByteArray told = "Update installation failed: the updated app did not confirm its start";
  endClient();
  startClient();
  ASSERT_TRUE(spinUntil([&] { return said.contains(told); }, kStepLimit)) << said.toStdString();
  EXPECT_TRUE(QDir(job).exists("outcome-shown"));
  picture("02_update_failure_told");
  const std::size_t checksBeforeThirdStart = checks();
  endClient();
  startClient();
  ASSERT_TRUE(spinUntil([&] { return checks() > checksBeforeThirdStart; }, kStepLimit));
  EXPECT_FALSE(said.contains(told)) << "told once";
}

}  // namespace
}  // namespace halvyn::runner
