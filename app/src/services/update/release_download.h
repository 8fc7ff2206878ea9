#pragma once

#include <QThreadPool>
#include <QUrl>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/clock.h"
#include "base/async/with_timeout.h"
#include "services/api/api_endpoints.h"
#include "services/http/http_client.h"
#include "services/platform/private_folder.h"
#include "services/update/release_install_types.h"

namespace halvyn {

// A wait of the download that ran out of time; `limit` is the time it was given.
class ReleaseDownloadTimeoutError : public TimeoutError {
 public:
  ReleaseDownloadTimeoutError(const std::string& message, Millis limit)
      : TimeoutError(message), _limit(limit) {}
  Millis limit() const { return _limit; }

 private:
  Millis _limit;
};

// The download server answered with a status the download cannot use.
class ReleaseDownloadHttpError : public std::runtime_error {
 public:
  ReleaseDownloadHttpError(int statusCode, QUrl url)
      : std::runtime_error("update download failed with HTTP " + std::to_string(statusCode)),
        _statusCode(statusCode),
        _url(std::move(url)) {}
  int statusCode() const { return _statusCode; }
  const QUrl& url() const { return _url; }

 private:
  int _statusCode;
  QUrl _url;
};

struct ReleaseInstallerOptions {
  TimerService* timers = nullptr;  // required: time-outs and the age of old downloads
  // Which hosts are official download hosts (built-in domains and the signed endpoint list); also
  // the website base that a download path without a host is put on.
  ApiEndpoints endpoints;
  // Trust and host routes of the download's HTTP clients (`timers` is set from above). The
  // defaults are the app's trust and the system's resolver; tests and development builds give
  // a test CA and a host map that sends official names to loopback servers.
  HttpClientOptions http;
  // The platform's private-folder layer; required.
  std::shared_ptr<PrivateFolders> folders;
  // The folder the updates folder is made in; empty for folders->userCacheFolder().
  std::string parentFolder;
  // Gives the verified installer to the update script and asks the runner to exit; required.
  std::shared_ptr<UpdateHandoff> handoff;
  // Where the checksum of a finished download and the pruning of old ones run, off the event
  // loop; none runs them within the call (tests).
  QThreadPool* bulkWork = nullptr;
  // How long one request may wait for its response (and for the body of a redirect answer).
  Millis responseTimeout{30'000};
  // How long the body may go without delivering its next piece.
  Millis idleTimeout{30'000};
};

// Downloads a release's installer into the private updates folder in the user's cache folder
// (resuming an earlier partial download), verifies it and hands it to the update script. Keeps
// no state between calls but the files on disk.
class DefaultWindowsReleaseInstaller final : public ReleaseInstaller {
 public:
  static constexpr std::int64_t kMaxInstallerBytes = 536'870'912;  // 512 MiB
  static constexpr int kMaxRedirects = 5;
  static constexpr const char* kUpdatesFolderName = "HALVYN-updates";

  explicit DefaultWindowsReleaseInstaller(ReleaseInstallerOptions options);

  QCoro::Task<void> downloadAndInstall(ReleaseInstallRequest request) override;
  // The failures recorded in the updates folder's hand-offs (see takeUnshownUpdateFailures).
  QCoro::Task<std::vector<std::string>> takeUnshownFailures() override;

  // The updates folder: the parent folder and "HALVYN-updates".
  std::string updatesFolder() const;

  // Fails unless `address` is https on an official download host without user information.
  static void validateOfficialUpdateUri(const QUrl& address, const ApiEndpoints& endpoints,
                                        bool redirect = false);
  // "PROXY 127.0.0.1:<port>; DIRECT" for a port from 1 to 65535, else nothing.
  static std::optional<std::string> releaseDownloadProxyDirective(std::optional<int> port);
  // A client over `base` that goes through the local proxy when `port` gives a proxy rule, else
  // straight to the host. (The rule's "DIRECT" fallback is the download's: it asks again without
  // the proxy when the proxy cannot be reached.)
  static std::shared_ptr<HttpClient> releaseDownloadClient(std::optional<int> port,
                                                           HttpClientOptions base);

  struct ContentRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t total = 0;
    bool operator==(const ContentRange&) const = default;
  };
  // "bytes START-END/TOTAL" with END >= START and END < TOTAL, else nothing.
  static std::optional<ContentRange> _parseContentRange(const std::optional<std::string>& value);
  // Fails with "update installer is not a Windows executable" unless the file starts with "MZ".
  static void _verifyPortableExecutable(const std::string& path);
  // The release's version, "-" and build with every character outside [A-Za-z0-9._-] as "-".
  static std::string _safeIdentity(const ReleaseUpdateInfo& release);
  // The lower-case hexadecimal SHA-256 of the file, read as a stream.
  static std::string _sha256OfFile(const std::string& path);
  // Removes old installers and finished hand-off folders of the updates folder (see
  // release_download_pruning.h).
  static void _pruneCompletedDownloads(const std::string& updatesFolder, std::int64_t nowMs);

 private:
  std::shared_ptr<const ReleaseInstallerOptions> _options;
};

}  // namespace halvyn
