/*
 * Starts HALVYNService, as a child process or through the elevated channel, and returns a handle
 * that carries the exit code as a shared result. Stopping kills the handle's service and then goes
 * through the same cleanup as for a stale one: a shutdown request to the controller found in the
 * state folder's configuration, then the release waiter, which is told whether the request was
 * accepted. Any verdict but released becomes an exception. Both handles settle a still open exit
 * result with an error when they are destroyed.
 */
#include "services/runtime/service_supervisor.h"

#include <yaml-cpp/yaml.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QUrl>

#include "models/json_readers.h"
#include "models/runtime_errors.h"
#include "services/http/http_client.h"
#include "services/runtime/limited_request.h"
#include "services/runtime/runtime_paths.h"

namespace halvyn {

namespace {

Q_LOGGING_CATEGORY(lcSupervisor, "halvyn.runtime")

constexpr Millis kElevatedExitPoll{100};
constexpr Millis kStaleShutdownLimit{2000};

}  // namespace

// Expects a process that has already been started. The lambda holds its own copy of the shared
// result, and the process is its context, so the connection ends with the process.
LocalHALVYNServiceHandle::LocalHALVYNServiceHandle(std::unique_ptr<QProcess> process)
    : _process(std::move(process)) {
  QObject::connect(_process.get(), &QProcess::finished, _process.get(),
                   [exit = _exit](int code, QProcess::ExitStatus) mutable { exit.setValue(code); });
  // The process may have ended before the connection above was made; its finished signal is then
  // gone, and the exit code has to be taken here.
  if (_process->state() == QProcess::NotRunning) _exit.setValue(_process->exitCode());
}

namespace {

// Whoever still waits for the exit of a released handle is told it will not come, rather than
// waiting (and holding its frames) for good.
void settleReleasedExit(Shared<int>& exit) {
  if (!exit.isDone()) {
    exit.setError(std::make_exception_ptr(RuntimeStateError("HALVYNService handle was released")));
  }
}

}  // namespace

LocalHALVYNServiceHandle::~LocalHALVYNServiceHandle() {
  // Disconnecting first keeps the kill below from reporting its exit code as the service's own;
  // waiters get the released error instead. The wait then blocks this thread for up to 2000 ms.
  _process->disconnect();
  if (_process->state() != QProcess::NotRunning) {
    _process->kill();
    _process->waitForFinished(2000);
  }
  settleReleasedExit(_exit);
}

// Returns false when there is nothing left to end. The exit code arrives later through the
// finished signal.
bool LocalHALVYNServiceHandle::kill() {
  if (_process->state() == QProcess::NotRunning) return false;
  _process->kill();
  return true;
}

std::int64_t LocalHALVYNServiceHandle::processId() const { return _process->processId(); }

ElevatedHALVYNServiceHandle::ElevatedHALVYNServiceHandle(
    std::int64_t pid, std::shared_ptr<ElevatedServiceChannel> channel, TimerService* timers)
    : _pid(pid), _channel(std::move(channel)), _poll(std::make_shared<PollState>()) {
  // The poll runs on by itself and gets all it needs by value, so it never touches the handle and
  // may outlive it. The timer service is a plain pointer and must outlive the poll.
  poll(_pid, _channel, timers, _exit, _poll);
}

// Unlike the local handle, this one does not end its service; it only stops asking about it.
ElevatedHALVYNServiceHandle::~ElevatedHALVYNServiceHandle() {
  _poll->stopped = true;
  settleReleasedExit(_exit);
}

QCoro::Task<void> ElevatedHALVYNServiceHandle::poll(std::int64_t pid,
                                                    std::shared_ptr<ElevatedServiceChannel> channel,
                                                    TimerService* timers, Shared<int> exit,
                                                    std::shared_ptr<PollState> state) {
  // The runner owns the process; only it can tell when it ended. A failed or empty answer just
  // leads to the next question. The poll stops with the handle.
  while (!state->stopped) {
    try {
      const auto code = co_await channel->queryElevatedExit(pid);
      if (code) {
        // The cast narrows to 32 bits: an exit status given as 3221225477 becomes -1073741819.
        exit.setValue(static_cast<int>(*code));
        co_return;
      }
    } catch (const std::exception& e) {
      qCDebug(lcSupervisor) << "elevated exit query failed:" << e.what();
    }
    // The handle can be destroyed while the query is under way; this check saves one more sleep.
    if (state->stopped) co_return;
    co_await timers->sleep(kElevatedExitPoll);
  }
}

bool ElevatedHALVYNServiceHandle::kill() {
  // The request is left to run on its own with its own hold on the channel. A failure reaches only
  // the debug log, and the end of the process shows up through the poll.
  terminate(_pid, _channel);
  return true;
}

QCoro::Task<void> ElevatedHALVYNServiceHandle::terminate(
    std::int64_t pid, std::shared_ptr<ElevatedServiceChannel> channel) {
  try {
    co_await channel->terminateElevated(pid);
  } catch (const std::exception& e) {
    qCDebug(lcSupervisor) << "elevated terminate failed:" << e.what();
  }
}

std::vector<std::string> localServiceArguments(const std::string& configPath, bool monitorParent,
                                               std::int64_t ownProcessId) {
  std::vector<std::string> arguments{"-f", configPath};
  if (monitorParent) {
    arguments.push_back("--halvyn-parent-pid");
    arguments.push_back(std::to_string(ownProcessId));
  }
  return arguments;
}

std::optional<std::string> staleShutdownUrl(const std::string& controllerValue) {
  const QUrl url(QString::fromStdString("http://" + trimText(controllerValue)), QUrl::StrictMode);
  // QUrl gives -1 for a missing port, so a bare host is refused rather than taken as port 80.
  if (!url.isValid() || url.port() < 0) return std::nullopt;
  const QString host = url.host();
  if (host != QLatin1String("127.0.0.1") && host != QLatin1String("::1") &&
      host != QLatin1String("localhost")) {
    return std::nullopt;
  }
  // Even a lone trailing slash is a path and leads to refusal.
  if (!url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment()) {
    return std::nullopt;
  }
  QUrl target;
  target.setScheme(QStringLiteral("http"));
  target.setHost(host);
  target.setPort(url.port());
  target.setPath(QStringLiteral("/runtime/shutdown"));
  return target.toString(QUrl::FullyEncoded).toStdString();
}

StaleControllerAccess staleControllerAccess(std::string_view config) {
  // The first line of each key at the start of a line; an indented one belongs to something else.
  std::string_view controllerLine;
  std::string_view secretLine;
  // The character after the key must be a colon or a space, so "external-controller-tls: x" is not
  // taken for "external-controller".
  const auto keyed = [](std::string_view line, std::string_view key) {
    return line.substr(0, key.size()) == key && line.size() > key.size() &&
           (line[key.size()] == ':' || line[key.size()] == ' ');
  };
  std::size_t start = 0;
  // Stops as soon as both lines are found. A last line without a newline ends at the size of the
  // text, which puts start past the end and finishes the loop.
  while (start < config.size() && (controllerLine.empty() || secretLine.empty())) {
    std::size_t end = config.find('\n', start);
    if (end == std::string_view::npos) end = config.size();
    const std::string_view line = config.substr(start, end - start);
    if (controllerLine.empty() && keyed(line, "external-controller")) controllerLine = line;
    if (secretLine.empty() && keyed(line, "secret")) secretLine = line;
    start = end + 1;
  }
  std::string lines(controllerLine);
  lines += '\n';
  lines += secretLine;
  const YAML::Node document = YAML::Load(lines);
  StaleControllerAccess access;
  // With neither key found the text is just a newline, which loads as a null node, and both fields
  // stay empty.
  if (!document.IsMap()) return access;
  const auto text = [&](const char* key) {
    const YAML::Node value = document[key];
    // A missing key gives an invalid node, on which IsScalar would throw, so the node itself is
    // tested first. A key with no value is null, not a scalar, and also gives "".
    return value && value.IsScalar() ? trimText(value.Scalar()) : std::string();
  };
  access.controller = text("external-controller");
  access.secret = text("secret");
  return access;
}

DefaultHALVYNServiceSupervisor::DefaultHALVYNServiceSupervisor(ServiceSupervisorOptions options)
    : _options(std::move(options)) {}

std::string DefaultHALVYNServiceSupervisor::stateDirectory() const {
  return runtimeStateDirectory(_options.environment);
}

std::optional<std::string> DefaultHALVYNServiceSupervisor::findServiceFile(std::string fileName) {
  const std::string& folder = _options.executableDirectory;
  // Without a known folder nothing is searched, since the joined path could then be relative to
  // the working folder. Otherwise a file beside the program wins over one in "bin".
  if (folder.empty()) return std::nullopt;
  for (const std::string& candidate : {joinNativePath(folder, fileName),
                                       joinNativePath(joinNativePath(folder, "bin"), fileName)}) {
    if (QFileInfo(QString::fromStdString(candidate)).isFile()) return candidate;
  }
  return std::nullopt;
}

QCoro::Task<std::shared_ptr<HALVYNServiceHandle>> DefaultHALVYNServiceSupervisor::startService(
    std::string serviceFile, std::string configPath, bool elevated, bool monitorParent) {
  if (elevated) {
    if (!_options.elevatedChannel) {
      throw RuntimeStateError("Windows did not return the elevated runtime process ID");
    }
    const auto pid =
        co_await _options.elevatedChannel->launchElevated(serviceFile, configPath, monitorParent);
    // An id of zero or less names no process that could be polled or ended, so it counts as a
    // failed launch.
    if (!pid || *pid <= 0) {
      throw RuntimeStateError("Windows did not return the elevated runtime process ID");
    }
    co_return std::make_shared<ElevatedHALVYNServiceHandle>(*pid, _options.elevatedChannel,
                                                            _options.timers);
  }

  auto process = std::make_unique<QProcess>();
  const QString program = QString::fromStdString(serviceFile);
  QStringList arguments;
  for (const auto& argument :
       localServiceArguments(configPath, monitorParent, _options.ownProcessId)) {
    arguments << QString::fromStdString(argument);
  }
  process->setWorkingDirectory(QFileInfo(program).absolutePath());
  // Nobody reads the child's output here; with pipes QProcess would gather it in memory for as
  // long as the service runs.
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  Shared<bool> started;
  // Both handlers are connected before start, because a failure can be reported from within that
  // call. Exactly one of them settles the result: a program that cannot be started never emits
  // started, and errors other than FailedToStart are ignored.
  QObject::connect(process.get(), &QProcess::started, process.get(),
                   [started]() mutable { started.setValue(true); });
  QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                   [started](QProcess::ProcessError error) mutable {
                     if (error == QProcess::FailedToStart) started.setValue(false);
                   });
  process->start(program, arguments);
  const bool running = co_await started;
  // Removes the start handlers before the handle connects its own. An exit in between is caught by
  // the state check in the handle's constructor.
  process->disconnect();
  if (!running) {
    throw RuntimeStateError("HALVYNService could not be started: " +
                            process->errorString().toStdString());
  }
  co_return std::make_shared<LocalHALVYNServiceHandle>(std::move(process));
}

