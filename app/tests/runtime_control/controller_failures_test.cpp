// How a start, a stop and a leftover runtime fail, with the real HALVYNService and fake core.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "l10n/runtime_error_text.h"
#include "models/runtime_errors.h"
#include "runtime_control/runtime_harness.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

void writeFile(const std::string& path, const QByteArray& bytes) {
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

TEST(StartupFailure, CoreExitShowsItsRedactedLogTail) {
  QtTimerService timers;
  ScopedEnvironment script(
      {{"HALVYN_FAKE_CORE_EXIT_CODE", "1"},
       {"HALVYN_FAKE_CORE_STDERR",
        "level=fatal msg=\"bad config\"\nsecret: {secret}\nAuthorization: Bearer {secret}\n"
        "core echoes {secret} plainly\n\xff\xfe broken bytes"}});
  RuntimeHarness harness(&timers);
  const std::string error = taskError(harness.startRule());
  SCOPED_TRACE(error);
  EXPECT_EQ(error.rfind("HALVYNService exited with exit code ", 0), 0u);
  EXPECT_NE(error.find(" during startup: "), std::string::npos);
  EXPECT_NE(error.find("bad config"), std::string::npos);
  EXPECT_NE(error.find("broken bytes"), std::string::npos);
  EXPECT_EQ(error.find(harness.controller->controllerSecret()), std::string::npos);
  EXPECT_FALSE(harness.controller->hasService());
  EXPECT_TRUE(harness.controller->runtimeBusy());
  EXPECT_FALSE(processAlive(harness.runtimePid()));
}

TEST(StartupFailure, TheLanPasswordOfAFirstStartIsTakenOut) {
  QtTimerService timers;
  RuntimeHarness harness(&timers);
  // The password this first start with LAN sharing writes into the configuration.
  const std::string password = runTask(harness.lanCredentials.ensureLoaded());
  ASSERT_FALSE(password.empty());
  ScopedEnvironment script({{"HALVYN_FAKE_CORE_EXIT_CODE", "1"},
                            {"HALVYN_FAKE_CORE_STDERR", "authentication: [\"halvyn:" + password +
                                                            "\"] refused " + password + "\n"}});
  const std::string error = taskError(
      harness.controller->start(true, true, runtimeManifest(), 20260, ProxyMode::rule, tokyoNode(),
                                AccountRoutingSnapshot::empty(), ProtocolScene::automatic, false));
  SCOPED_TRACE(error);
  EXPECT_EQ(error.rfind("HALVYNService exited with exit code 1 during startup: ", 0), 0u);
  EXPECT_NE(error.find("refused [redacted]"), std::string::npos);
  EXPECT_EQ(error.find(password), std::string::npos);
}

// The controller port taken by another program: the service cannot serve it and ends at once.
TEST(StartupFailure, AControllerPortInUseNamesThePortWithTheDetailKept) {
  QtTimerService timers;
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  RuntimeHarness harness(&timers, [&taken](RuntimeControllerOptions& options) {
    options.controllerBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(taken.serverPort()));
  });
  std::exception_ptr failure;
  try {
    runTask(harness.startRule());
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  // The whole text, for the runtime log: the head and the service's own words.
  const std::string detail = formatRuntimeError(failure);
  SCOPED_TRACE(detail);
  EXPECT_EQ(detail.rfind("HALVYNService exited with exit code 1 during startup: ", 0), 0u);
  EXPECT_NE(QString::fromStdString(detail).toLower().indexOf("address already in use"), -1);
  // What a toast shows: one line that names the port.
  const std::string port = std::to_string(taken.serverPort());
  EXPECT_EQ(formatLocalizedRuntimeError("en", failure),
            "Port " + port + " is already in use by another program");
  EXPECT_EQ(formatLocalizedRuntimeError("zh", failure), "端口 " + port + " 已被其他程序占用");
  EXPECT_FALSE(harness.controller->hasService());
}

// Another program on the mixed port: the core cannot listen, the service ends, and the toast
// names the port instead of the exit code.
TEST(StartupFailure, AMixedPortInUseIsNamedInTheToast) {
  QtTimerService timers;
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  ScopedEnvironment relay({{"HALVYN_FAKE_CORE_RELAY", std::string("1")}});
  RuntimeHarness harness(&timers);
  std::exception_ptr failure;
  try {
    runTask(harness.controller->start(true, false, runtimeManifest(), taken.serverPort(),
                                      ProxyMode::rule, tokyoNode(), AccountRoutingSnapshot::empty(),
                                      ProtocolScene::automatic, false));
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  SCOPED_TRACE(formatRuntimeError(failure));
  const std::string port = std::to_string(taken.serverPort());
  EXPECT_EQ(formatLocalizedRuntimeError("en", failure),
            "Port " + port + " is already in use by another program");
  EXPECT_EQ(formatLocalizedRuntimeError("zh", failure), "端口 " + port + " 已被其他程序占用");
}

// A running core asked to move its mixed port onto one another program holds refuses, and its
// reason reaches the text.
TEST(LiveChangeFailure, AMixedPortInUseIsNamed) {
  QtTimerService timers;
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const quint16 mixedPort = probe.serverPort();
  probe.close();
  ScopedEnvironment relay({{"HALVYN_FAKE_CORE_RELAY", std::string("1")}});
  RuntimeHarness harness(&timers);
  runTask(harness.controller->start(true, false, runtimeManifest(), mixedPort, ProxyMode::rule,
                                    tokyoNode(), AccountRoutingSnapshot::empty(),
                                    ProtocolScene::automatic, false));
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  const std::string error = taskError(harness.controller->applyMixedPort(taken.serverPort()));
  SCOPED_TRACE(error);
  EXPECT_EQ(portInUseOf(error), taken.serverPort());
  EXPECT_EQ(harness.controller->activeMixedPort(), mixedPort);
  runTask(harness.controller->stop());
}

// Where the port sits in the words of the systems and cores that report it.
TEST(PortInUseText, ThePortNamedBeforeTheSystemsWords) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"cannot listen on 127.0.0.1:18080: Address already in use", 18080},
      {"listen tcp 127.0.0.1:20260: bind: address already in use", 20260},
      {"listen tcp [::1]:7890: bind: Only one usage of each socket address "
       "(protocol/network address/port) is normally permitted.",
       7890},
      {"HALVYNService controller returned 500: mixed port 18080 is in use", 18080},
      {"HALVYNService exited with exit code 1 during startup: level=info\nstarting\n"
       "fatal: listen 127.0.0.1:9090: EADDRINUSE",
       9090},
      // A port on another line, none at all, or no word of a port in use.
      {"listening on 127.0.0.1:7890\nbind: address already in use", std::nullopt},
      {"Address already in use", std::nullopt},
      {"HALVYNService controller returned 409", std::nullopt},
      {"connect 127.0.0.1:7890: connection refused", std::nullopt},
      {"mixed port 99999 is in use", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(portInUseOf(text), port) << text;
}

TEST(StartupFailure, LogTailText) {
  QtTimerService timers;
  RuntimeHarness harness(&timers);
  auto& controller = *harness.controller;
  const std::string config = harness.statePath("halvynservice.yaml");
  QDir().mkpath(QString::fromStdString(harness.stateDirectory()));

  EXPECT_EQ(controller._formatStartupFailure(config, 1),
            "HALVYNService exited with exit code 1 during startup");

  writeFile(harness.statePath("startup.log"),
            "core: secret:  abc123 rest\nSECRET:xyz\nauthorization: bearer tok.en other\n");
  EXPECT_EQ(controller._formatStartupFailure(config, 1),
            "HALVYNService exited with exit code 1 during startup: core: secret:  [redacted] "
            "rest\nSECRET:[redacted]\nauthorization: bearer [redacted] other");

  // Bytes that are not UTF-8 are replaced; the rest of the tail stays.
  writeFile(harness.statePath("startup.log"), "fatal \xc3\x28 end");
  EXPECT_EQ(controller._formatStartupFailure(config, 2),
            "HALVYNService exited with exit code 2 during startup: fatal \xef\xbf\xbd( end");

  writeFile(harness.statePath("startup.log"), QByteArray(904, 'a') + QByteArray(4096, 'b'));
  EXPECT_EQ(controller._formatStartupFailure(config, 3),
            "HALVYNService exited with exit code 3 during startup: " + std::string(4096, 'b'));
}

TEST(StartupFailure, SilentControllerFailsAfterTheLastPoll) {
  VirtualClock clock;
  ScopedEnvironment script({{"HALVYN_FAKE_CORE_FAIL", std::string("GET /configs=502")}});
  RuntimeHarness harness(&clock);
  std::string error;
  bool done = false;
  auto run = [](RuntimeHarness* h, std::string* out, bool* fin) -> QCoro::Task<void> {
    try {
      co_await h->startRule();
    } catch (const std::exception& e) {
      *out = e.what();
    }
    *fin = true;
  }(&harness, &error, &done);
  std::int64_t servicePid = 0;
  for (int step = 0; !done && step < 200000; ++step) {
    // Once the controller has dropped the silent service, virtual time waits for it to be gone:
    // the stale-runtime and release waits must not run out while the kill is still on its way.
    const bool dying = servicePid && !harness.controller->hasService() && processAlive(servicePid);
    if (!dying) clock.advance(Millis(50));
    if (!servicePid) servicePid = harness.runtimePid();
    QCoreApplication::processEvents();
    QThread::usleep(200);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(error, "HALVYNService controller is not ready");
  EXPECT_FALSE(harness.controller->hasService());
  EXPECT_FALSE(processAlive(servicePid));
}

TEST(Stop, FailedDirectModeChangeStillStops) {
  QtTimerService timers;
  ScopedEnvironment script({{"HALVYN_FAKE_CORE_FAIL", std::string("PATCH /configs=500")}});
  RuntimeHarness harness(&timers);
  runTask(harness.startRule());
  const std::int64_t servicePid = harness.runtimePid();
  runTask(harness.controller->stop());
  EXPECT_FALSE(harness.controller->hasService());
  EXPECT_FALSE(harness.controller->runtimeBusy());
  EXPECT_EQ(harness.coreRequests("PATCH", "/configs").size(), 1u);
  EXPECT_FALSE(processAlive(servicePid));
}

// A service left running by an app that was killed: not our child, named in runtime.pid, with
// the configuration of the earlier run beside it.
std::int64_t startStaleService(RuntimeHarness& harness, const std::string& secret) {
  QDir().mkpath(QString::fromStdString(harness.stateDirectory()));
  const std::string config = harness.statePath("halvynservice.yaml");
  writeFile(config, QByteArray::fromStdString("mixed-port: 20261\nexternal-controller: 127.0.0.1:" +
                                              std::to_string(harness.port()) +
                                              "\nsecret: " + secret + "\n"));
  qint64 pid = 0;
  EXPECT_TRUE(QProcess::startDetached(QStringLiteral(HALVYN_TEST_BIN_DIR "/HALVYNService"),
                                      {"-f", QString::fromStdString(config)}, QString(), &pid));
  EXPECT_TRUE(spinUntil([&] { return harness.runtimePid() == pid; }));
  // Listening, so that what follows meets the service itself.
  EXPECT_TRUE(spinUntil([&] {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, harness.port());
    return probe.waitForConnected(200);
  }));
  return pid;
}

TEST(StaleRuntime, AServiceOfAKilledRunIsAskedToGoAndReleased) {
  QtTimerService timers;
  RuntimeHarness harness(&timers);
  const std::int64_t stale = startStaleService(harness, "stale-secret");
  runTask(harness.controller->start(true, false, runtimeManifest(), 20260, ProxyMode::rule,
                                    tokyoNode(), AccountRoutingSnapshot::empty(),
                                    ProtocolScene::automatic, false));
  EXPECT_TRUE(spinUntil([&] { return !processAlive(stale); }));
  EXPECT_NE(harness.runtimePid(), stale);
  EXPECT_TRUE(processAlive(harness.runtimePid()));
  runTask(harness.controller->stop());
}

TEST(StaleRuntime, AServiceThatRefusesTheRequestIsStoppedByForce) {
  QtTimerService timers;
  RuntimeHarness harness(&timers);
  const std::int64_t stale = startStaleService(harness, "stale-secret");
  // The configuration beside it no longer names its secret: the shutdown request is refused.
  writeFile(harness.statePath("halvynservice.yaml"),
            QByteArray::fromStdString("external-controller: 127.0.0.1:" +
                                      std::to_string(harness.port()) + "\nsecret: other\n"));
  EXPECT_FALSE(runTask(harness.supervisor->requestStaleServiceShutdown()));
  runTask(harness.supervisor->cleanupStaleServices());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(harness.statePath("runtime.pid"))) &&
               processAlive(harness.runtimePid()));
  EXPECT_TRUE(spinUntil([&] { return !processAlive(stale); }));
}

}  // namespace
}  // namespace halvyn::test
