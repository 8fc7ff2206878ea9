// The longest stall of the runner's UI thread: how long the window at most went without handling
// its events while the runner starts signed in to the demo account (1,000, 10,000 and 50,000
// nodes), restores the session and loads the node list, runs its first automatic latency test
// over every node (the demo's nodes answer on loopback) and connects by itself to the node it
// picked; once connected it reloads the running core: the mode goes to global (a live change) and
// back to rule, which renders the configuration again and has the core load it. A bare Qt window
// holding a list of as many rows runs beside it in the same round, on the same private X server
// (Xvfb), as the yardstick of what the machine allows at that moment.
//
// Both programs carry a heartbeat in their UI thread (bench/ui_heartbeat_preload.cpp, loaded
// with LD_PRELOAD): a 5 ms timer whose longest gap between beats is the longest time the window
// could not answer. Counters: `stall_ms` (first beat to the end of the first latency test),
// `bare_stall_ms` (the bare window over the same time) and `stall_ratio`;
// `stall_to_connected_ms` and `bare_stall_to_connected_ms` (on through the connection);
// `reload_stall_ms` (the longest stall from the click on the mode menu to the core running rule
// again) and `bare_stall_to_reloaded_ms` (the bare window from its start to then);
// `peak_rss_mib` (the runner's high-water mark) beside `settled_rss_mib` (its resident
// size 5 s after the connection came up); `latency_run_ms` (the elapsed time the runner logs for
// its latency test), `to_tested_s` and `cache_bytes_per_node` (the node cache file's size). A round
// over its budget (see checkBudget) makes the program fail; take a few rounds on a loaded machine
// and read min, median and max. The runner carries the click probe as well
// (bench/ui_probe_preload.cpp), which works the mode menu for the reload.
//
// Run it from an optimised build with the developer switches (a plain Release folder):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench -j3 --target runner_ui_stall_bench app halvyn_demo
//   build/bench/bench/runner_ui_stall_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <time.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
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
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

using Demo = bench::DemoBackend;

QString gDisplay;
std::unique_ptr<QTemporaryDir> gHome;

