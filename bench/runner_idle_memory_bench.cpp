// Resident memory after 5 s of idling: the runner with the app library against the demo backend
// with 1,000 nodes loaded, beside a bare Qt Widgets window with a 1,000-row list, all on one
// private X server (Xvfb). Two starts of the runner are measured: signed in to the demo account
// (its 1,000 nodes; the benchmark signs in against the demo itself and stores the session where
// the app reads it at start) and as a guest whose grant lists 1,000 nodes. The counters are RSS in
// MiB; the goal is a signed-in runner at most 1.5 times the bare window. Run it from an optimised
// build with the developer switches (a plain Release folder, or the `dev` preset):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target runner_idle_memory_bench app
//   build-bench/bench/runner_idle_memory_bench
// For a closer look: RUNNER_IDLE_MEMORY_TRACE=1 prints each second's RSS and
// RUNNER_IDLE_MEMORY_KEEP=DIR keeps each process's memory map and output.
// RUNNER_IDLE_MEMORY_WRAP=PROGRAM starts the runner as `PROGRAM runner arguments...` (a script that
// sets up a heap profiler and execs the rest) and kills it where it is measured, so that what the
// profiler saw alive at the end is what was alive then. RUNNER_IDLE_MEMORY_SECONDS=N idles N s
// instead of 5; with a wrapper the waits for the first frame and the nodes are ten times as long
// (a program under a profiler such as callgrind runs many times slower).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSysInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <memory>

#include "base/async/clock.h"
#include "base/platform/data_protector.h"
#include "base/platform/file_system.h"
#include "base/store/file_preferences_store.h"
#include "base/store/file_secret_store.h"
#include "demo_runner_session.h"
#include "models/device_identity.h"
#include "models/json.h"
#include "private_x_server.h"
#include "services/auth/auth_secure_store.h"
#include "services/auth/persisted_auth_storage.h"

namespace {

using bench::freePort;
using bench::waitForOutput;
using Demo = bench::DemoBackend;

// How long to wait for the runner's first frame and for its nodes.
int startupPatienceMs() {
  return qEnvironmentVariableIsEmpty("RUNNER_IDLE_MEMORY_WRAP") ? 60000 : 600000;
}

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

// With RUNNER_IDLE_MEMORY_KEEP set to a folder, each measured process leaves there its memory
// map at the time of measuring (`name`.smaps, for a look per mapping) and its output (`name`.log).
void keepDetails(const QString& name, QProcess& process, QByteArray& seen) {
  const QString folder = qEnvironmentVariable("RUNNER_IDLE_MEMORY_KEEP");
  if (folder.isEmpty()) return;
  QDir().mkpath(folder);
  QFile smaps(QStringLiteral("/proc/%1/smaps").arg(process.processId()));
  QFile map(QDir(folder).filePath(name + ".smaps"));
  if (smaps.open(QIODevice::ReadOnly) && map.open(QIODevice::WriteOnly)) map.write(smaps.readAll());
  seen += process.readAll();
  QFile log(QDir(folder).filePath(name + ".log"));
  if (log.open(QIODevice::WriteOnly)) log.write(seen);
}

void idleRss(benchmark::State& state, const QString& name, QProcess& process, QByteArray& seen,
             const QByteArray& ready, double* out) {
  if (!waitForOutput(process, seen, ready, startupPatienceMs())) {
    state.SkipWithError(("not ready: " + seen.right(400)).constData());
    return;
  }
  // Idle for 5 s; with RUNNER_IDLE_MEMORY_TRACE set, the RSS of each second on stderr.
  const bool trace = qEnvironmentVariableIsSet("RUNNER_IDLE_MEMORY_TRACE");
  bool customIdle = false;
  const int idleSeconds = qEnvironmentVariableIntValue("RUNNER_IDLE_MEMORY_SECONDS", &customIdle);
  for (int second = 1; second <= (customIdle && idleSeconds > 0 ? idleSeconds : 5); ++second) {
    QThread::sleep(1);
    if (trace) {
      std::fprintf(stderr, "%s after %d s: %.2f MiB\n", qPrintable(name), second,
                   rssMiB(process.processId()));
    }
  }
  *out = rssMiB(process.processId());
  keepDetails(name, process, seen);
  // The payment view's web engine is loaded when a payment dialog opens, never by an idle
  // process: a mapping of it here is a fault, not a figure.
  QFile maps(QStringLiteral("/proc/%1/maps").arg(process.processId()));
  if (maps.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : maps.readAll().split('\n')) {
      if (line.contains("libQt6WebEngine")) {
        state.SkipWithError(("the idle process maps the web engine: " + line).constData());
        return;
      }
    }
  }
}

