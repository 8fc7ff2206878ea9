/*
 * Runs the core as a child process behind a controller front, or handles a latency or validation
 * command and returns. A normal run prepares the state folder, log, pid file, core configuration
 * and process group in that order, registering undo steps that later run in reverse. The core's
 * waiting thread, the front, signals and the parent watch then report through one StopChannel to a
 * single asio loop. The first event taken from it decides the exit code; after that the front is
 * stopped, the core is killed, its output is drained and the undo steps run.
 */
#include "service_run.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "controller_server.h"
#include "core_command.h"
#include "direct_interfaces.h"
#include "latency_binding.h"
#include "runtime_state.h"

namespace halvyn::service {

namespace {

// Why the main wait ended.
struct StopEvent {
  enum class Kind { Shutdown, ParentExit, Interrupt, CoreEnded, ServerEnded };
  Kind kind;
  std::string error;  // the core's or the server's failure; empty when it ended cleanly
};

// Lets other threads deliver stop events to the main loop while it runs, and drops them once it
// has gone.
class StopChannel {
 public:
  // Keeps only a reference to the context, so close() must be called before the context goes. The
  // queue is shared because handlers already posted hold it too.
  explicit StopChannel(asio::io_context& context)
      : _context(context),
        _events(std::make_shared<ResultQueue<StopEvent>>(context.get_executor())) {}

  // May be called from any thread: the push itself is posted and runs on the loop's thread. The
  // lock is held across the post, so once close() has returned no caller is still using the
  // context.
  void deliver(StopEvent event) {
    std::lock_guard lock(_mutex);
    if (!_open) return;
    asio::post(_context, [events = _events, event = std::move(event)]() mutable {
      events->push(std::move(event));
    });
  }

  // waitAndStop calls this once, so events after the first stay in the queue unread.
  asio::awaitable<StopEvent> next() {
    auto popping = _events->pop();
    StopEvent event = co_await std::move(popping);
    co_return event;
  }

  void close() {
    std::lock_guard lock(_mutex);
    _open = false;
  }

 private:
  std::mutex _mutex;
  bool _open = true;
  asio::io_context& _context;
  std::shared_ptr<ResultQueue<StopEvent>> _events;
};

std::string directoryOf(const std::string& path) {
  std::filesystem::path parent = pathFromUtf8(path).parent_path();
  // A bare file name has no parent: "config.yaml" gives "." and "conf/config.yaml" gives "conf".
  return parent.empty() ? std::string(".") : pathToUtf8(parent);
}

// Steps registered during start-up and run at exit, last registered first.
class ExitSteps {
 public:
  // Covers the early returns. After an explicit runAll the list is empty and this does nothing.
  ~ExitSteps() { runAll(); }
  void add(std::function<void()> step) { _steps.push_back(std::move(step)); }
  void runAll() {
    while (!_steps.empty()) {
      // Taken off the list before it runs, so a step that throws is not tried again and the ones
      // registered before it still run.
      auto step = std::move(_steps.back());
      _steps.pop_back();
      try {
        step();
      } catch (...) {
        // Exit steps report nothing.
      }
    }
  }

 private:
  std::vector<std::function<void()>> _steps;
};

// The address and the channel are taken by value, so they live in the coroutine as long as it
// does; the server is only pointed to and must outlive it. The end of serving is also delivered
// after an ordinary shutdown, when the first event has already been taken.
asio::awaitable<void> serveInto(ControllerServer* server, std::string address,
                                std::shared_ptr<StopChannel> channel) {
  auto serving = server->serve(std::move(address));
  std::string result = co_await std::move(serving);
  channel->deliver({StopEvent::Kind::ServerEnded, result});
}

// The main wait: the first event decides the exit code. Then the front stops gracefully, every
// measurement still running is ended, and the core is killed; the loop runs out by itself.
asio::awaitable<void> waitAndStop(ControllerServer* server, std::shared_ptr<StopChannel> channel,
                                  CoreProcess* core, std::shared_ptr<Limit> measurements,
                                  asio::signal_set* interrupts, StopEvent* first) {
  auto waiting = channel->next();
  *first = co_await std::move(waiting);
  // Awaited to its end before the core is killed, so the core is still there while the front
  // finishes within its grace period.
  auto stopping = server->shutdown(kShutdownGrace);
  co_await std::move(stopping);
  measurements->cancel();
  core->kill();
  boost::system::error_code ignored;
  // A pending signal wait counts as work and would keep context.run() from returning.
  interrupts->cancel(ignored);
}

class ServiceRun {
 public:
  ServiceRun(ServiceEnvironment environment) : _env(std::move(environment)) {}

