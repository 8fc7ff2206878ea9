// A signed-in restart and a manual connect beside a guest's, in the same run: the runner starts
// against the demo (1,000 account nodes), once with a stored sign-in to the demo account and once
// as a guest, alternately, each on a demo of its own; each road starts once to settle (its
// caches written) and is measured at its restart on the same data.
//  - Start to list: from the runner's start to the first node row on screen.
//  - Manual connect: once the restart has settled (4.5 s after the list, past a latency test that
//    starts 3 s after it), a click on the power button, to the runner's "Proxy is running" line.
// A guest never connects by itself, so the automatic connection after a signed-in restart has no
// guest reference: a third road, signed in with automatic connection on, reports its time to
// "Proxy is running" and that time's parts: the list; the moment the automatic connection is
// armed (the list, or the end of the initial latency test when the list had no measured node: that
// test starts 3 s after the list); its own 3 s wait; the connect itself.
//
// The runner carries a probe in its UI thread (bench/ui_probe_preload.cpp, loaded with
// LD_PRELOAD) that notes when the first node row is shown and clicks the power button when asked.
//
// Counters, medians in seconds: signed_in_list_s, guest_list_s, list_ratio (goal 1.5 at most);
// signed_in_connect_s, guest_connect_s, connect_ratio (goal 1.5 at most); auto_connected_s with
// auto_list_s, auto_armed_s and auto_connect_s (from the end of the 3 s wait to the connection).
//
// With HALVYN_BENCH_TRACE=1 it prints every line the runner wrote, with its time from the start,
// to show where a start waits.
//
// Run it from an optimised build with the developer switches (a plain Release folder):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench -j3 --target signed_in_start_bench halvyn app halvyn_demo
//   build/bench/bench/signed_in_start_bench
#include <benchmark/benchmark.h>
#include <time.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "demo_runner_session.h"
#include "private_x_server.h"

namespace {

QString gDisplay;

enum class Road { signedIn, guest, signedInAutoConnect };

const char* nameOf(Road road) {
  switch (road) {
    case Road::signedIn:
      return "signed-in";
    case Road::guest:
      return "guest    ";
    case Road::signedInAutoConnect:
      return "auto     ";
  }
  return "";
}

qint64 monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<qint64>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Seconds from the runner's start; negative when it did not happen.
struct Start {
  double list = -1;
  double tested = -1;  // the first latency test's end
  double click = -1;
  double connected = -1;
};

// The probe's note `what`, in seconds after `startNs`, or -1.
double probeNote(const QString& file, const QByteArray& what, qint64 startNs) {
  QFile notes(file);
  if (!notes.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : notes.readAll().split('\n')) {
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() == 2 && fields[0] == what) {
      return static_cast<double>(fields[1].toLongLong() - startNs) / 1e9;
    }
  }
  return -1;
}

