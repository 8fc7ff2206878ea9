// The longest stall of the runner's UI thread: how long the window at most went without handling
// its events while the runner starts signed in to the demo account (1,000, 10,000 and 50,000
// nodes), restores the session and loads the node list, runs its first automatic latency test
// over every node (the demo's nodes answer on loopback) and connects by itself to the node it
// picked. A bare Qt window holding a list of as many rows runs beside it in the same round, on
// the same private X server (Xvfb), as the yardstick of what the machine allows at that moment.
//
// Both programs carry a heartbeat in their UI thread (bench/ui_heartbeat_preload.cpp, loaded
// with LD_PRELOAD): a 5 ms timer whose longest gap between beats is the longest time the window
// could not answer. Counters: `stall_ms` (first beat to the end of the first latency test),
// `bare_stall_ms` (the bare window over the same time) and `stall_ratio`;
// `stall_to_connected_ms` and `bare_stall_to_connected_ms` (on through the connection);
// `sampler_stall_ms` (the longest run of busy 2 ms samples of the thread's CPU time read from
// outside: it misses stalls in which the thread is kept off the CPU, so it reads low on a busy
// machine); `peak_rss_mib` (the runner's high-water mark) beside `settled_rss_mib` (its resident
// size 5 s after the connection came up); `latency_run_ms` (the elapsed time the runner logs for
// its latency test) and `to_tested_s`.
//
// Run it from an optimised build with the developer switches (a plain Release folder):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench -j3 --target runner_ui_stall_bench app halvyn_demo
//   build/bench/bench/runner_ui_stall_bench
#include <benchmark/benchmark.h>
#include <time.h>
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
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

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

using Demo = bench::DemoBackend;

QString gDisplay;
std::unique_ptr<QTemporaryDir> gHome;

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

qint64 monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<qint64>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The gaps one program's heartbeat wrote: (end, length) in CLOCK_MONOTONIC nanoseconds.
struct Heartbeat {
  QString path;
  std::vector<std::pair<qint64, qint64>> gaps;

  void read() {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    for (const QByteArray& line : file.readAll().split('\n')) {
      const QList<QByteArray> fields = line.split(' ');
      if (fields.size() == 2) gaps.emplace_back(fields[0].toLongLong(), fields[1].toLongLong());
    }
  }
  bool beat() const { return !gaps.empty(); }
  // The longest gap that began before `until`.
  double longestMsBefore(qint64 until) const {
    qint64 longest = 0;
    for (const auto& [end, gap] : gaps) {
      if (end - gap < until) longest = std::max(longest, gap);
    }
    return static_cast<double>(longest) / 1e6;
  }
};