// Reads the runner's output until `done` holds or `limitMs` passed.
void watch(QProcess& process, QByteArray& seen, const std::function<bool()>& done, int limitMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < limitMs && process.state() != QProcess::NotRunning) {
    process.waitForReadyRead(50);
    seen += process.readAll();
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
  // The `count` longest gaps that began before `until`, as "+<s since the first beat>s <ms>ms",
  // for finding in the program's own log what the thread was doing.
  std::string longestGapsBefore(qint64 until, std::size_t count) const {
    if (gaps.empty()) return {};
    std::vector<std::pair<qint64, qint64>> taken;
    for (const auto& [end, gap] : gaps) {
      if (gap > 0 && end - gap < until) taken.emplace_back(end, gap);
    }
    std::sort(taken.begin(), taken.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    taken.resize(std::min(taken.size(), count));
    std::string text;
    for (const auto& [end, gap] : taken) {
      char item[64];
      std::snprintf(item, sizeof item, " +%.2fs %.0fms", (end - gap - gaps.front().first) / 1e9,
                    gap / 1e6);
      text += item;
    }
    return text;
  }
  // The longest gap that began before `until`.
  double longestMsBefore(qint64 until) const { return longestMsBetween(0, until); }
  // The longest gap that overlapped the stretch from `from` to `until`.
  double longestMsBetween(qint64 from, qint64 until) const {
    qint64 longest = 0;
    for (const auto& [end, gap] : gaps) {
      if (end - gap < until && end > from) longest = std::max(longest, gap);
    }
    return static_cast<double>(longest) / 1e6;
  }
};

// `clickTrigger`: the file the click probe is asked through (the runner only).
QProcessEnvironment withHeartbeat(QProcessEnvironment variables, const QString& file,
                                  const QString& clickTrigger = {}) {
  variables.insert("LD_PRELOAD", UI_HEARTBEAT_LIBRARY);
  variables.insert("HALVYN_UI_HEARTBEAT_FILE", file);
  if (!clickTrigger.isEmpty()) {
    variables.insert("LD_PRELOAD", QStringLiteral(UI_HEARTBEAT_LIBRARY ":" UI_PROBE_LIBRARY));
    variables.insert("HALVYN_UI_PROBE_FILE", clickTrigger + ".notes");
    variables.insert("HALVYN_UI_PROBE_CLICK", clickTrigger);
    variables.insert("HALVYN_UI_PROBE_LIST", "0");
  }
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

// The budget each round is held to: the longest stall from the start to the connection, and the
// longest during the reload while connected, each within the size's goal and at most three times
// the bare window's in the same round (up to the same moment), and the peak memory at most twice
// the settled. A round over it is named at the end and the program fails, so a change that puts
// work growing with the list back on the UI thread is caught.
double stallGoalMs(int nodes) {
  if (nodes <= 1'000) return 50;
  if (nodes <= 10'000) return 100;
  return 150;
}
constexpr double kBareRatioGoal = 3;
constexpr double kPeakToSettledGoal = 2;
std::vector<std::string> gOverBudget;

void checkStall(int nodes, const std::string& what, double stall, double bareStall,
                std::string& over) {
  if (stall > stallGoalMs(nodes)) {
    over += " " + what + " stall " + std::to_string(stall) + " ms over its goal;";
  }
  if (stall > kBareRatioGoal * bareStall) {
    over += " " + what + " stall " + std::to_string(stall) + " ms over 3x the bare window's " +
            std::to_string(bareStall) + " ms;";
  }
}

void checkBudget(int nodes, double connectStall, double bareConnectStall, double reloadStall,
                 double bareReloadStall, double peak, double settled) {
  std::string over;
  checkStall(nodes, "start to connected", connectStall, bareConnectStall, over);
  checkStall(nodes, "reload", reloadStall, bareReloadStall, over);
  if (peak > kPeakToSettledGoal * settled) {
    over += " peak " + std::to_string(peak) + " MiB over twice the settled " +
            std::to_string(settled) + " MiB;";
  }
  if (!over.empty()) gOverBudget.push_back(std::to_string(nodes) + " nodes:" + over);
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
    const QString clickTrigger = beats.filePath("click");
    QProcess runner;
    runner.setProcessEnvironment(
        withHeartbeat(bench::desktopEnvironment(gDisplay, *gHome), runnerBeats.path, clickTrigger));
    runner.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer sinceStart;
    sinceStart.start();
    runner.start(HALVYN_RUNNER_PROGRAM, demo.clientArguments);
    runner.waitForStarted();
    QByteArray seen;
    const QByteArray tested = "Node latency test completed";
    const QByteArray connected = "Proxy is running";
    // The run's own limits (a few probes at a time) make it last about 10 ms per node: the
    // wait grows with the list.
    const int waitMs = std::max(600'000, nodes * 30);
    watch(
        runner, seen, [&] { return seen.contains(tested); }, waitMs);
    const qint64 testedAt = monotonicNs();
    const double toTested = sinceStart.elapsed() / 1000.0;
    watch(
        runner, seen, [&] { return seen.contains(connected); }, 120'000);
    const qint64 connectedAt = monotonicNs();
    // Settled: a while after the connection came up, still watched.
    watch(
        runner, seen, [] { return false; }, 5'000);
    const double peak = statusMiB(runner.processId(), "VmHWM");
    const double settled = statusMiB(runner.processId(), "VmRSS");

    // The reload while connected: the mode menu to global, then back to rule.
    const auto clickThrough = [&](const QString& keys, const QByteArray& until) {
      const qsizetype from = seen.size();
      QFile request(clickTrigger + ".new");
      if (request.open(QIODevice::WriteOnly)) request.write(keys.toUtf8());
      request.close();
      QFile::rename(request.fileName(), clickTrigger);
      watch(
          runner, seen, [&] { return seen.indexOf(until, from) >= 0; }, 120'000);
      return seen.indexOf(until, from) >= 0;
    };
    const bool global =
        clickThrough("overview-mode-trigger overview-mode-option-global", "Mode: Global");
    const qint64 reloadFrom = monotonicNs();
    const bool reloaded =
        global && clickThrough("overview-mode-trigger overview-mode-option-rule", "Mode: Rule");
    const qint64 reloadedAt = monotonicNs();
    runner.terminate();
    if (!runner.waitForFinished(30000)) runner.kill();
    bare.kill();
    bare.waitForFinished();
    runnerBeats.read();
    bareBeats.read();
    // The runner's own lines beside the stalls above, when asked for.
    if (const QString keep = qEnvironmentVariable("HALVYN_STALL_BENCH_RUNNER_LOG");
        !keep.isEmpty()) {
      QFile log(keep + "." + QString::number(nodes));
      if (log.open(QIODevice::WriteOnly)) log.write(seen);
    }
    if (!runnerBeats.beat() || !bareBeats.beat()) {
      state.SkipWithError("no heartbeat: is the preload library built?");
      return;
    }
    if (!seen.contains(tested) || !seen.contains(connected) || !reloaded) {
      // The stalls until then still tell whether the window kept up.
      const QByteArray stallsSoFar = QStringLiteral("stall_ms=%1 bare_stall_ms=%2; ")
                                         .arg(runnerBeats.longestMsBefore(monotonicNs()))
                                         .arg(bareBeats.longestMsBefore(monotonicNs()))
                                         .toUtf8();
      state.SkipWithError(("no latency test ended, no connection or no reload (" + stallsSoFar +
                           "): " + seen.right(400))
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
    const double connectStall = runnerBeats.longestMsBefore(connectedAt);
    const double bareConnectStall = bareBeats.longestMsBefore(connectedAt);
    const double reloadStall = runnerBeats.longestMsBetween(reloadFrom, reloadedAt);
    const double bareReloadStall = bareBeats.longestMsBefore(reloadedAt);
    state.counters["stall_to_connected_ms"] = connectStall;
    state.counters["bare_stall_to_connected_ms"] = bareConnectStall;
    state.counters["reload_stall_ms"] = reloadStall;
    state.counters["bare_stall_to_reloaded_ms"] = bareReloadStall;
    state.counters["peak_rss_mib"] = peak;
    state.counters["settled_rss_mib"] = settled;
    state.counters["to_tested_s"] = toTested;
    // The node cache the runner wrote, per node.
    const double cacheBytes =
        static_cast<double>(QFileInfo(demo.clientData() + "/node-cache.bin").size());
    state.counters["cache_bytes_per_node"] = cacheBytes / nodes;
    checkBudget(nodes, connectStall, bareConnectStall, reloadStall, bareReloadStall, peak, settled);
    std::fprintf(
        stderr, "%d nodes, longest runner stalls (start, length; first beat at %.3f s):%s\n", nodes,
        runnerBeats.gaps.front().first / 1e9, runnerBeats.longestGapsBefore(reloadedAt, 8).c_str());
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
  for (const std::string& round : gOverBudget)
    std::fprintf(stderr, "over budget: %s\n", round.c_str());
  return gOverBudget.empty() ? 0 : 1;
}
