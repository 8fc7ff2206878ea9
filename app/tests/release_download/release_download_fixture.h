/*
 * Drives a real installer from request to hand-off while its surroundings are fake or temporary. A
 * test adjusts the served bytes, the routes or the hand-off, then calls `install`, or `start` when
 * it has to act during the download. The coroutine runs on the event loop until `done` is set;
 * `error`, `failure`, `progress` and the backend's recorded requests then tell what happened.
 * `start` resets the outcome but neither `progress` nor `cancellation`, so a second install in one
 * test goes on with both.
 */
#pragma once

// A release installer against a loopback HTTPS download host that serves one installer, honours
// "Range" and records each request; a fake hand-off; the virtual clock for every time-out.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/shared.h"
#include "base/crypto/crypto.h"
#include "fixtures/fake_backend/fake_backend.h"
#include "services/update/release_download.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {

inline const std::string kDownloadHost = "dl.halvyn.com";
inline const std::string kInstallerPath = "/files/HALVYN-2.0-7-setup.exe";

// An installer: "MZ" and enough bytes to arrive in several pieces.
inline std::string installerBytes(std::size_t size = 300'000) {
  std::string bytes(size, '\0');
  // The `i / 7` term keeps the pattern from repeating every 256 bytes: byte 2 is 6, while byte 258
  // is 42. A piece written at a wrong offset therefore changes the checksum. The size must be at
  // least 2 for the two letters set below.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  return bytes;
}

// Records each hand-off; fails when told to, or waits until the install is cancelled.
class FakeHandoff final : public UpdateHandoff {
 public:
  // Not a coroutine itself: the body runs at the call, and the outcome reaches the caller through
  // the returned task, also when it is an error.
  QCoro::Task<void> handoff(std::string installerPath,
                            const ReleaseInstallRequest& request) override {
    installerPaths.push_back(installerPath);
    QFile file(QString::fromStdString(installerPath));
    // Read at this moment because the file may be changed or gone by the time a test looks; a file
    // that cannot be opened gives "".
    installerAtHandoff = file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "";
    Shared<void> outcome;
    // Tested first, so a set `failure` wins over `waitForCancel`.
    if (failure) {
      outcome.setError(std::make_exception_ptr(ReleaseInstallDiagnosticException(*failure, "")));
    } else if (waitForCancel) {
      // Captured by value because the local `outcome` is gone when the cancellation comes; the
      // copy ends the task that was returned.
      request.cancellation->add([outcome]() mutable {
        outcome.setError(std::make_exception_ptr(ReleaseInstallCancelledException()));
      });
    } else {
      outcome.setValue();
    }
    return outcome.task();
  }

  std::vector<std::string> installerPaths;
  std::string installerAtHandoff;
  std::optional<std::string> failure;
  bool waitForCancel = false;
};

class ReleaseDownloadTest : public ::testing::Test {
 public:
  ReleaseDownloadTest() : installer(installerBytes()) {
    backend.addHost(kDownloadHost);
    serveInstaller(kInstallerPath);
  }

  // Answers GET `path` with the installer: the part a "Range: bytes=N-" asks for as 206, else
  // the whole file as 200.
  void serveInstaller(const std::string& path) {
    // The handler reads `installer` when a request comes, not when the route is set, so bytes
    // changed in between are the ones served.
    backend.onHandler(
        "GET", kDownloadHost, path,
        [this](const RecordedRequest& request, std::shared_ptr<FakeExchange> ex) {
          const auto range = request.header("range");
          if (!range || range->rfind("bytes=", 0) != 0) {
            ex->respond(FakeResponse::text(200, installer, "application/octet-stream"));
            return;
          }
          // For "bytes=1000-" the rest is "1000-", and `stoll` stops at the dash with 1000. With
          // 300,000 bytes the answer then carries "bytes 1000-299999/300000", the end being
          // inclusive.
          const auto from = std::stoll(range->substr(6));
          auto answer = FakeResponse::text(206, installer.substr(from), "application/octet-stream");
          answer.withHeader("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                 std::to_string(installer.size() - 1) + "/" +
                                                 std::to_string(installer.size()));
          ex->respond(answer);
        });
  }

