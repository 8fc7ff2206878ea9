// The longest stall of the runner's UI thread: how long the window at most went without handling
// its events while the runner starts signed in to the demo account (1,000 and 50,000 nodes),
// loads the node list, idles and runs its first automatic latency test over every node (the
// demo's nodes answer on loopback), beside a bare Qt window with a 1,000-row list over the same
// time. All run on one private X server (Xvfb).
//
// The UI thread is watched from outside, so the runner carries nothing for it: every 2 ms the
// benchmark reads the thread's time on the CPU (/proc/PID/task/PID/schedstat) and its state. An
// interval in which the thread ran for most of it, or waited on the disk (state D), is busy; a
// stall is an unbroken row of busy intervals, and its length is how long the window could not
// answer. Counters: `longest_stall_ms`, `stalls_over_100ms`, and for the runner
// `latency_run_ms` (the elapsed time the runner logs for its latency test), `to_tested_s`
// (start to the end of that test) and `longest_stall_at_s` (when the longest stall began).
//
// Run it from an optimised build with the developer switches (a plain Release folder):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench -j3 --target runner_ui_stall_bench app halvyn_demo
//   build/bench/bench/runner_ui_stall_bench
#include <algorithm>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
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

#include "demo_runner_session.h"
#include "models/device_identity.h"
#include "models/json.h"
#include "private_x_server.h"
#include "services/async/clock.h"
#include "services/auth/auth_secure_store.h"
#include "services/auth/persisted_auth_storage.h"
#include "services/platform/data_protector.h"
#include "services/platform/file_system.h"
#include "services/store/file_preferences_store.h"
#include "services/store/file_secret_store.h"

namespace {

using bench::freePort;
using bench::waitForOutput;
using Demo = bench::DemoBackend;

QString gDisplay;
std::unique_ptr<QTemporaryDir> gHome;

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

// The busy time of one thread as seen from outside.
class StallWatch {
 public:
  explicit StallWatch(qint64 pid)
      : _schedstat(QStringLiteral("/proc/%1/task/%1/schedstat").arg(pid)),
        _stat(QStringLiteral("/proc/%1/task/%1/stat").arg(pid)) {}

  // One sample; false once the thread is gone.
  bool sample() {
    const qint64 now = _clock.isValid() ? _clock.nsecsElapsed() : 0;
    if (!_clock.isValid()) _clock.start();
    const qint64 cpu = readCpuNs();
    if (cpu < 0) return false;
    const bool waitingOnDisk = readState() == 'D';
    if (_lastCpu >= 0) {
      const qint64 wall = now - _lastWall;
      const bool busy = waitingOnDisk || (wall > 0 && (cpu - _lastCpu) * 10 >= wall * 8);
      if (busy) {
        if (_current == 0) _currentStart = _lastWall;
        _current += wall;
        if (_current > _longest) {
          _longest = _current;
          _longestStart = _currentStart;
        }
      } else {
        if (_current > 100'000'000) ++_over100;
        _current = 0;
      }
    }
    _lastCpu = cpu;
    _lastWall = now;
    return true;
  }

  double longestMs() const { return static_cast<double>(_longest) / 1e6; }
  // When the longest stall began, in seconds from the first sample.
  double longestAtS() const { return static_cast<double>(_longestStart) / 1e9; }
  int over100() const { return _over100 + (_current > 100'000'000 ? 1 : 0); }

 private:
  qint64 readCpuNs() {
    QFile file(_schedstat);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.isEmpty() ? -1 : fields.first().toLongLong();
  }
  char readState() {
    QFile file(_stat);
    if (!file.open(QIODevice::ReadOnly)) return '?';
    const QByteArray text = file.readAll();
    const int close = text.lastIndexOf(')');
    return close >= 0 && close + 2 < text.size() ? text.at(close + 2) : '?';
  }