  int run(const std::vector<std::string>& args);

 private:
  // Returns the exit code 1, so that callers can report and leave in one statement.
  int fail(const std::string& line) {
    writeLine(line);
    return 1;
  }
  // Before the log is open, and again after the exit steps have released the writer, lines go to
  // standard error alone.
  void writeLine(const std::string& line) {
    std::string text = line + "\n";
    if (_writer) {
      _writer->write(text);
    } else if (_env.standardError) {
      _env.standardError(text);
    }
  }
  int controllerWrapper(bool protectedMode, const std::string& corePath,
                        const std::vector<std::string>& coreArgs, const std::string& configPath,
                        long parentPid);

  ServiceEnvironment _env;
  std::unique_ptr<RuntimeLog> _log;
  // Holds a plain pointer to the log, so it is declared after `_log` and destroyed before it. It
  // is shared because the core's output sink keeps a copy.
  std::shared_ptr<RuntimeOutputWriter> _writer;
};

int ServiceRun::run(const std::vector<std::string>& args) {
  // The latency commands return before any state folder, log or pid file is touched.
  if (!args.empty() && args.front() == "--icmp-latency") {
    std::ostream& out = _env.standardOutput != nullptr ? *_env.standardOutput : std::cout;
    return runLatencyCLI(args, _env.latency(), out);
  }
  // Matched only as the sole argument; with others beside it, it is passed on like a core
  // argument.
  if (args.size() == 1 && args.front() == "--icmp-latency-serve") {
    std::ostream& out = _env.standardOutput != nullptr ? *_env.standardOutput : std::cout;
    return runLatencyServe(std::cin, _env.latency(), out);
  }
  bool protectedMode = false;
  std::vector<std::string> rest;
  // The flag may stand anywhere and is taken out here, because splitRuntimeArgs hands everything
  // it does not know to the core.
  for (const std::string& arg : args) {
    if (arg == kProtectedRuntimeFlag) {
      protectedMode = true;
    } else {
      rest.push_back(arg);
    }
  }
  RuntimeArgs split;
  try {
    split = splitRuntimeArgs(rest);
  } catch (const std::exception& error) {
    return fail(error.what());
  }

  std::string corePath;
  try {
    corePath = joinPath(directoryOf(_env.ownExecutablePath()), executableName("HALVYNCore"));
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  // With an error code the check does not throw; a path that cannot be examined counts as missing.
  std::error_code missing;
  if (!std::filesystem::exists(pathFromUtf8(corePath), missing)) {
    return fail("HALVYNCore.exe was not found next to HALVYNService.exe");
  }

  // Validation runs the core directly and returns that call's result, without a log, a pid file or
  // a process group.
  if (isConfigValidation(split.coreArgs)) {
    if (protectedMode) {
      return fail("HALVYNService does not run config validation in protected runtime mode");
    }
    try {
      return _env.runInForeground(corePath, split.coreArgs);
    } catch (const std::exception& error) {
      return fail(std::string("HALVYNCore failed: ") + error.what());
    }
  }

  std::string configPath = findConfigPath(split.coreArgs);
  if (configPath.empty()) {
    return fail("HALVYNService requires -f <config> when running as controller wrapper");
  }
  return controllerWrapper(protectedMode, corePath, split.coreArgs, configPath, split.parentPid);
}

int ServiceRun::controllerWrapper(bool protectedMode, const std::string& coreProgram,
                                  const std::vector<std::string>& args,
                                  const std::string& commandLineConfig, long parentPid) {
  // Declared first, so on an early return it is destroyed after the other locals. The line written
  // by fail() therefore still reaches the log before a step closes it.
  ExitSteps exitSteps;
  std::string stateDirectory;
  try {
    // Made absolute, so a later change of the working folder does not move it. "config.yaml"
    // started in /srv/app goes through "." and "/srv/app/" and ends as "/srv/app".
    std::filesystem::path state =
        std::filesystem::absolute(pathFromUtf8(directoryOf(commandLineConfig))).lexically_normal();
    // "dir/." normalises to "dir/"; a link check on that name would look through the link.
    if (!state.has_filename() && state.has_relative_path()) state = state.parent_path();
    stateDirectory = pathToUtf8(state);
  } catch (const std::exception& error) {
    return fail(std::string("failed to resolve HALVYNService state directory: ") + error.what());
  }

  std::shared_ptr<ProtectedRuntimePlatform> platform = _env.protectedRuntime;
  auto inspect = [platform](const std::string& path) { return platform->inspectPath(path); };
  if (protectedMode) {
    try {
      // Has to come before createPrivateDirectories, which accepts a link to a folder as an
      // existing folder.
      rejectLinkedStateFiles(inspect, stateDirectory);
    } catch (const std::exception& error) {
      return fail(std::string("unsafe HALVYNService state directory: ") + error.what());
    }
  }

  // The state folder is held from here to the end: the log's rotations, the pid file and, in
  // protected mode, the reloads go through this hold, so a link put in its place later leads
  // nowhere.
  std::shared_ptr<StateDirectory> stateFolder;
  try {
    createPrivateDirectories(stateDirectory);
    stateFolder = StateDirectory::open(stateDirectory);
    _log = RuntimeLog::open(stateFolder, kRuntimeLogMaxBytes);
  } catch (const std::exception& error) {
    return fail(std::string("failed to open HALVYNService startup log: ") + error.what());
  }
  _writer = std::make_shared<RuntimeOutputWriter>(_log.get(), _env.standardError);
  // Registered first and so run last: the other steps finish before the log is closed. Resetting
  // the writer first sends later lines to standard error instead of a closed log.
  exitSteps.add([this] {
    _writer.reset();
    _log->close();
  });

  try {
    RuntimePidFile pidFile = writeRuntimePid(stateFolder, _env.currentProcessId());
    exitSteps.add(pidFile.remove);
  } catch (const std::exception& error) {
    return fail(std::string("failed to write HALVYNService PID file: ") + error.what());
  }

  // Runs before this run writes its own copy, so that copy is not among the leftovers being
  // cleaned.
  cleanupStaleCoreConfigs(stateDirectory);
  std::string workDirectory = stateDirectory;
  std::string core = coreProgram;
  std::string configPath = commandLineConfig;
  std::string allowedReloadDirectory;
  // Protected mode replaces the work folder, the core program and the configuration with the
  // staged ones. Reloads stay tied to the original state folder; in normal mode the allowed reload
  // folder remains empty.
  if (protectedMode) {
    try {
      std::shared_ptr<RuntimeOutputWriter> writer = _writer;
      ProtectedRuntime staged = prepareProtectedRuntime(
          *platform, commandLineConfig, directoryOf(_env.ownExecutablePath()),
          _env.expectedThumbprint, [writer](std::string_view text) { writer->write(text); });
      cleanupStaleCoreConfigs(staged.directory);
      workDirectory = staged.directory;
      core = staged.coreProgram;
      configPath = staged.config;
      allowedReloadDirectory = stateDirectory;
    } catch (const std::exception& error) {
      return fail(std::string("failed to prepare protected HALVYN runtime: ") + error.what());
    }
  }

  std::string config;
  try {
    // In protected mode this is the staged configuration, not the path from the command line.
    config = readWholeFile(configPath);
  } catch (const std::exception& error) {
    return fail(std::string("failed to read HALVYNService config: ") + error.what());
  }
  ProxyConfigInfo info;
  try {
    info = parseProxyConfig(config);
  } catch (const std::exception& error) {
    return fail(std::string("failed to parse HALVYNService config: ") + error.what());
  }
  if (info.secret.empty()) {
    // Without a secret the front would let any local program drive the core.
    return fail("failed to parse HALVYNService config: secret is missing");
  }
  // The core's private port stays held for the run, so that nothing else is handed it before the
  // core listens on it.
  std::optional<LoopbackPortHold> internalPort;
  std::string internalAddress;
  try {
    // The hold is an optional so that it can be built inside the try block and still live until
    // the function returns.
    internalPort.emplace(listenerShouldReuseAddress());
    internalAddress = internalPort->address();
  } catch (const std::exception& error) {
    return fail(std::string("failed to reserve internal controller address: ") + error.what());
  }
  std::string coreConfig;
  try {
    // The core is given the private address; the address from the user's configuration is kept for
    // the front, which listens on it further down.
    coreConfig = writeCoreConfig(config, internalAddress, info.secret, workDirectory);
  } catch (const std::exception& error) {
    return fail(std::string("failed to prepare HALVYNCore config: ") + error.what());
  }
  // Registered as soon as the copy exists, so every later failure removes it. The manager's step
  // is added after this one and therefore runs first.
  exitSteps.add([coreConfig] {
    std::error_code ignored;
    std::filesystem::remove(pathFromUtf8(coreConfig), ignored);
  });

  CoreLaunch launch{core, coreArguments(args, coreConfig, workDirectory),
                    protectedMode ? workDirectory : std::string()};
  std::shared_ptr<ProcessManager> manager;
  try {
    manager = _env.newProcessManager();
  } catch (const std::exception& error) {
    return fail(std::string("failed to create HALVYNCore process manager: ") + error.what());
  }
  exitSteps.add([manager] { manager->close(); });

  // A separate copy for the core's output, because the exit step clears only the member.
  std::shared_ptr<RuntimeOutputWriter> writer = _writer;
  auto sink =
      std::make_shared<CoreOutputSink>([writer](std::string_view chunk) { writer->write(chunk); });
  std::unique_ptr<CoreProcess> coreProcess;
  try {
    coreProcess = startCoreInGroup(*manager, launch, sink);
  } catch (const CoreAttachError& error) {
    return fail(std::string("failed to attach HALVYNCore to process manager: ") + error.what());
  } catch (const std::exception& error) {
    return fail(std::string("failed to start HALVYNCore: ") + error.what());
  }

  asio::io_context context;
  auto channel = std::make_shared<StopChannel>(context);
  CoreProcess* corePointer = coreProcess.get();
  // The wait blocks, so it needs a thread of its own. Destroying a joinable std::thread ends the
  // program, so a new early return below this point would have to join it first.
  std::thread coreWaiter([corePointer, channel] {
    std::string ended = corePointer->wait();
    channel->deliver({StopEvent::Kind::CoreEnded, ended});
  });

  std::atomic<bool> shutdownRequested{false};
  FrontSettings front;
  front.internalAddress = internalAddress;
  front.secret = info.secret;
  front.workDirectory = workDirectory;
  front.allowedReloadDirectory = allowedReloadDirectory;
  if (protectedMode) front.reloadDirectory = stateFolder;
  // Repeated requests deliver one event: exchange returns false only the first time. The flag is
  // captured by reference and is declared before the server, so it outlives it.
  front.requestShutdown = [channel, &shutdownRequested] {
    if (!shutdownRequested.exchange(true)) channel->deliver({StopEvent::Kind::Shutdown, {}});
  };
  // The interface source is made by the first measurement and the TLS roots are loaded by the
  // first host name to resolve (on the front's thread), so that a service nobody asks for a
  // latency test keeps them out of memory.
  auto latencyEnvironment = std::make_shared<std::optional<DirectLatencyEnvironment>>();
  auto measurements = Limit::create(context.get_executor(), std::nullopt);
  // Copies of this function share one environment through the shared pointer. Filling it takes no
  // lock, which works because only one thread runs the loop.
  front.measure = [latencyEnvironment, makeLatency = _env.latency, measurements](
                      std::string host, int port, std::chrono::milliseconds timeout) {
    if (!*latencyEnvironment) *latencyEnvironment = makeLatency();
    return measureDirectLatency(**latencyEnvironment, std::move(host), timeout, measurements, port);
  };
  ControllerServer server(context, front);
  // Only queues the start; nothing is served until context.run() below.
  asio::co_spawn(context, serveInto(&server, normalizeListenAddr(info.controllerAddress), channel),
                 asio::detached);

  asio::signal_set interrupts(context);
  for (int signal : interruptSignals()) {
    boost::system::error_code ignored;
    // A signal that cannot be registered is skipped and does not stop the start.
    interrupts.add(signal, ignored);
  }
  // One wait is enough, since the first signal already starts the stop. When waitAndStop cancels
  // it, the handler gets an error and delivers nothing.
  interrupts.async_wait([channel](const boost::system::error_code& error, int) {
    if (!error) channel->deliver({StopEvent::Kind::Interrupt, {}});
  });

  std::unique_ptr<ParentWatch> parentWatch = _env.watchParent(parentPid, [channel] {
    channel->deliver({StopEvent::Kind::ParentExit, {}});
  });

  // Overwritten by waitAndStop through the pointer; it is read only after the loop has ended.
  StopEvent first{StopEvent::Kind::Shutdown, {}};
  asio::co_spawn(context,
                 waitAndStop(&server, channel, corePointer, measurements, &interrupts, &first),
                 asio::detached);
  context.run();
  // From here on a late event, such as the core's end after it was killed, is dropped instead of
  // posted to a loop that no longer runs.
  channel->close();
  parentWatch.reset();
  coreProcess->kill();
  // Everything the core wrote reaches the log before the line that says how it ended.
  (void)coreProcess->wait();
  coreProcess->finishOutput();

  // A requested shutdown, an interrupt, the parent's exit and a clean end give 0. Only a core or
  // server that ended first and with an error text gives 1.
  int code = 0;
  if (first.kind == StopEvent::Kind::CoreEnded && !first.error.empty()) {
    writeLine("HALVYNCore stopped: " + first.error);
    code = 1;
  } else if (first.kind == StopEvent::Kind::ServerEnded && !first.error.empty()) {
    writeLine("HALVYNService controller stopped: " + first.error);
    code = 1;
  }

  boost::system::error_code ignored;
  // Gives the signals back their default action, so another interrupt during the remaining
  // clean-up ends the process at once.
  interrupts.clear(ignored);
  // Has to follow the lines written above, because its last step closes the log.
  exitSteps.runAll();  // closes the group, removes the copy and the pid file, closes the log
  coreWaiter.join();
  return code;
}

}  // namespace

// Takes out the parent flag with its value and keeps the other arguments in order: "-f a.yaml"
// followed by the flag and "42" leaves "-f a.yaml" and a parent id of 42. If the flag is repeated,
// the last value counts.
RuntimeArgs splitRuntimeArgs(const std::vector<std::string>& args) {
  RuntimeArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != kParentPidFlag) {
      out.coreArgs.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size()) throw std::runtime_error("--halvyn-parent-pid requires a process ID");
    std::int64_t pid = 0;
    // Process ids are 32-bit on both systems (pid_t, DWORD); a larger number would be cut down
    // to some other process's id.
    if (!parseDecimalInteger(args[i + 1], pid) || pid < 1 || pid > kMaxProcessId) {
      throw std::runtime_error("invalid HALVYN parent process ID");
    }
    out.parentPid = static_cast<long>(pid);
    // Steps over the value, so that the process ID does not end up among the core's arguments.
    ++i;
  }
  return out;
}

