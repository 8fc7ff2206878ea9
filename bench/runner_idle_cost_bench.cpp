// What an idle, connected runner costs: its CPU time per minute and how often its threads wake,
// first with the window shown, then hidden (closed to the notification area), beside a bare Qt
// Widgets window shown and hidden over the same times in the same run. The runner is signed in
// to the demo account, connects by itself (automatic connection; the service and the demo core
// run beside it) and is measured from a minute after the connection came up, when the first
// minute's per-second usage collection is over.
//
// The programs are watched from outside, so they carry nothing for it: every second the
// benchmark reads each thread's time on the CPU (/proc/PID/task/TID/schedstat) and its voluntary
// context switches (each one a sleep that ended in a wake-up, .../status). Counters, per state:
// `shown_cpu_ms_per_min`, `shown_wakeups_per_s`, `hidden_cpu_ms_per_min`, `hidden_wakeups_per_s`.
// Goals for the runner: at most 60 ms and 5 wake-ups shown, 10 ms and 1 wake-up hidden. A second
// reference, the bare window with nothing but a clock of the connection time, shows what that
// least work costs on the machine at hand.
//
// Run it from an optimised build with the developer switches (a plain Release folder):
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release -j3 --target runner_idle_cost_bench app halvyn_demo
//   build/release/bench/runner_idle_cost_bench
// RUNNER_IDLE_COST_SECONDS=N measures N s per state instead of 60; RUNNER_IDLE_COST_TRACE=1
// prints each thread's share on stderr; RUNNER_IDLE_COST_NODES=N gives the demo account N nodes.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <map>
#include <memory>

#include "demo_runner_session.h"
#include "private_x_server.h"
#include "x_desktop_stand_in.h"

namespace {

QString gDisplay;
std::unique_ptr<QTemporaryDir> gHome;
std::unique_ptr<XDesktopStandIn> gDesktop;

int measuredSeconds() {
  bool set = false;
  const int seconds = qEnvironmentVariableIntValue("RUNNER_IDLE_COST_SECONDS", &set);
  return set && seconds > 0 ? seconds : 60;
}

// CPU time and wake-ups of every thread of one process, summed over the samples taken.
class ProcessCostMeter {
 public:
  explicit ProcessCostMeter(qint64 pid) : _pid(pid) {}

  // Reads every thread; the first call is the baseline.
  void sample() {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(_pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      const auto reading = readThread(tasks.filePath(tid));
      if (!reading) continue;
      Thread& thread = _threads[tid.toLongLong()];
      if (thread.seen) {
        thread.cpuNs += reading->cpuNs - thread.lastCpuNs;
        thread.wakeups += reading->wakeups - thread.lastWakeups;
      } else if (_started) {
        // Born since the baseline: all it did counts.
        thread.cpuNs = reading->cpuNs;
        thread.wakeups = reading->wakeups;
      }
      thread.seen = true;
      thread.name = reading->name;
      thread.lastCpuNs = reading->cpuNs;
      thread.lastWakeups = reading->wakeups;
    }
    if (!_started) _clock.start();
    _started = true;
  }

  // Samples once a second for `seconds`.
  void watch(int seconds) {
    sample();
    for (int second = 0; second < seconds; ++second) {
      QThread::sleep(1);
      sample();
    }
    _elapsedS = _clock.nsecsElapsed() / 1e9;
  }

  double cpuMsPerMinute() const {
    qint64 total = 0;
    for (const auto& [tid, thread] : _threads) total += thread.cpuNs;
    return _elapsedS > 0 ? total / 1e6 * 60.0 / _elapsedS : 0;
  }
  double wakeupsPerSecond() const {
    qint64 total = 0;
    for (const auto& [tid, thread] : _threads) total += thread.wakeups;
    return _elapsedS > 0 ? total / _elapsedS : 0;
  }

  // Each thread that ran, with its share, on stderr.
  void trace(const char* label) const {
    if (!qEnvironmentVariableIsSet("RUNNER_IDLE_COST_TRACE")) return;
    std::fprintf(stderr, "%s: %.1f ms CPU/min, %.2f wake-ups/s\n", label, cpuMsPerMinute(),
                 wakeupsPerSecond());
    for (const auto& [tid, thread] : _threads) {
      if (thread.cpuNs == 0 && thread.wakeups == 0) continue;
      std::fprintf(stderr, "  %-16s %7lld: %8.2f ms CPU/min %6.2f wake-ups/s\n",
                   qPrintable(thread.name), tid, thread.cpuNs / 1e6 * 60.0 / _elapsedS,
                   thread.wakeups / _elapsedS);
    }
  }

 private:
  struct Reading {
    QString name;
    qint64 cpuNs = 0;
    qint64 wakeups = 0;
  };
  struct Thread {
    QString name;
    bool seen = false;
    qint64 lastCpuNs = 0;
    qint64 lastWakeups = 0;
    qint64 cpuNs = 0;
    qint64 wakeups = 0;
  };

  static std::optional<Reading> readThread(const QString& folder) {
    QFile schedstat(folder + "/schedstat");
    QFile status(folder + "/status");
    if (!schedstat.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly)) return {};
    Reading reading;
    reading.cpuNs = schedstat.readAll().split(' ').first().toLongLong();
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("Name:")) reading.name = QString::fromUtf8(line.mid(5).trimmed());
      if (line.startsWith("voluntary_ctxt_switches:")) {
        reading.wakeups = line.mid(24).trimmed().toLongLong();
      }
    }
    return reading;
  }

  qint64 _pid;
  bool _started = false;
  QElapsedTimer _clock;
  double _elapsedS = 0;
  std::map<qint64, Thread> _threads;
};