void BM_BareListWindowIdleRss(benchmark::State& state) {
  double rss = -1;
  for (auto _ : state) {
    QProcess window;
    window.setProcessEnvironment(environment());
    window.setProcessChannelMode(QProcess::MergedChannels);
    window.start(BARE_LIST_WINDOW_PROGRAM, {});
    QByteArray seen;
    idleRss(state, "bare-list", window, seen, "First frame painted", &rss);
    window.kill();
    window.waitForFinished();
  }
  gBareRssMiB = rss;
  state.counters["rss_mib"] = rss;
}

// Starts the runner against `demo`, waits for `loaded` from the demo and the runner's first
// frame, idles 5 s and reads the runner's RSS.
void measureRunner(benchmark::State& state, const QString& name, Demo& demo,
                   const QByteArray& loaded) {
  double rss = -1;
  QProcess runner;
  runner.setProcessEnvironment(environment());
  runner.setProcessChannelMode(QProcess::MergedChannels);
  const QString wrap = qEnvironmentVariable("RUNNER_IDLE_MEMORY_WRAP");
  if (wrap.isEmpty()) {
    runner.start(HALVYN_RUNNER_PROGRAM, demo.clientArguments);
  } else {
    runner.start(wrap, QStringList{HALVYN_RUNNER_PROGRAM} + demo.clientArguments);
  }
  QByteArray seen;
  if (waitForOutput(demo.backend, demo.seen, loaded, startupPatienceMs())) {
    idleRss(state, name, runner, seen, "First frame painted", &rss);
  } else {
    state.SkipWithError(("the runner did not load its nodes: " + seen.right(400)).constData());
  }
  if (!wrap.isEmpty()) runner.kill();
  runner.terminate();
  if (!runner.waitForFinished(30000)) runner.kill();
  state.counters["rss_mib"] = rss;
  if (gBareRssMiB > 0) state.counters["ratio_to_bare_list"] = rss / gBareRssMiB;
}

void BM_RunnerSignedInThousandNodesIdleRss(benchmark::State& state) {
  for (auto _ : state) {
    Demo demo;
    if (!demo.start(DEMO_BACKEND_PROGRAM, {})) {
      state.SkipWithError("the demo backend did not start");
      return;
    }
    if (const QString error = bench::storeSignedInSession(demo, halvyn::Json::object());
        !error.isEmpty()) {
      state.SkipWithError(error.toStdString().c_str());
      return;
    }
    // The account's whole list: the last of its pages went out.
    measureRunner(state, "runner-signed-in", demo, "node list sent (1000 nodes");
  }
}

void BM_RunnerGuestThousandNodesIdleRss(benchmark::State& state) {
  for (auto _ : state) {
    Demo demo;
    if (!demo.start(DEMO_BACKEND_PROGRAM, {"--guest-nodes", "1000"})) {
      state.SkipWithError("the demo backend did not start");
      return;
    }
    measureRunner(state, "runner-guest", demo, "guest grant issued (1000 nodes)");
  }
}

BENCHMARK(BM_BareListWindowIdleRss)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RunnerSignedInThousandNodesIdleRss)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RunnerGuestThousandNodesIdleRss)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  gHome = std::make_unique<QTemporaryDir>();
  for (const char* folder : {"config", "data", "run"}) QDir(gHome->path()).mkpath(folder);
  QFile::setPermissions(gHome->filePath("run"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  PrivateXServer xvfb;
  gDisplay = xvfb.start();
  if (gDisplay.isEmpty()) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