  ReleaseUpdateInfo release() const {
    ReleaseUpdateInfo info;
    info.hasUpdate = true;
    info.latestVersion = "2.0";
    info.latestBuild = 7;
    info.downloadUrl = "https://" + kDownloadHost + kInstallerPath;
    // Checksum and size come from the bytes as they are now. For a mismatch, change the returned
    // copy or change `installer` after this call.
    info.sha256 = crypto::sha256Hex(installer);
    info.fileSize = static_cast<std::int64_t>(installer.size());
    return info;
  }

  std::unique_ptr<DefaultWindowsReleaseInstaller> makeInstaller(
      std::shared_ptr<PrivateFolders> privateFolders = nullptr) {
    ReleaseInstallerOptions options;
    options.timers = &clock;
    options.http = backend.clientOptions(&clock);
    // Apart from the download's own 30-second waits on the same clock.
    options.http.connectTimeout = Millis(600'000);
    // Without an argument the fixture's native folders are used; a test can pass its own.
    options.folders = privateFolders ? privateFolders : folders;
    options.parentFolder = temp.path().toStdString();
    options.handoff = handoff;
    return std::make_unique<DefaultWindowsReleaseInstaller>(std::move(options));
  }

  ReleaseInstallRequest request(ReleaseUpdateInfo info) {
    ReleaseInstallRequest r;
    r.release = std::move(info);
    r.cancellation = cancellation;
    r.onProgress = [this](const ReleaseInstallProgress& p) { progress.push_back(p); };
    r.failureMessage = "Update installation failed";
    r.restartMessage = "Update installed. Restarting the app...";
    return r;
  }

  // Starts an install; `done` and `error` tell how it ended.
  void start(ReleaseUpdateInfo info) {
    // Reset before the coroutine is started, because a QCoro task runs at once up to its first
    // suspension and may already have set these.
    done = false;
    error.reset();
    failure = nullptr;
    // Kept in a member since the install runs on after `start` returns. Starting again replaces
    // this object, so the earlier install must have ended.
    active = makeInstaller();
    driver = drive(active->downloadAndInstall(request(std::move(info))), this);
  }
  static QCoro::Task<void> drive(QCoro::Task<void> task, ReleaseDownloadTest* self) {
    try {
      co_await std::move(task);
    } catch (const std::exception& e) {
      self->error = e.what();
      self->failure = std::current_exception();
    }
    // Set last, so whoever waits for `done` finds `error` and `failure` already filled in.
    self->done = true;
  }
  // Runs an install to its end; the failure's text, or "<no exception>".
  std::string install(ReleaseUpdateInfo info) {
    start(std::move(info));
    EXPECT_TRUE(spinUntil([this] { return done; }));
    return error.value_or("<no exception>");
  }
  void waitUntilReceived(std::int64_t bytes) {
    // An ASSERT in a helper returns from the helper only; the test that called it goes on.
    ASSERT_TRUE(
        spinUntil([&] { return !progress.empty() && progress.back().receivedBytes >= bytes; }));
  }

  std::string updatesFolder() const { return temp.path().toStdString() + "/HALVYN-updates"; }
  std::string finalPath() const { return updatesFolder() + "/HALVYN-2.0-7-setup.exe"; }
  // The checksum is part of the name, so other bytes under the same version and build get a
  // partial file of their own.
  std::string partialPath() const {
    return finalPath() + "." + crypto::sha256Hex(installer) + ".part";
  }
  // Tells a file that cannot be opened (nullopt) from an empty one ("").
  std::optional<std::string> fileText(const std::string& path) const {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll().toStdString();
  }
  void writeFile(const std::string& path, const std::string& bytes) {
    // A test may plant a file before any install has made the updates folder.
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
  }
  std::vector<RecordedRequest> downloads() const { return backend.requestsTo(kDownloadHost); }

  VirtualClock clock;
  FakeBackend backend;
  TempDir temp;
  std::string installer;
  std::shared_ptr<PrivateFolders> folders = createNativePrivateFolders();
  std::shared_ptr<FakeHandoff> handoff = std::make_shared<FakeHandoff>();
  std::shared_ptr<ReleaseInstallCancellation> cancellation =
      std::make_shared<ReleaseInstallCancellation>();
  std::vector<ReleaseInstallProgress> progress;
  // Declared after the clock, the backend and the folder, and so destroyed before them; the
  // installer holds a pointer to the clock.
  std::unique_ptr<DefaultWindowsReleaseInstaller> active;
  std::optional<QCoro::Task<void>> driver;
  bool done = false;
  std::optional<std::string> error;
  std::exception_ptr failure;
};

}  // namespace halvyn::test