// Waits until `pid` has a viewable main window; 0 when none came within `limitMs`.
xcb_window_t waitForWindow(qint64 pid, int limitMs) {
  for (int waited = 0; waited < limitMs; waited += 100) {
    if (const xcb_window_t window = gDesktop->mainWindowOf(pid)) return window;
    QThread::msleep(100);
  }
  return 0;
}

// Closes the window as a window manager would and waits until it is no longer viewable.
bool closeToHidden(xcb_window_t window) {
  if (!gDesktop->requestClose(window)) return false;
  for (int waited = 0; waited < 10000; waited += 50) {
    if (!gDesktop->isViewable(window)) return true;
    QThread::msleep(50);
  }
  return false;
}

// Shown for the measured time, then closed to hidden and measured again; `settleS` seconds of
// rest before the first, 10 s before the second (what the window's showing kept open, such as
// the traffic stream, has ended by then).
void measureShownAndHidden(benchmark::State& state, const char* label, QProcess& process,
                           int settleS) {
  const xcb_window_t window = waitForWindow(process.processId(), 30000);
  if (!window) {
    state.SkipWithError("no window appeared");
    return;
  }
  QThread::sleep(settleS);
  ProcessCostMeter shown(process.processId());
  shown.watch(measuredSeconds());
  shown.trace((QByteArray(label) + " shown").constData());

  if (!closeToHidden(window) || process.state() != QProcess::Running) {
    state.SkipWithError("the window did not close to hidden");
    return;
  }
  QThread::sleep(10);
  ProcessCostMeter hidden(process.processId());
  hidden.watch(measuredSeconds());
  hidden.trace((QByteArray(label) + " hidden").constData());

  state.counters["shown_cpu_ms_per_min"] = shown.cpuMsPerMinute();
  state.counters["shown_wakeups_per_s"] = shown.wakeupsPerSecond();
  state.counters["hidden_cpu_ms_per_min"] = hidden.cpuMsPerMinute();
  state.counters["hidden_wakeups_per_s"] = hidden.wakeupsPerSecond();
}

void measureBareWindow(benchmark::State& state, const char* label, QStringList arguments) {
  for (auto _ : state) {
    QProcess window;
    window.setProcessEnvironment(bench::desktopEnvironment(gDisplay, *gHome));
    window.setProcessChannelMode(QProcess::MergedChannels);
    window.start(BARE_WINDOW_PROGRAM, arguments << "--stay-when-closed");
    QByteArray seen;
    if (!bench::waitForOutput(window, seen, "First frame painted", 30000)) {
      state.SkipWithError("no first frame");
      return;
    }
    measureShownAndHidden(state, label, window, 2);
    window.kill();
    window.waitForFinished();
  }
}

void BM_BareWindowIdleCost(benchmark::State& state) { measureBareWindow(state, "bare window", {}); }

// The same window showing only a clock of the connection time (each second shown, every 5 s
// hidden): what the least an idle connected window does costs on this machine, beside the
// runner's figures.
void BM_BareClockWindowIdleCost(benchmark::State& state) {
  measureBareWindow(state, "bare clock window", {"--clock"});
}

void BM_RunnerConnectedIdleCost(benchmark::State& state) {
  for (auto _ : state) {
    bench::DemoBackend demo;
    QStringList demoArguments;
    if (const QString nodes = qEnvironmentVariable("RUNNER_IDLE_COST_NODES"); !nodes.isEmpty()) {
      demoArguments << "--nodes" << nodes;
    }
    if (!demo.start(DEMO_BACKEND_PROGRAM, demoArguments)) {
      state.SkipWithError("the demo backend did not start");
      return;
    }
    // Connect by itself once the first latency test has picked a node; the mixed port on a
    // free port of its own.
    const halvyn::Json preferences = {{"halvyn.auto_connect", true},
                                      {"halvyn.mixed_port", bench::freePort()}};
    if (const QString error = bench::storeSignedInSession(demo, preferences); !error.isEmpty()) {
      state.SkipWithError(error.toStdString().c_str());
      return;
    }
    QProcess runner;
    runner.setProcessEnvironment(bench::desktopEnvironment(gDisplay, *gHome));
    runner.setProcessChannelMode(QProcess::MergedChannels);
    runner.start(HALVYN_RUNNER_PROGRAM, demo.clientArguments);
    QByteArray seen;
    if (!bench::waitForOutput(runner, seen, "Proxy is running", 600000)) {
      state.SkipWithError(("the runner did not connect: " + seen.right(600)).constData());
      return;
    }
    // The first minute collects usage every second; what follows is the idle state.
    measureShownAndHidden(state, "runner", runner, 60);
    seen += runner.readAll();
    if (seen.contains("Connection lost")) {
      state.SkipWithError("the connection did not last");
    }
    runner.terminate();
    if (!runner.waitForFinished(30000)) runner.kill();
  }
}

BENCHMARK(BM_BareWindowIdleCost)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BareClockWindowIdleCost)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RunnerConnectedIdleCost)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  gHome = std::make_unique<QTemporaryDir>();
  bench::makeHomeFolders(*gHome);

  PrivateXServer xvfb;
  gDisplay = xvfb.start();
  if (gDisplay.isEmpty()) return 1;
  gDesktop = std::make_unique<XDesktopStandIn>(gDisplay);
  if (!gDesktop->provideTray()) {
    std::fprintf(stderr, "could not stand in for a notification area on %s\n",
                 qPrintable(gDisplay));
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gDesktop.reset();
  return 0;
}
