/*
 * Answers the app's runtime calls: inspecting network routes, and launching, querying and
 * terminating an elevated service process. The handler dispatches on the method name, and the
 * launch path checks its arguments before the launcher is called. A successful launch stores the
 * process in _held, the state the later calls share; queries and terminations go ahead only when
 * the caller's pid matches it. A reported exit or endHeldProcess empties _held, and a newer launch
 * replaces it.
 */
#include "runtime_channel.h"

#include <QDir>
#include <QFileInfo>

#include "native_channels.h"

namespace halvyn::runner {

namespace {

constexpr char kNotOwned[] = "Elevated runtime is not owned";

}  // namespace

RuntimeChannelHandler::RuntimeChannelHandler(Environment environment, ElevatedLauncher& launcher,
                                             RouteInspector& routes)
    : _environment(std::move(environment)), _launcher(launcher), _routes(routes) {}

RuntimeChannelHandler::~RuntimeChannelHandler() = default;

QString RuntimeChannelHandler::serviceProgramName() {
#if defined(Q_OS_WIN)
  return "HALVYNService.exe";
#else
  return "HALVYNService";
#endif
}

void RuntimeChannelHandler::handle(MethodCall call, PendingReply reply) {
  // Tested before the method name, so a smoke-test run reaches neither the launcher nor the route
  // inspector, and even an unknown method gets this error.
  if (_environment.smokeTest) {
    reply.error(kSmokeTestDisabled, "Runtime is disabled during startup verification");
    return;
  }
  if (call.method == "inspectNetworkRoutes") {
    RouteInspection inspection = _routes.inspect();
    if (inspection.status == 0) {
      reply.success(std::move(inspection.routes));
    } else {
      reply.error("route-inspection-failed", "Unable to inspect Windows network routes",
                  ChannelValue::int32(std::int32_t(inspection.status)));
    }
  } else if (call.method == "launchElevated") {
    launchElevated(call.argument, reply);
  } else if (call.method == "queryElevatedExit") {
    queryElevatedExit(call.argument, reply);
  } else if (call.method == "terminateElevated") {
    terminateElevated(call.argument, reply);
  } else {
    reply.notImplemented();
  }
}

// The service may start only from the runner's own folder or its "bin" folder: the path the app
// sends must name one of those two files. Answers the file's canonical path, or empty.
QString RuntimeChannelHandler::allowedServicePath(const QString& requested) const {
  if (requested.isEmpty()) return {};
  const QFileInfo asked(requested);
  // A relative path is refused because its meaning would depend on the current directory.
  if (!asked.isAbsolute() || !asked.isFile()) return {};
  const QDir folder(_environment.runnerFolder);
  for (const QString& candidate :
       {folder.filePath(serviceProgramName()), folder.filePath("bin/" + serviceProgramName())}) {
    const QFileInfo allowed(candidate);
    // The answer is built from the matching candidate, not from the text the app sent, so the
    // launch uses a path the runner composed itself.
    if (allowed.isFile() && allowed == asked) return allowed.canonicalFilePath();
  }
  return {};
}

void RuntimeChannelHandler::launchElevated(const ChannelValue& argument, PendingReply& reply) {
  if (!argument.isMap()) {
    reply.error(kInvalidArguments, "Runtime arguments are missing");
    return;
  }
  const ChannelValue* executable = argument.get("executable");
  const ChannelValue* config = argument.get("config");
  const ChannelValue* monitorParent = argument.get("monitorParent");
  // A missing key gives a null pointer, so this test must come before the type checks that
  // dereference all three. The monitorParent key is required even when its value is false.
  if (!executable || !config || !monitorParent) {
    reply.error(kInvalidArguments, "Runtime paths are missing");
    return;
  }
  if (!executable->isString() || !config->isString() || !monitorParent->isBool()) {
    reply.error(kInvalidArguments, "Runtime paths are invalid");
    return;
  }
  const QString configPath = strictUtf8Path(config->asString());
  if (configPath.isEmpty() || configPath.contains('"')) {
    reply.error(kInvalidArguments, "Runtime config path is invalid");
    return;
  }
  const QString servicePath = allowedServicePath(strictUtf8Path(executable->asString()));
  if (servicePath.isEmpty()) {
    reply.error(kInvalidArguments, "Runtime executable is not allowed");
    return;
  }
  std::vector<std::string> arguments = {"--halvyn-protected-runtime", "-f",
                                        QDir::toNativeSeparators(configPath).toStdString()};
  // With runnerPid 1234 the list ends in "--halvyn-parent-pid", "1234"; when monitorParent is
  // false both entries are left out.
  if (monitorParent->asBool()) {
    arguments.push_back("--halvyn-parent-pid");
    arguments.push_back(std::to_string(_environment.runnerPid));
  }
  ElevatedLauncher::Result started =
      _launcher.launch(QDir::toNativeSeparators(servicePath).toStdString(), arguments);
  // A failed launch returns before _held is assigned, so a service held from an earlier launch
  // stays held and can still be queried.
  if (!started.process) {
    reply.error("elevation-failed", "Windows rejected runtime elevation",
                ChannelValue::int32(started.error));
    return;
  }
  // A service held from an earlier launch is let go (not ended): the new one is the runner's.
  _held = std::move(started.process);
  reply.success(ChannelValue::int64(_held->pid()));
}

// True only while a process is held and the argument names its pid. Callers rely on this to
// dereference _held without a null check of their own.
bool RuntimeChannelHandler::ownsProcess(const ChannelValue& argument) const {
  const ChannelValue* pid = argument.get("pid");
  if (!pid || !pid->isInteger() || !_held) return false;
  const std::int64_t value = *pid->toInteger();
  // The range is checked before the narrowing cast: 4294967297 would otherwise become 1 and match
  // a held process whose pid is 1.
  if (value < 1 || value > 4294967295LL) return false;
  return std::uint32_t(value) == _held->pid();
}

void RuntimeChannelHandler::queryElevatedExit(const ChannelValue& argument, PendingReply& reply) {
  if (!ownsProcess(argument)) {
    reply.error("unknown-runtime", kNotOwned);
    return;
  }
  const ElevatedProcess::Status status = _held->poll();
  switch (status.state) {
    case ElevatedProcess::State::Running:
      // A success without a value means still running; an exited process answers with its exit
      // code instead, which may be 0.
      reply.success();
      return;
    // The process stays held here, so the app can query the same pid again.
    case ElevatedProcess::State::QueryFailed:
      reply.error("runtime-query-failed", "Unable to inspect elevated runtime",
                  ChannelValue::int32(status.error));
      return;
    case ElevatedProcess::State::Exited:
      // Releasing the process makes the exit code a one-time answer: another query for this pid
      // gets "unknown-runtime". The status is a local copy, so its exit code outlives the reset.
      _held.reset();
      reply.success(ChannelValue::int64(std::int64_t(status.exitCode)));
      return;
  }
}

void RuntimeChannelHandler::terminateElevated(const ChannelValue& argument, PendingReply& reply) {
  if (!ownsProcess(argument)) {
    reply.error("unknown-runtime", kNotOwned);
    return;
  }
  // The handle stays held, so a later query reports the exit code and releases it.
  reply.success(_held->terminate(1));
}

// Does nothing when no process is held, so it can be called repeatedly. Termination is requested
// before the bounded wait, and the handle is released last because both calls need it.
void RuntimeChannelHandler::endHeldProcess() {
  if (!_held) return;
  _held->terminate(0);
  _held->waitForExit(2000);
  _held.reset();
}

}  // namespace halvyn::runner