QCoro::Task<void> DefaultHALVYNServiceSupervisor::stopService(
    std::shared_ptr<HALVYNServiceHandle> handle) {
  // The kill does not wait; the release wait in the cleanup does. A null handle is allowed and
  // leaves just the cleanup.
  if (handle) handle->kill();
  co_await cleanupStaleServices();
}

QCoro::Task<void> DefaultHALVYNServiceSupervisor::cleanupStaleServices() {
  const bool accepted = co_await requestStaleServiceShutdown();
  // The wait runs even when no request could be sent, since an adapter or routes can remain
  // without a readable runtime.pid. An accepted request earns the service its grace time before
  // the forced stop.
  const auto verdict = co_await _options.releaseWaiter->waitForRelease(stateDirectory(), accepted);
  switch (verdict) {
    case RuntimeReleaseVerdict::released:
      co_return;
    case RuntimeReleaseVerdict::stopFailed:
      throw RuntimeStateError(
          "Windows could not stop the previous HALVYN service. Exit HALVYN and run it as "
          "administrator once, then reconnect");
    case RuntimeReleaseVerdict::timedOut:
      break;
  }
  // A timeout throws too, so the caller does not carry on as if the adapter were free.
  throw RuntimeStateError("The previous HALVYN TUN adapter did not shut down in time");
}

