/*
 * Runs the runtime controller against real processes, sockets and files in a temporary
 * application-data folder, and reads back what the service side left there. The constructor gives
 * one timer service to the HTTP client, the supervisor and the controller, and points the
 * controller at a loopback port the harness holds. State file paths come from the same environment
 * lookup the controller gets, so both sides use one directory. For an elevated start, a test sets
 * up an ElevatingRunner on the fake runner and calls elevateThrough before starting the service.
 */
#include "runtime_control/runtime_harness.h"

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <csignal>

#include "fixtures/fake_core/fake_core_record.h"
#include "models/json_readers.h"
#include "render/render_fixtures.h"
#include "services/runtime/runner_runtime_channel.h"
#include "services/runtime/runtime_paths.h"

namespace halvyn::test {

ScopedEnvironment::ScopedEnvironment(std::map<std::string, std::string> values) {
  for (const auto& [name, value] : values) {
    qputenv(name.c_str(), QByteArray::fromStdString(value));
    _names.push_back(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  // Unsets the names instead of restoring them, so a variable that had a value beforehand is left
  // without one.
  for (const auto& name : _names) qunsetenv(name.c_str());
}

HeldLoopbackPort::HeldLoopbackPort() {
  // Port 0 lets the system choose a free port, which port() then reads back from the socket.
  _socket.bind(QHostAddress::LocalHost, 0, QAbstractSocket::ShareAddress);
}

bool processAlive(std::int64_t pid) {
  if (pid <= 0) return false;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  // The command name stands in parentheses and may itself contain blanks or parentheses, so the
  // search runs from the end. In "12 (a) b) S 1" the last one is at index 8 and the state letter S
  // at index 10.
  const auto close = text.lastIndexOf(')');
  // Z marks an ended process that is not yet reaped and X a dead one. A line too short to hold a
  // state letter counts as alive.
  return close < 0 || close + 2 >= text.size() ||
         (text[close + 2] != 'Z' && text[close + 2] != 'X');
}

SharedClientManifest runtimeManifest() {
  ClientManifest manifest = fullManifest();
  manifest.nodes.resize(1);  // "Tokyo 01": VLESS-Reality and Hysteria2
  return std::make_shared<const ClientManifest>(std::move(manifest));
}

NodeInfo tokyoNode() {
  NodeInfo node;
  node.id = "jp-1";
  node.name = "Tokyo 01";
  return node;
}

QCoro::Task<ProcessResult> ScriptedProcessRunner::run(std::string program,
                                                      std::vector<std::string> arguments,
                                                      Millis timeout) {
  // Recorded before the answer is asked for, so a run whose answer throws still appears in the
  // list.
  runs.push_back({program, arguments, timeout});
  co_return answer(runs.back());
}

ElevatingRunner::ElevatingRunner(FakeRunner& runner) {
  // The three handlers capture this object, so it must outlive any call the test makes through the
  // runner.
  runner.respond(
      FakeRunner::kRuntime, "launchElevated", [this](const MethodCall& call, PendingReply& reply) {
        // The argument must be a map with text entries for "executable" and "config", as they are
        // read without a check.
        const auto* argument = call.argument.map();
        launches.push_back(call.argument);
        service.setProgram(QString::fromStdString(*argument->find("executable")->toString()));
        service.setArguments({"-f", QString::fromStdString(*argument->find("config")->toString())});
        // By default the child gets the environment as it is at launch, including variables a
        // ScopedEnvironment has set by then.
        service.setProcessEnvironment(
            launchEnvironment.value_or(QProcessEnvironment::systemEnvironment()));
        service.start();
        // The reply carries the process id, so the process has to be up first.
        service.waitForStarted();
        reply.success(ChannelValue::int64(service.processId()));
      });
  runner.respond(FakeRunner::kRuntime, "queryElevatedExit",
                 [this](const MethodCall&, PendingReply& reply) {
                   ++exitQueries;
                   if (service.state() == QProcess::NotRunning) {
                     reply.success(service.exitCode());
                   } else {
                     // A success without a value stands for "still running", and an exit code for
                     // "ended".
                     reply.success();
                   }
                 });
  runner.respond(FakeRunner::kRuntime, "terminateElevated",
                 [this](const MethodCall&, PendingReply& reply) {
                   ++terminations;
                   // Does not wait for the end, so an exit query right after it can still find the
                   // service running.
                   service.kill();
                   reply.success(true);
                 });
}

ElevatingRunner::~ElevatingRunner() {
  service.kill();
  // Reaps the child before the QProcess member is destroyed.
  service.waitForFinished();
}

void RuntimeHarness::elevateThrough(FakeRunner& runner) {
  ServiceSupervisorOptions options;
  options.timers = _timers;
  options.environment = environment();
  options.executableDirectory = HALVYN_TEST_BIN_DIR;
  options.ownProcessId = QCoreApplication::applicationPid();
  options.releaseWaiter =
      std::make_shared<NativeRuntimeReleaseWaiter>(_timers, createNativeRuntimeSystemView());
  options.elevatedChannel = std::make_shared<RunnerElevatedServiceChannel>(runner.appMessenger());
  *supervisor = DefaultHALVYNServiceSupervisor(options);
}

// The port is read from the held socket, which relies on _heldPort being declared before _port.
RuntimeHarness::RuntimeHarness(TimerService* timers,
                               std::function<void(RuntimeControllerOptions&)> customize)
    : _timers(timers), _port(_heldPort.port()) {
  HttpClientOptions http;
  http.timers = timers;
  http.connectTimeout = Millis(3000);
  // As the app asks its controller: on this thread.
  http.loopbackOnThisThread = true;
  httpClient = std::make_shared<HttpClient>(http);

  ServiceSupervisorOptions options;
  options.timers = timers;
  options.environment = environment();
  options.executableDirectory = HALVYN_TEST_BIN_DIR;
  options.ownProcessId = QCoreApplication::applicationPid();
  options.releaseWaiter =
      std::make_shared<NativeRuntimeReleaseWaiter>(timers, createNativeRuntimeSystemView());
  supervisor = std::make_shared<DefaultHALVYNServiceSupervisor>(options);

  RuntimeControllerOptions controllerOptions;
  controllerOptions.timers = timers;
  controllerOptions.httpClient = httpClient;
  controllerOptions.supervisor = supervisor;
  controllerOptions.configWriter = createNativeRuntimeConfigWriter();
  controllerOptions.lanCredentials = &lanCredentials;
  controllerOptions.environment = environment();
  controllerOptions.controllerBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_port));
  // Runs after the defaults are filled in, so a test can replace any of them.
  if (customize) customize(controllerOptions);
  controller = std::make_unique<HALVYNRuntimeController>(controllerOptions);
}

RuntimeHarness::~RuntimeHarness() {
  // A test that failed half-way leaves no service behind.
  if (const auto pid = runtimePid(); processAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  controller.reset();
  // A wait the controller gave up on (a shutdown grace that ran out on a busy machine) resumes
  // from a queued event once the service's exit is seen: let it end here, not leak at exit.
  drainEvents();
}

EnvironmentLookup RuntimeHarness::environment() const {
  const std::string folder = appData.path().toStdString();
  // The folder is copied into the lookup, which can thus outlive the harness. Other names give
  // nothing, so variables of the machine running the test have no effect.
  return [folder](const std::string& name) -> std::optional<std::string> {
    if (name == "APPDATA") return folder;
    return std::nullopt;
  };
}

std::string RuntimeHarness::stateDirectory() const { return runtimeStateDirectory(environment()); }

std::string RuntimeHarness::statePath(const std::string& name) const {
  return joinNativePath(stateDirectory(), name);
}

fakecore::Json RuntimeHarness::coreRecord() const {
  return fakecore::readRunRecord<fakecore::Json>(statePath("fake-core-record.json"));
}

std::vector<fakecore::Json> RuntimeHarness::coreRequests(const std::string& method,
                                                         const std::string& path) const {
  std::vector<fakecore::Json> found;
  const auto record = coreRecord();
  // Covers the time before the core has written its record.
  if (!record.is_object() || !record.contains("requests")) return found;
  for (const auto& request : record["requests"]) {
    if (request.value("method", "") == method && request.value("path", "") == path) {
      found.push_back(request);
    }
  }
  return found;
}

std::int64_t RuntimeHarness::runtimePid() const {
  QFile file(QString::fromStdString(statePath("runtime.pid")));
  if (!file.open(QIODevice::ReadOnly)) return 0;
  std::int64_t pid = 0;
  parseIntegerText(trimText(file.readAll().toStdString()), &pid);
  return pid;
}

}  // namespace halvyn::test