// One start of the runner on `demo`'s data folder and `home`. With `measure`, the manual roads
// click once settled and wait for the connection; without, the start only settles (its first
// latency test ends and the caches it writes are in place) and the runner is ended.
Start launch(Road road, bench::DemoBackend& demo, const QTemporaryDir& home, bool measure,
             QString* error) {
  Start result;
  const QString notes = home.filePath(measure ? "probe" : "probe-first");
  const QString clickTrigger = home.filePath("click");
  QFile::remove(clickTrigger);
  QProcessEnvironment variables = bench::desktopEnvironment(gDisplay, home);
  variables.insert("LD_PRELOAD", UI_PROBE_LIBRARY);
  variables.insert("HALVYN_UI_PROBE_FILE", notes);
  variables.insert("HALVYN_UI_PROBE_CLICK", clickTrigger);
  QProcess runner;
  runner.setProcessEnvironment(variables);
  runner.setProcessChannelMode(QProcess::MergedChannels);
  const qint64 startNs = monotonicNs();
  QElapsedTimer sinceStart;
  sinceStart.start();
  runner.start(HALVYN_RUNNER_PROGRAM, demo.clientArguments);

  const bool trace = qEnvironmentVariableIntValue("HALVYN_BENCH_TRACE") != 0;
  QByteArray seen;
  QByteArray pending;
  const auto readLines = [&] {
    runner.waitForReadyRead(5);
    pending += runner.readAll();
    for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
      const QByteArray line = pending.left(end);
      pending.remove(0, end + 1);
      const double at = sinceStart.elapsed() / 1000.0;
      if (trace) {
        std::fprintf(stderr, "%s%s %7.3f %s\n", nameOf(road), measure ? "" : " (first)", at,
                     line.constData());
      }
      seen += line + '\n';
      if (result.tested < 0 && line.contains("Node latency test completed")) result.tested = at;
      if (result.connected < 0 && line.contains("Proxy is running")) result.connected = at;
    }
  };
  const auto waitFor = [&](const std::function<bool()>& done, int limitMs) {
    while (!done() && sinceStart.elapsed() < limitMs && runner.state() != QProcess::NotRunning) {
      readLines();
    }
    return done();
  };
  const auto settle = [&] {
    const qint64 settled = sinceStart.elapsed() + 1000;
    waitFor([&] { return sinceStart.elapsed() >= settled; }, settled + 1000);
  };

  constexpr int kLimitMs = 120'000;
  if (!measure) {
    if (waitFor([&] { return result.tested >= 0; }, kLimitMs)) settle();
  } else if (road == Road::signedInAutoConnect) {
    waitFor([&] { return result.connected >= 0; }, kLimitMs);
  } else if (waitFor([&] { return probeNote(notes, "list", startNs) >= 0; }, kLimitMs)) {
    // Settled: past the initial latency test that a signed-in list with unmeasured nodes starts
    // 3 s after it is shown (it lasts a few tenths of a second), and a second more; then the user
    // clicks.
    const qint64 settled = sinceStart.elapsed() + 4500;
    waitFor([&] { return sinceStart.elapsed() >= settled; }, settled + 1000);
    QFile trigger(clickTrigger);
    trigger.open(QIODevice::WriteOnly);
    trigger.close();
    waitFor([&] { return result.connected >= 0; }, kLimitMs);
    result.click = probeNote(notes, "click", startNs);
  }
  result.list = probeNote(notes, "list", startNs);
  const QString ended = runner.state() == QProcess::NotRunning
                            ? QStringLiteral(" (the runner ended with %1)").arg(runner.exitCode())
                            : QString();
  runner.terminate();
  if (!runner.waitForFinished(30'000)) runner.kill();
  if ((!measure && result.tested < 0) || result.list < 0 || (measure && result.connected < 0)) {
    *error = QString(nameOf(road)).trimmed() + (measure ? "" : " (first start)") +
             ": no list, latency test or connection" + ended + ": " +
             QString::fromUtf8(seen.right(600));
  }
  return result;
}

// A first start that settles, then the measured restart on the same data folder: what a user
// meets every day, with the caches of the earlier run in place.
Start runRestart(Road road, QString* error) {
  bench::DemoBackend demo;
  if (!demo.start(DEMO_BACKEND_PROGRAM, {"--nodes", "1000"})) {
    *error = "the demo backend did not start";
    return {};
  }
  // The first start never connects by itself; the restart has automatic connection on for its
  // road, and a mixed port of its own (a core the first start left would hold the earlier one).
  const halvyn::Json first = {{"halvyn.auto_connect", false},
                              {"halvyn.mixed_port", bench::freePort()}};
  *error = road == Road::guest ? bench::storePreferences(demo, first)
                               : bench::storeSignedInSession(demo, first);
  if (!error->isEmpty()) return {};
  QTemporaryDir home;
  bench::makeHomeFolders(home);
  launch(road, demo, home, false, error);
  if (!error->isEmpty()) return {};
  *error =
      bench::storePreferences(demo, {{"halvyn.auto_connect", road == Road::signedInAutoConnect},
                                     {"halvyn.mixed_port", bench::freePort()}});
  if (!error->isEmpty()) return {};
  return launch(road, demo, home, true, error);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_SignedInStartAndConnect(benchmark::State& state) {
  std::vector<double> signedInList, guestList, signedInConnect, guestConnect;
  std::vector<double> autoConnected, autoList, autoArmed, autoConnect;
  for (auto _ : state) {
    QString error;
    const Start signedIn = runRestart(Road::signedIn, &error);
    const Start guest = error.isEmpty() ? runRestart(Road::guest, &error) : Start{};
    const Start automatic =
        error.isEmpty() ? runRestart(Road::signedInAutoConnect, &error) : Start{};
    if (!error.isEmpty()) {
      state.SkipWithError(error.toStdString().c_str());
      return;
    }
    signedInList.push_back(signedIn.list);
    guestList.push_back(guest.list);
    signedInConnect.push_back(signedIn.connected - signedIn.click);
    guestConnect.push_back(guest.connected - guest.click);
    autoConnected.push_back(automatic.connected);
    autoList.push_back(automatic.list);
    const double armed = automatic.tested >= 0 && automatic.tested < automatic.connected
                             ? automatic.tested
                             : automatic.list;
    autoArmed.push_back(armed);
    autoConnect.push_back(automatic.connected - armed - 3.0);
  }
  state.counters["signed_in_list_s"] = median(signedInList);
  state.counters["guest_list_s"] = median(guestList);
  state.counters["list_ratio"] = median(signedInList) / median(guestList);
  state.counters["signed_in_connect_s"] = median(signedInConnect);
  state.counters["guest_connect_s"] = median(guestConnect);
  state.counters["connect_ratio"] = median(signedInConnect) / median(guestConnect);
  state.counters["auto_connected_s"] = median(autoConnected);
  state.counters["auto_list_s"] = median(autoList);
  state.counters["auto_armed_s"] = median(autoArmed);
  state.counters["auto_connect_s"] = median(autoConnect);
}
// HALVYN_BENCH_ROUNDS=N takes N rounds (3 when unset).
int rounds() {
  const int asked = qEnvironmentVariableIntValue("HALVYN_BENCH_ROUNDS");
  return asked > 0 ? asked : 3;
}
BENCHMARK(BM_SignedInStartAndConnect)->Iterations(rounds())->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  PrivateXServer xvfb;
  gDisplay = xvfb.start();
  if (gDisplay.isEmpty()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