QProcessEnvironment withHeartbeat(QProcessEnvironment variables, const QString& file) {
  variables.insert("LD_PRELOAD", UI_HEARTBEAT_LIBRARY);
  variables.insert("HALVYN_UI_HEARTBEAT_FILE", file);
  // A sanitised build's runtime would refuse to come after a preloaded library.
  const QString sanitizer = variables.value("ASAN_OPTIONS");
  variables.insert("ASAN_OPTIONS",
                   sanitizer + (sanitizer.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
  return variables;
}

// One line of /proc/PID/status in MiB ("VmRSS", "VmHWM").
double statusMiB(qint64 pid, const QByteArray& field) {
  QFile file(QStringLiteral("/proc/%1/status").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.startsWith(field + ":")) {
      return line.mid(field.size() + 1).trimmed().split(' ').first().toDouble() / 1024.0;
    }
  }
  return 0;
}

void BM_RunnerSignedInStall(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Demo demo;
    if (!demo.start(DEMO_BACKEND_PROGRAM, {"--nodes", QString::number(nodes)})) {
      state.SkipWithError("the demo backend did not start");
      return;
    }
    // Connects by itself once the first latency test has picked a node.
    const halvyn::Json preferences = {{"halvyn.auto_connect", true},
                                      {"halvyn.mixed_port", bench::freePort()}};
    if (const QString error = bench::storeSignedInSession(demo, preferences); !error.isEmpty()) {
      state.SkipWithError(error.toStdString().c_str());
      return;
    }
    QTemporaryDir beats;
    Heartbeat runnerBeats{beats.filePath("runner")};
    Heartbeat bareBeats{beats.filePath("bare")};
    QProcess bare;
    bare.setProcessEnvironment(
        withHeartbeat(bench::desktopEnvironment(gDisplay, *gHome), bareBeats.path));
    bare.setProcessChannelMode(QProcess::MergedChannels);
    bare.start(BARE_LIST_WINDOW_PROGRAM, {QString::number(nodes)});
    bare.waitForStarted();
    QProcess runner;
    runner.setProcessEnvironment(
        withHeartbeat(bench::desktopEnvironment(gDisplay, *gHome), runnerBeats.path));
    runner.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer sinceStart;
    sinceStart.start();
    runner.start(HALVYN_RUNNER_PROGRAM, demo.clientArguments);
    runner.waitForStarted();
    StallWatch stalls(runner.processId());
    QByteArray seen;
    const QByteArray tested = "Node latency test completed";
    const QByteArray connected = "Proxy is running";
    // The run's own limits (a few probes at a time) make it last about 10 ms per node: the
    // wait grows with the list.
    const int waitMs = std::max(600'000, nodes * 30);
    watch(
        stalls, runner, seen, [&] { return seen.contains(tested); }, waitMs);
    const qint64 testedAt = monotonicNs();
    const double toTested = sinceStart.elapsed() / 1000.0;
    const double samplerStall = stalls.longestMs();
    watch(
        stalls, runner, seen, [&] { return seen.contains(connected); }, 120'000);
    const qint64 connectedAt = monotonicNs();
    // Settled: a while after the connection came up, still watched.
    watch(
        stalls, runner, seen, [] { return false; }, 5'000);
    const double peak = statusMiB(runner.processId(), "VmHWM");
    const double settled = statusMiB(runner.processId(), "VmRSS");
    runner.terminate();
    if (!runner.waitForFinished(30000)) runner.kill();
    bare.kill();
    bare.waitForFinished();
    runnerBeats.read();
    bareBeats.read();
    if (!runnerBeats.beat() || !bareBeats.beat()) {
      state.SkipWithError("no heartbeat: is the preload library built?");
      return;
    }
    if (!seen.contains(tested) || !seen.contains(connected)) {
      // The stalls until then still tell whether the window kept up.
      const QByteArray stallsSoFar = QStringLiteral("stall_ms=%1 bare_stall_ms=%2; ")
                                         .arg(runnerBeats.longestMsBefore(monotonicNs()))
                                         .arg(bareBeats.longestMsBefore(monotonicNs()))
                                         .toUtf8();
      state.SkipWithError(
          ("no latency test ended or no connection (" + stallsSoFar + "): " + seen.right(400))
              .constData());
      return;
    }
    const QRegularExpression elapsed("Node latency test completed: total=(\\d+).*elapsed=(\\d+)ms");
    const auto match = elapsed.match(QString::fromUtf8(seen));
    const double stall = runnerBeats.longestMsBefore(testedAt);
    const double bareStall = bareBeats.longestMsBefore(testedAt);
    state.counters["stall_ms"] = stall;
    state.counters["bare_stall_ms"] = bareStall;
    state.counters["stall_ratio"] = bareStall > 0 ? stall / bareStall : 0;
    state.counters["stall_to_connected_ms"] = runnerBeats.longestMsBefore(connectedAt);
    state.counters["bare_stall_to_connected_ms"] = bareBeats.longestMsBefore(connectedAt);
    state.counters["sampler_stall_ms"] = samplerStall;
    state.counters["peak_rss_mib"] = peak;
    state.counters["settled_rss_mib"] = settled;
    state.counters["to_tested_s"] = toTested;
    if (match.hasMatch()) {
      state.counters["tested_nodes"] = match.captured(1).toDouble();
      state.counters["latency_run_ms"] = match.captured(2).toDouble();
    }
  }
}

BENCHMARK(BM_RunnerSignedInStall)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  gHome = std::make_unique<QTemporaryDir>();
  bench::makeHomeFolders(*gHome);

  PrivateXServer xvfb;
  gDisplay = xvfb.start();
  if (gDisplay.isEmpty()) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