QCoro::Task<bool> DefaultHALVYNServiceSupervisor::requestStaleServiceShutdown() {
  const std::string folder = stateDirectory();
  std::string secret;
  std::optional<std::string> url;
  try {
    // The id only shows that an earlier run left its mark; the request itself goes by the
    // configuration. Without a positive number here nothing is sent.
    QFile pidFile(QString::fromStdString(joinNativePath(folder, "runtime.pid")));
    if (!pidFile.open(QIODevice::ReadOnly)) co_return false;
    std::int64_t pid = 0;
    if (!parseIntegerText(trimText(pidFile.readAll().toStdString()), &pid) || pid <= 0) {
      co_return false;
    }
    QFile configFile(QString::fromStdString(joinNativePath(folder, "halvynservice.yaml")));
    if (!configFile.open(QIODevice::ReadOnly)) co_return false;
    const QByteArray text = configFile.readAll();
    const StaleControllerAccess access =
        staleControllerAccess(std::string_view(text.constData(), text.size()));
    secret = access.secret;
    url = staleShutdownUrl(access.controller);
  } catch (const std::exception& e) {
    qCDebug(lcSupervisor) << "stale runtime not readable:" << e.what();
    co_return false;
  }
  // A configuration without a secret or with a refused address gets no request, and the release
  // waiter then grants no grace time.
  if (secret.empty() || !url) co_return false;

  HttpClientOptions options;
  options.timers = _options.timers;
  options.connectTimeout = kStaleShutdownLimit;
  auto client = std::make_shared<HttpClient>(options);
  HttpRequest request;
  request.method = "POST";
  request.url = QUrl(QString::fromStdString(*url));
  request.headers = {{"Authorization", "Bearer " + secret}};
  request.body = std::string();
  // Following a redirect could take the request away from the loopback address checked above.
  request.followRedirects = false;
  bool accepted = false;
  try {
    const HttpResponse response =
        co_await sendWithin(client, request, kStaleShutdownLimit, _options.timers);
    // Another program may have taken over the port, so any other status, even 200, does not count
    // as agreement.
    accepted = response.statusCode == 204;
  } catch (const std::exception& e) {
    qCDebug(lcSupervisor) << "stale runtime shutdown request failed:" << e.what();
  }
  // Reached after an answer and after a logged failure alike, so the client is closed either way.
  client->close();
  co_return accepted;
}

}  // namespace halvyn
