// Resident memory after 5 s of idling: the runner with the app library against the demo backend,
// holding a guest grant of 1,000 nodes, beside a bare Qt Widgets window with a 1,000-row list,
// both on one private X server (Xvfb). The counters are RSS in MiB; the goal is a runner at most
// 1.5 times the bare window. Run it from a build without sanitizers (the `dev` preset):
//   cmake --build --preset dev --target runner_idle_memory_bench
//   build/dev/bench/runner_idle_memory_bench
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <memory>

namespace {

QString gDisplay;
std::unique_ptr<QTemporaryDir> gHome;
double gBareRssMiB = 0;

QProcessEnvironment environment() {
  QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
  variables.insert("QT_QPA_PLATFORM", "xcb");
  variables.insert("DISPLAY", gDisplay);
  variables.insert("HOME", gHome->path());
  variables.insert("XDG_CONFIG_HOME", gHome->filePath("config"));
  variables.insert("XDG_DATA_HOME", gHome->filePath("data"));
  variables.insert("XDG_RUNTIME_DIR", gHome->filePath("run"));
  return variables;
}

double rssMiB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) {
      return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
  }
  return -1;
}

// Waits until `process` has written `text` (on either stream) or `limitMs` passed.
bool waitForOutput(QProcess& process, QByteArray& seen, const QByteArray& text, int limitMs) {
  for (int waited = 0; !seen.contains(text) && waited < limitMs; waited += 100) {
    process.waitForReadyRead(100);
    seen += process.readAll();
    if (process.state() == QProcess::NotRunning) break;
  }
  return seen.contains(text);
}

quint16 freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

void idleRss(benchmark::State& state, QProcess& process, QByteArray& seen, const QByteArray& ready,
             double* out) {
  if (!waitForOutput(process, seen, ready, 60000)) {
    state.SkipWithError(("not ready: " + seen.right(400)).constData());
    return;
  }
  QThread::sleep(5);
  *out = rssMiB(process.processId());
}

void BM_BareListWindowIdleRss(benchmark::State& state) {
  double rss = -1;
  for (auto _ : state) {
    QProcess window;
    window.setProcessEnvironment(environment());
    window.setProcessChannelMode(QProcess::MergedChannels);
    window.start(BARE_LIST_WINDOW_PROGRAM, {});
    QByteArray seen;
    idleRss(state, window, seen, "First frame painted", &rss);
    window.kill();
    window.waitForFinished();
  }
  gBareRssMiB = rss;
  state.counters["rss_mib"] = rss;
}

void BM_RunnerWithThousandNodesIdleRss(benchmark::State& state) {
  double rss = -1;
  for (auto _ : state) {
    QTemporaryDir demoState;
    QProcess backend;
    backend.setProcessChannelMode(QProcess::MergedChannels);
    const QString argsFile = demoState.filePath("client-args");
    backend.start(DEMO_BACKEND_PROGRAM, {"--state", demoState.filePath("state"), "--client-args",
                                         argsFile, "--guest-nodes", "1000"});
    QByteArray backendSeen;
    if (!waitForOutput(backend, backendSeen, "demo account:", 30000)) {
      state.SkipWithError("the demo backend did not start");
      return;
    }
    QFile file(argsFile);
    file.open(QIODevice::ReadOnly);
    QStringList arguments;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (!line.isEmpty()) arguments << QString::fromUtf8(line);
    }
    arguments << "--dev-data-dir=" + demoState.filePath("client")
              << QStringLiteral("--dev-controller-port=%1").arg(freePort());

    QProcess runner;
    runner.setProcessEnvironment(environment());
    runner.setProcessChannelMode(QProcess::MergedChannels);
    runner.start(HALVYN_RUNNER_PROGRAM, arguments);
    QByteArray seen;
    // Ready once the grant with its 1,000 nodes went out and the window has painted.
    if (waitForOutput(backend, backendSeen, "guest grant issued (1000 nodes)", 60000)) {
      idleRss(state, runner, seen, "First frame painted", &rss);
    } else {
      state.SkipWithError("no guest grant was asked for");
    }
    runner.terminate();
    if (!runner.waitForFinished(30000)) runner.kill();
    backend.kill();
    backend.waitForFinished();
  }
  state.counters["rss_mib"] = rss;
  if (gBareRssMiB > 0) state.counters["ratio_to_bare_list"] = rss / gBareRssMiB;
}

BENCHMARK(BM_BareListWindowIdleRss)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RunnerWithThousandNodesIdleRss)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  gHome = std::make_unique<QTemporaryDir>();
  for (const char* folder : {"config", "data", "run"}) QDir(gHome->path()).mkpath(folder);
  QFile::setPermissions(gHome->filePath("run"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  QProcess xvfb;
  const QString server = QStandardPaths::findExecutable("Xvfb");
  if (server.isEmpty()) {
    std::fprintf(stderr, "Xvfb is needed (scripts/setup installs it)\n");
    return 1;
  }
  xvfb.start(server, {"-displayfd", "1", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"});
  if (!xvfb.waitForStarted() || !xvfb.waitForReadyRead(20000)) return 1;
  gDisplay = ":" + QString::fromLatin1(xvfb.readLine().trimmed());

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  xvfb.kill();
  xvfb.waitForFinished();
  return 0;
}
