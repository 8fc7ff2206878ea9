#pragma once

#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "services/platform/update_helper_platform.h"
#include "services/update/update_handoff.h"
#include "support/fake_runner.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {

inline std::string readText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "<missing>";
  return file.readAll().toStdString();
}

inline void writeText(const QString& path, const std::string& text, bool executable = false) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("write");
  file.write(text.data(), static_cast<qint64>(text.size()));
  file.close();
  if (executable) ::chmod(path.toLocal8Bit().constData(), 0755);
}

inline std::string sha256Of(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// The platform of this build, with the program and process the plan names set by the test.
class TestHelperPlatform final : public UpdateHelperPlatform {
 public:
  std::string scriptAsset() const override { return _native->scriptAsset(); }
  std::string scriptFileName() const override { return _native->scriptFileName(); }
  UpdateHelperCommand command(const std::string& script, const std::string& plan) const override {
    return _native->command(script, plan);
  }
  std::string createJobFolder(const std::string& parent) override {
    jobFolder = _native->createJobFolder(parent);
    return jobFolder;
  }
  void start(UpdateHelperCommand command, std::shared_ptr<UpdateHelperSink> sink) override {
    ++starts;
    _native->start(std::move(command), std::move(sink));
  }
  std::string executablePath() const override { return executable; }
  std::int64_t processId() const override { return parentPid; }

  std::string executable = "/opt/halvyn/halvyn";
  std::int64_t parentPid = 4242;
  std::string jobFolder;  // the last one made
  int starts = 0;

 private:
  std::unique_ptr<UpdateHelperPlatform> _native = createNativeUpdateHelperPlatform();
};

// A hand-off over a temporary updates folder with a stand-in script, the virtual clock and the
// fake runner.
class HandoffFixture {
 public:
  HandoffFixture() {
    release.hasUpdate = true;
    release.latestVersion = "2.0.1";
    release.latestBuild = 7;
    release.sha256 = "AB" + std::string(62, '0');
    writeText(installer(), "MZ installer");
  }

  ~HandoffFixture() {
    // Lets every stand-in script end, and waits for the monitors before the folder goes.
    if (!platform.jobFolder.empty()) {
      writeText(QString::fromStdString(platform.jobFolder + "/release"), "");
    }
    spinUntil([&] { return !handoff || handoff->monitors().running() == 0; });
  }

  QString installer() const { return updates.file("HALVYN-2.0.1-7-setup.exe"); }
  QString job(const QString& name) const {
    return QString::fromStdString(platform.jobFolder) + "/" + name;
  }

  // The script the hand-off copies and starts; `$job` is its folder. It ends at the latest when
  // the test lets go ("release") or the app cancels.
  void useScript(const std::string& body) {
    const std::string text =
        "job=${1%/*}\n"
        "waitend() { while [ ! -e \"$job/cancel\" ] && [ ! -e \"$job/release\" ]; do sleep 0.02; "
        "done; }\n" +
        body + "\n";
    writeText(updates.file("stand-in.sh"), text);
    config.scriptAsset = updates.file("stand-in.sh").toStdString();
  }

  ReleaseInstallRequest request() {
    ReleaseInstallRequest request;
    request.release = release;
    request.cancellation = cancellation;
    request.failureMessage = "Update installation failed";
    request.restartMessage = "Update installed. Restarting the app...";
    request.beforeExit = beforeExit;
    return request;
  }

  // Starts the hand-off; `finished` and `failure` tell how it ended.
  void start() {
    config.platform = &platform;
    config.timers = &clock;
    config.runner = &runner.appMessenger();
    handoff = std::make_unique<DefaultUpdateHandoff>(config);
    _driver = drive(handoff->handoff(installer().toStdString(), request()), this);
  }

  // Runs the event loop until the hand-off polls for readiness (its timer is the clock's only).
  bool untilPolling() {
    return spinUntil([&] { return finished || clock.activeTimers() > 0; });
  }

  // Runs the event loop until `done`; once the script is ready (in real time), virtual time
  // passes one poll at a time.
  bool runUntil(const std::function<bool()>& done) {
    return spinUntil([&] {
      if (done()) return true;
      if (!platform.jobFolder.empty() && QFile::exists(job("ready"))) clock.advance(Millis(100));
      return false;
    });
  }

  std::string failureText() const {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<none>";
  }
  std::string diagnostics() const {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const ReleaseInstallDiagnosticException& e) {
      return e.diagnostics();
    } catch (...) {
    }
    return "<no diagnostics>";
  }
  bool cancelled() const {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const ReleaseInstallCancelledException&) {
      return true;
    } catch (...) {
    }
    return false;
  }

  TempDir updates;
  VirtualClock clock;
  FakeRunner runner;
  TestHelperPlatform platform;
  UpdateHandoffConfig config;
  ReleaseUpdateInfo release;
  std::shared_ptr<ReleaseInstallCancellation> cancellation =
      std::make_shared<ReleaseInstallCancellation>();
  std::function<QCoro::Task<void>()> beforeExit;
  std::unique_ptr<DefaultUpdateHandoff> handoff;
  bool finished = false;
  std::exception_ptr failure;

 private:
  static QCoro::Task<void> drive(QCoro::Task<void> task, HandoffFixture* self) {
    try {
      co_await std::move(task);
    } catch (...) {
      self->failure = std::current_exception();
    }
    self->finished = true;
  }

  QCoro::Task<void> _driver;
};

}  // namespace halvyn::test