  QString _schedstat;
  QString _stat;
  QElapsedTimer _clock;
  qint64 _lastCpu = -1;
  qint64 _lastWall = 0;
  qint64 _current = 0;
  qint64 _currentStart = 0;
  qint64 _longest = 0;
  qint64 _longestStart = 0;
  int _over100 = 0;
};

// Samples the thread every 2 ms until `done` holds or `limitMs` passed, reading the process's
// output on the way.
void watch(StallWatch& watch, QProcess& process, QByteArray& seen,
           const std::function<bool()>& done, int limitMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < limitMs) {
    if (!watch.sample()) break;
    process.waitForReadyRead(0);
    seen += process.readAll();
    ::usleep(2'000);
  }
}

void BM_BareListWindowStall(benchmark::State& state) {
  for (auto _ : state) {
    QProcess window;
    window.setProcessEnvironment(environment());
    window.setProcessChannelMode(QProcess::MergedChannels);
    window.start(BARE_LIST_WINDOW_PROGRAM, {});
    window.waitForStarted();
    StallWatch stalls(window.processId());
    QByteArray seen;
    watch(
        stalls, window, seen, [] { return false; }, 15'000);
    window.kill();
    window.waitForFinished();
    state.counters["longest_stall_ms"] = stalls.longestMs();
    state.counters["stalls_over_100ms"] = stalls.over100();
  }
}

void BM_RunnerSignedInStall(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Demo demo;
    if (!demo.start(DEMO_BACKEND_PROGRAM, {"--nodes", QString::number(nodes)})) {
      state.SkipWithError("the demo backend did not start");
      return;
    }
    if (const QString error = bench::storeSignedInSession(demo, halvyn::Json::object());
        !error.isEmpty()) {
      state.SkipWithError(error.toStdString().c_str());
      return;
    }
    QProcess runner;
    runner.setProcessEnvironment(environment());
    runner.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer sinceStart;
    sinceStart.start();
    runner.start(HALVYN_RUNNER_PROGRAM, demo.clientArguments);
    runner.waitForStarted();
    StallWatch stalls(runner.processId());
    QByteArray seen;
    const QByteArray tested = "Node latency test completed";
    // The run's own limits (a few probes at a time) make it last about 10 ms per node: the
    // wait grows with the list.
    const int waitMs = std::max(600'000, nodes * 30);
    watch(
        stalls, runner, seen, [&] { return seen.contains(tested); }, waitMs);
    const double toTested = sinceStart.elapsed() / 1000.0;
    // A little idle after the test, still watched.
    watch(
        stalls, runner, seen, [] { return false; }, 3'000);
    runner.terminate();
    if (!runner.waitForFinished(30000)) runner.kill();
    if (!seen.contains(tested)) {
      // The stalls until then still tell whether the window kept up.
      const QByteArray stallsSoFar =
          QStringLiteral("longest_stall_ms=%1 longest_stall_at_s=%2 stalls_over_100ms=%3; ")
              .arg(stalls.longestMs())
              .arg(stalls.longestAtS())
              .arg(stalls.over100())
              .toUtf8();
      state.SkipWithError(
          ("no latency test ended (" + stallsSoFar + "): " + seen.right(400)).constData());
      return;
    }
    const QRegularExpression elapsed("Node latency test completed: total=(\\d+).*elapsed=(\\d+)ms");
    const auto match = elapsed.match(QString::fromUtf8(seen));
    state.counters["longest_stall_ms"] = stalls.longestMs();
    state.counters["longest_stall_at_s"] = stalls.longestAtS();
    state.counters["stalls_over_100ms"] = stalls.over100();
    state.counters["to_tested_s"] = toTested;
    if (match.hasMatch()) {
      state.counters["tested_nodes"] = match.captured(1).toDouble();
      state.counters["latency_run_ms"] = match.captured(2).toDouble();
    }
  }
}

BENCHMARK(BM_BareListWindowStall)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RunnerSignedInStall)->Arg(1'000)->Arg(50'000)->Iterations(1)->Unit(benchmark::kSecond);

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
