/*
 * Downloads a Windows installer, checks it against the release metadata and hands it to the
 * installer hand-off. A call begins in runInstall, which validates the metadata, prunes the folder
 * and measures any partial file; downloadVerifyAndHandOff then fetches what is missing through
 * transfer, checks the result, renames it and hands it off. The steps share one InstallCall, whose
 * received count is both the resume offset and the progress. Network waits go through
 * waitForDownload and share one DownloadAbort, so a cancellation or a time-out in one wait ends
 * the whole download. Failures come back to runInstall, which cleans up and picks the error to
 * report.
 */
#include "services/update/release_download.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <charconv>
#include <map>

#include "base/async/off_thread.h"
#include "base/async/shared.h"
#include "models/json_readers.h"
#include "services/http/http_errors.h"
#include "services/links/halvyn_links.h"
#include "services/update/update_outcomes.h"

namespace halvyn {

// File-local helpers in a namespace of their own, so that a unity batch never meets another
// source's helpers of the same name.
namespace release_download_steps {

constexpr const char* kResponseTimedOut = "Update download response timed out";
constexpr const char* kStoppedReceiving = "Update download stopped receiving data";
// 1 << 20 is 1,048,576 bytes, or 1 MiB.
constexpr std::int64_t kReadBufferBytes = 1 << 20;

// Other 3xx codes, such as 300 or 304, are not followed; in transfer they end as a
// ReleaseDownloadHttpError.
bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 64 hexadecimal digits stand for the 32 bytes of a SHA-256 digest. Both cases pass here;
// runInstall lowers the text first, so that the later comparison with the computed digest can be a
// plain string comparison.
bool isSha256(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string lowerAscii(std::string text) {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 may
  // be, hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return QDir::toNativeSeparators(QString::fromStdString(folder) + QLatin1Char('/') +
                                  QString::fromStdString(name))
      .toStdString();
}

// A missing file gives no value rather than 0; runInstall turns that into a resume offset of 0.
std::optional<std::int64_t> fileLength(const std::string& path) {
  const QFileInfo info(QString::fromStdString(path));
  if (!info.exists()) return std::nullopt;
  return info.size();
}

// A file that does not exist counts as removed; one that exists and cannot be deleted throws.
void removeFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (file.exists() && !file.remove()) {
    throw FileError("cannot remove " + path + ": " + file.errorString().toStdString());
  }
}

// For clean-up while another failure is already on its way out, so that a failed delete does not
// take its place.
void removeFileQuietly(const std::string& path) {
  try {
    removeFile(path);
  } catch (const FileError&) {
  }
}

// Rethrows the stored exception to test its type, so classes derived from E match too. A null
// pointer holds nothing and gives false.
template <typename E>
bool holds(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The abort state of one call: every wait for the network ends at once with the first reason.
struct DownloadAbort {
  // Handed to each request as its abort signal, so firing it reaches the HTTP exchange as well as
  // the waits.
  std::shared_ptr<AbortTrigger> signal = std::make_shared<AbortTrigger>();
  std::exception_ptr reason;
  std::uint64_t nextListener = 1;
  std::map<std::uint64_t, std::function<void(std::exception_ptr)>> listeners;
  // The client in use at the moment; transfer replaces it when it falls back from the proxy to a
  // direct connection.
  std::shared_ptr<HttpClient> client;

  void abort(std::exception_ptr why) {
    // The first abort wins: later calls return here and leave the remembered reason alone.
    if (signal->fired()) return;
    // Set before the signal fires, so that code which sees the signal fired also finds the reason.
    reason = why;
    signal->fire();
    // Iterates over a copy, because a listener may end its wait, and that wait's ListenerGuard
    // then erases its entry from the map.
    const auto listening = listeners;
    for (const auto& [id, listener] : listening) listener(why);
    if (client) client->close();
  }
};

// Removes a wait's abort listener on every way out of the wait.
struct ListenerGuard {
  std::shared_ptr<DownloadAbort> state;
  std::uint64_t id;
  ~ListenerGuard() { state->listeners.erase(id); }
};

// Waits for `operation`, at most `limit`; an abort (a cancellation, or this wait's own time-out)
// fails the wait at once with the abort's reason. The operation runs on by itself: what it
// touches is owned by shared pointers.
template <typename T>
QCoro::Task<T> waitForDownload(QCoro::Task<T> operation, std::shared_ptr<DownloadAbort> state,
                               TimerService* timers, Millis limit, std::string timeoutMessage) {
  // The operation and the abort listener both complete this one result, and the wait ends with
  // whichever comes first.
  Shared<T> result;
  completeShared(std::move(operation), result);
  const std::uint64_t id = state->nextListener++;
  state->listeners.emplace(id, [result](std::exception_ptr why) mutable { result.setError(why); });
  ListenerGuard guard{state, id};
  // An abort that came before the listener was added has already gone through its list, so this
  // wait must pick up the reason itself.
  if (state->signal->fired()) result.setError(state->reason);
  std::unique_ptr<Timer> timer;
  if (!result.isDone()) {
    // The timer holds the state weakly, so a pending time-out does not keep a finished download
    // alive. When it fires it aborts the whole call, not just this wait.
    std::weak_ptr<DownloadAbort> weak = state;
    timer = timers->start(limit, [weak, limit, timeoutMessage] {
      if (auto s = weak.lock()) {
        s->abort(std::make_exception_ptr(ReleaseDownloadTimeoutError(timeoutMessage, limit)));
      }
    });
  }
  co_return co_await result;
}

QCoro::Task<std::shared_ptr<HttpStream>> openStream(std::shared_ptr<HttpClient> client,
                                                    HttpRequest request) {
  auto opening = client->open(std::move(request));
  std::unique_ptr<HttpStream> stream = co_await std::move(opening);
  // Shared ownership lets a read or drain that outlives its wait keep the stream alive.
  co_return std::shared_ptr<HttpStream>(std::move(stream));
}

QCoro::Task<std::optional<std::string>> nextPiece(std::shared_ptr<HttpStream> stream) {
  auto reading = stream->next();
  co_return co_await std::move(reading);
}

// Reads a redirect's body to its end and discards it; the true merely marks completion.
QCoro::Task<bool> drain(std::shared_ptr<HttpStream> stream) {
  auto reading = stream->readAll();
  co_await std::move(reading);
  co_return true;
}

QCoro::Task<bool> pruneIn(QThreadPool* pool, std::string folder, std::int64_t nowMs) {
  // The folder and time are copied into the task, since it runs on a pool thread.
  auto pruning = runOffThread(pool, [folder, nowMs] {
    DefaultWindowsReleaseInstaller::_pruneCompletedDownloads(folder, nowMs);
    return true;
  });
  co_return co_await std::move(pruning);
}

QCoro::Task<std::string> checksumIn(QThreadPool* pool, std::string path) {
  auto hashing =
      runOffThread(pool, [path] { return DefaultWindowsReleaseInstaller::_sha256OfFile(path); });
  co_return co_await std::move(hashing);
}

// One call of downloadAndInstall.
struct InstallCall {
  std::shared_ptr<const ReleaseInstallerOptions> options;
  ReleaseInstallRequest request;
  std::string checksum;
  std::string finalPath;
  std::string partialPath;
  QUrl address;
  int redirects = 0;
  // Starts as the length of the partial file and grows with each piece, so a resumed download
  // reports progress from where it left off.
  std::int64_t received = 0;
  // Set once the file has its final name; from then on a failure makes runInstall delete
  // finalPath.
  bool installed = false;
  bool viaProxy = false;
  ReleaseInstallCancellation::CallbackId cancelDownload = 0;
  std::shared_ptr<DownloadAbort> abort = std::make_shared<DownloadAbort>();
  std::shared_ptr<HttpStream> stream;
  // Kept here rather than in transfer's frame so that runInstall can close the file after a
  // failure.
  std::unique_ptr<QFile> partial;

  std::int64_t fileSize() const { return request.release.fileSize; }

  void throwIfCancelled() const {
    if (request.cancellation->isCancelled()) throw ReleaseInstallCancelledException();
  }

  void report(ReleaseInstallStage stage) const {
    if (!request.onProgress) return;
    ReleaseInstallProgress progress;
    progress.stage = stage;
    progress.receivedBytes = received;
    progress.totalBytes = fileSize();
    request.onProgress(progress);
  }

  HttpClientOptions httpOptions() const {
    HttpClientOptions http = options->http;
    http.timers = options->timers;
    return http;
  }

  // Stops reading the answer; an unfinished exchange is aborted.
  void releaseStream() {
    if (stream) stream->abort();
    stream.reset();
  }
};

// Steps 11 to 16 of the download: requests (following redirects) and the body.
QCoro::Task<void> transfer(std::shared_ptr<InstallCall> call) {
  const auto& options = *call->options;
  const std::shared_ptr<DownloadAbort> state = call->abort;
  for (;;) {
    // Runs again on every round, so a redirect target is checked before it is contacted. This
    // relies on followRedirects being false below.
    DefaultWindowsReleaseInstaller::validateOfficialUpdateUri(call->address, options.endpoints,
                                                              call->redirects > 0);
    HttpRequest request;
    request.url = call->address;
    // "host." names the same host; certificates name it without the dot.
    if (const QString host = request.url.host(); host.endsWith(QLatin1Char('.'))) {
      request.url.setHost(host.chopped(1));
    }
    // "identity" asks for the bytes uncompressed, because range offsets, Content-Length and the
    // received count are all compared with the size of the file itself.
    request.headers = {{"Accept", "application/octet-stream"}, {"Accept-Encoding", "identity"}};
    // With 400 bytes on disk this asks for everything from offset 400 on; the first 400 bytes are
    // offsets 0 to 399.
    if (call->received > 0) request.range = HttpByteRange{call->received, std::nullopt};
    request.followRedirects = false;
    request.abort = state->signal;
    request.readBufferBytes = kReadBufferBytes;
    auto opening = waitForDownload(openStream(state->client, std::move(request)), state,
                                   options.timers, options.responseTimeout, kResponseTimedOut);
    bool proxyUnreachable = false;
    try {
      call->stream = co_await std::move(opening);
    } catch (const HttpProxyUnreachableError&) {
      // Falls back only from a proxy and only while nothing has aborted the call. viaProxy is
      // cleared below, so the switch happens at most once.
      if (!call->viaProxy || state->signal->fired()) throw;
      proxyUnreachable = true;
    }
    if (proxyUnreachable) {
      // The rule's "DIRECT": the local proxy cannot be reached, so the host is asked directly.
      call->viaProxy = false;
      // The direct client goes into the abort state before the proxied one is closed, so an abort
      // closes the client that is in use.
      const auto proxied = state->client;
      state->client =
          DefaultWindowsReleaseInstaller::releaseDownloadClient(std::nullopt, call->httpOptions());
      proxied->close();
      continue;
    }
    const HttpResponseHead& head = call->stream->head();
    if (!isRedirectStatus(head.statusCode)) break;
    auto draining = waitForDownload(drain(call->stream), state, options.timers,
                                    options.responseTimeout, kResponseTimedOut);
    co_await std::move(draining);
    // Copied out before releaseStream, because head may refer into the stream.
    const std::string location = trimText(head.header("location").value_or(""));
    call->releaseStream();
    // Tested before the count goes up: with a limit of 3, three redirects are followed and the
    // fourth throws.
    if (call->redirects >= DefaultWindowsReleaseInstaller::kMaxRedirects) {
      throw std::runtime_error("update download exceeded the redirect limit");
    }
    if (location.empty()) {
      throw std::runtime_error("update download redirect is missing a location");
    }
    // Resolving allows relative locations: from the path /a/b.exe, "c.exe" leads to /a/c.exe on
    // the same host.
    call->address = call->address.resolved(QUrl(QString::fromStdString(location)));
    ++call->redirects;
  }

  const HttpResponseHead& head = call->stream->head();
  bool append = false;
  // The partial file is extended only if the answer continues it exactly. With 400 of 1000 bytes
  // on disk, "bytes 400-999/1000" fits; another start or total deletes the partial file and fails.
  // A 206 without a resume offset falls to the next branch and is an HTTP error.
  if (head.statusCode == 206 && call->received > 0) {
    const auto range =
        DefaultWindowsReleaseInstaller::_parseContentRange(head.header("content-range"));
    if (!range || range->start != call->received || range->total != call->fileSize()) {
      call->releaseStream();
      removeFile(call->partialPath);
      throw std::runtime_error("update download returned an invalid byte range");
    }
    append = true;
  } else if (head.statusCode != 200) {
    // The partial file stays on disk here, so a later call can resume from it.
    throw ReleaseDownloadHttpError(head.statusCode, call->address);
  } else if (call->received > 0) {
    // The server ignored the range: the whole file comes again.
    removeFile(call->partialPath);
    call->received = 0;
  }
  // Must equal the bytes still missing: 600 for a 1000-byte file with 400 on disk, or 1000 after a
  // full 200 answer. Text such as "600x" fails because parsing has to reach its end. Without the
  // header, the total is checked after the transfer.
  if (const auto length = head.header("content-length")) {
    const std::string text = trimText(*length);
    std::int64_t value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() ||
        value != call->fileSize() - call->received) {
      call->releaseStream();
      removeFile(call->partialPath);
      throw std::runtime_error("update download size does not match release metadata");
    }
  }

  call->partial = std::make_unique<QFile>(QString::fromStdString(call->partialPath));
  const auto mode = append ? QIODevice::WriteOnly | QIODevice::Append
                           : QIODevice::WriteOnly | QIODevice::Truncate;
  if (!call->partial->open(mode)) {
    throw FileError("cannot write " + call->partialPath + ": " +
                    call->partial->errorString().toStdString());
  }
  for (;;) {
    auto reading = waitForDownload(nextPiece(call->stream), state, options.timers,
                                   options.idleTimeout, kStoppedReceiving);
    const std::optional<std::string> piece = co_await std::move(reading);
    // No value marks the end of the body. If it ends early, downloadVerifyAndHandOff finds the
    // count short and throws, and the partial file remains for resuming.
    if (!piece) break;
    const std::int64_t received = call->received + static_cast<std::int64_t>(piece->size());
    // Tested before the write, so bytes beyond the promised size do not reach the disk.
    if (received > call->fileSize() ||
        received > DefaultWindowsReleaseInstaller::kMaxInstallerBytes) {
      throw std::runtime_error("update download exceeded the expected size");
    }
    call->received = received;
    call->report(ReleaseInstallStage::downloading);
    if (call->partial->write(piece->data(), static_cast<qint64>(piece->size())) !=
        static_cast<qint64>(piece->size())) {
      throw FileError("cannot write " + call->partialPath + ": " +
                      call->partial->errorString().toStdString());
    }
  }
  call->releaseStream();
  const auto file = std::move(call->partial);
  // QFile buffers writes, so a full disk may first show up in this flush. The file is closed here
  // because it is read and renamed next.
  const bool flushed = file->flush();
  file->close();
  if (!flushed || file->error() != QFileDevice::NoError) {
    throw FileError("cannot write " + call->partialPath + ": " + file->errorString().toStdString());
  }
}

// Steps 9 to 21: the download, its checks, the installer put in place and the hand-off.
QCoro::Task<void> downloadVerifyAndHandOff(std::shared_ptr<InstallCall> call) {
  call->throwIfCancelled();
  call->report(ReleaseInstallStage::downloading);
  // A partial file that already has the full length skips the network and goes straight to the
  // checks.
  if (call->received != call->fileSize()) {
    call->throwIfCancelled();
    auto transferring = transfer(call);
    co_await std::move(transferring);
  }
  if (call->received != call->fileSize()) {
    throw std::runtime_error("update download is incomplete");
  }

  call->report(ReleaseInstallStage::verifying);
  try {
    DefaultWindowsReleaseInstaller::_verifyPortableExecutable(call->partialPath);
  } catch (...) {
    // Without the removal, the next call would find a file of full length, skip the download and
    // fail here again.
    removeFileQuietly(call->partialPath);
    throw;
  }
  auto hashing = checksumIn(call->options->bulkWork, call->partialPath);
  const std::string digest = co_await std::move(hashing);
  if (digest != call->checksum) {
    removeFile(call->partialPath);
    throw std::runtime_error("update SHA-256 checksum does not match");
  }

  // Hashing is not run through waitForDownload, so a cancellation during it is noticed here,
  // before the previous installer is replaced.
  call->throwIfCancelled();
  // QFile::rename does not overwrite an existing file, so an older installer of that name has to
  // go first.
  removeFile(call->finalPath);
  if (!QFile::rename(QString::fromStdString(call->partialPath),
                     QString::fromStdString(call->finalPath))) {
    throw FileError("cannot rename " + call->partialPath + " to " + call->finalPath);
  }
  call->installed = true;

  call->throwIfCancelled();
  // Past this point a cancellation no longer aborts the download state; the hand-off receives the
  // request, and the cancellation with it.
  call->request.cancellation->remove(call->cancelDownload);
  call->report(ReleaseInstallStage::launchingInstaller);
  auto handingOff = call->options->handoff->handoff(call->finalPath, call->request);
  co_await std::move(handingOff);
}

QCoro::Task<void> runInstall(std::shared_ptr<const ReleaseInstallerOptions> options,
                             std::string updatesFolder, ReleaseInstallRequest request) {
  auto call = std::make_shared<InstallCall>();
  call->options = options;
  call->request = std::move(request);
  // A request without a cancellation gets one of its own, so later steps can use it without a null
  // check.
  if (!call->request.cancellation) {
    call->request.cancellation = std::make_shared<ReleaseInstallCancellation>();
  }
  const ReleaseUpdateInfo& release = call->request.release;

  call->throwIfCancelled();
  call->address = HALVYNLinks(options->endpoints, nullptr).webUriFromUrl(release.downloadUrl);
  DefaultWindowsReleaseInstaller::validateOfficialUpdateUri(call->address, options->endpoints);
  // Tests the path alone and ignores case, so "/Setup.EXE?x=1" passes.
  if (!call->address.path().toLower().endsWith(QLatin1String(".exe"))) {
    throw std::runtime_error("Windows update must be an installer executable");
  }
  call->checksum = lowerAscii(trimText(release.sha256));
  if (!isSha256(call->checksum)) {
    throw std::runtime_error("Windows update is missing a valid SHA-256 checksum");
  }
  if (release.fileSize < 1 ||
      release.fileSize > DefaultWindowsReleaseInstaller::kMaxInstallerBytes) {
    throw std::runtime_error("Windows update has an invalid file size");
  }

  options->folders->ensurePrivateFolder(updatesFolder);
  // Pruning finishes before the partial file is measured, so the resume offset reflects what is
  // left on disk.
  auto pruning = pruneIn(options->bulkWork, updatesFolder, options->timers->nowMs());
  co_await std::move(pruning);

  call->finalPath =
      joinPath(updatesFolder,
               "HALVYN-" + DefaultWindowsReleaseInstaller::_safeIdentity(release) + "-setup.exe");
  // The checksum in the name ties the partial file to one exact installer: a release with the same
  // identity but another checksum starts from zero.
  call->partialPath = call->finalPath + "." + call->checksum + ".part";
  call->received = fileLength(call->partialPath).value_or(0);
  // A file longer than the release cannot be a beginning of it, so the download starts afresh.
  if (call->received > call->fileSize()) {
    removeFile(call->partialPath);
    call->received = 0;
  }

  call->viaProxy =
      DefaultWindowsReleaseInstaller::releaseDownloadProxyDirective(call->request.proxyPort)
          .has_value();
  call->abort->client = DefaultWindowsReleaseInstaller::releaseDownloadClient(
      call->request.proxyPort, call->httpOptions());
  // Held weakly, because the caller may keep the cancellation object longer than this call lasts.
  std::weak_ptr<DownloadAbort> weakAbort = call->abort;
  call->cancelDownload = call->request.cancellation->add([weakAbort] {
    if (auto state = weakAbort.lock()) {
      state->abort(std::make_exception_ptr(ReleaseInstallCancelledException()));
    }
  });

  std::exception_ptr failure;
  try {
    auto running = downloadVerifyAndHandOff(call);
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  call->request.cancellation->remove(call->cancelDownload);
  if (!failure) {
    call->abort->client->close();
    co_return;
  }
  call->abort->abort(failure);  // a reason remembered earlier stays
  call->releaseStream();
  // Closes the file but leaves it on disk for a later resume.
  call->partial.reset();
  if (call->installed) removeFileQuietly(call->finalPath);
  call->abort->client->close();
  // Asks the first abort reason, not the caught failure: after a cancellation, whatever error the
  // broken-off work raised is reported as the cancellation.
  if (holds<ReleaseInstallCancelledException>(call->abort->reason)) {
    throw ReleaseInstallCancelledException();
  }
  // An aborted exchange is merely a consequence, so the reason behind it, such as a time-out, is
  // thrown instead.
  if (holds<HttpAbortedError>(failure)) std::rethrow_exception(call->abort->reason);
  std::rethrow_exception(failure);
}

}  // namespace release_download_steps

// The options are shared and constant, so a running call keeps them alive without needing this
// object.
DefaultWindowsReleaseInstaller::DefaultWindowsReleaseInstaller(ReleaseInstallerOptions options)
    : _options(std::make_shared<const ReleaseInstallerOptions>(std::move(options))) {}

std::string DefaultWindowsReleaseInstaller::updatesFolder() const {
  // An empty parentFolder selects the user's cache folder.
  const std::string parent = _options->parentFolder.empty() ? _options->folders->userCacheFolder()
                                                            : _options->parentFolder;
  return release_download_steps::joinPath(parent, kUpdatesFolderName);
}

QCoro::Task<void> DefaultWindowsReleaseInstaller::downloadAndInstall(
    ReleaseInstallRequest request) {
  return release_download_steps::runInstall(_options, updatesFolder(), std::move(request));
}

QCoro::Task<std::vector<std::string>> DefaultWindowsReleaseInstaller::takeUnshownFailures() {
  // The path is worked out before the task is queued, so the pool thread does not touch this
  // object.
  auto taking = runOffThread(
      _options->bulkWork, [folder = updatesFolder()] { return takeUnshownUpdateFailures(folder); });
  co_return co_await std::move(taking);
}

}  // namespace halvyn