// Compares whole arguments at any position, without regard to the option before them.
bool isConfigValidation(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "-t" || arg == "--test" || arg == "test") return true;
  }
  return false;
}

// Most entries are functions stored for later, so nothing is measured or started here. The
// protected platform and the expected thumbprint are fetched at once.
ServiceEnvironment systemServiceEnvironment() {
  ServiceEnvironment environment;
  environment.ownExecutablePath = ownExecutablePath;
  environment.currentProcessId = currentProcessId;
  environment.newProcessManager = newCoreProcessManager;
  environment.runInForeground = runInForeground;
  environment.protectedRuntime = makeProtectedRuntimePlatform();
  environment.watchParent = waitForParentExit;
  environment.latency = systemDirectLatencyEnvironment;
  environment.expectedThumbprint = releaseSignerThumbprint();
  environment.standardError = [](std::string_view text) {
    // The length is passed explicitly because a string_view need not end in a null character. The
    // flush gets the text out even if the process ends abruptly.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  environment.standardOutput = &std::cout;
  return environment;
}

// Each call builds its own ServiceRun, so the log and writer of one run are not carried into the
// next.
int run(const std::vector<std::string>& args, ServiceEnvironment environment) {
  ServiceRun service(std::move(environment));
  return service.run(args);
}

}  // namespace halvyn::service
