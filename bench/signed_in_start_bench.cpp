// Start to connection, signed in beside a guest: the runner starts against the demo (1,000
// nodes) with automatic connection on, once with a stored sign-in to the demo account and once as
// a guest, alternately in the same run, and the benchmark times from the runner's start to its
// "Proxy is running" line. The guest road is the reference: its grant carries its nodes, while a
// signed-in start restores the session, fetches the account and the node list and connects.
// Counters, medians in seconds: signed_in_s, guest_s, ratio (goal 1.5 at most).
//
// With HALVYN_BENCH_TRACE=1 it prints every line the runner logged, with its time from the start,
// to show where a start waits.
//
// Run it from an optimised build with the developer switches (a plain Release folder):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench -j3 --target signed_in_start_bench
//   build/bench/bench/signed_in_start_bench
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "demo_runner_session.h"
#include "private_x_server.h"

namespace {

QString gDisplay;

const halvyn::Json kAutoConnect = {{"halvyn.auto_connect", true}};

// Seconds from the runner's start to its connection, or a negative figure when none came.
double startToConnected(bool signedIn, QString* error) {
  bench::DemoBackend demo;
  if (!demo.start(DEMO_BACKEND_PROGRAM, {"--nodes", "1000"})) {
    *error = "the demo backend did not start";
    return -1;
  }
  if (signedIn) {
    *error = bench::storeSignedInSession(demo, kAutoConnect);
  } else {
    *error = bench::storePreferences(demo, kAutoConnect);
  }
  if (!error->isEmpty()) return -1;

  QTemporaryDir home;
  bench::makeHomeFolders(home);
  QProcess runner;
  runner.setProcessEnvironment(bench::desktopEnvironment(gDisplay, home));
  runner.setProcessChannelMode(QProcess::MergedChannels);
  QElapsedTimer sinceStart;
  sinceStart.start();
  runner.start(HALVYN_RUNNER_PROGRAM, demo.clientArguments);
  const bool trace = qEnvironmentVariableIntValue("HALVYN_BENCH_TRACE") != 0;
  QByteArray seen;
  QByteArray pending;
  double connected = -1;
  while (sinceStart.elapsed() < 120'000 && runner.state() != QProcess::NotRunning) {
    runner.waitForReadyRead(20);
    pending += runner.readAll();
    for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
      const QByteArray line = pending.left(end);
      pending.remove(0, end + 1);
      if (trace) {
        std::fprintf(stderr, "%s %7.3f %s\n", signedIn ? "signed-in" : "guest    ",
                     sinceStart.elapsed() / 1000.0, line.constData());
      }
      seen += line + '\n';
      if (line.contains("Proxy is running")) connected = sinceStart.elapsed() / 1000.0;
    }
    if (connected >= 0) break;
  }
  runner.terminate();
  if (!runner.waitForFinished(30'000)) runner.kill();
  if (connected < 0) *error = "no connection: " + QString::fromUtf8(seen.right(400));
  return connected;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_SignedInStartToConnected(benchmark::State& state) {
  std::vector<double> signedIn;
  std::vector<double> guest;
  for (auto _ : state) {
    QString error;
    const double signedInSeconds = startToConnected(true, &error);
    const double guestSeconds = signedInSeconds < 0 ? -1 : startToConnected(false, &error);
    if (guestSeconds < 0) {
      state.SkipWithError(error.toStdString().c_str());
      return;
    }
    guest.push_back(guestSeconds);
    signedIn.push_back(signedInSeconds);
  }
  state.counters["signed_in_s"] = median(signedIn);
  state.counters["guest_s"] = median(guest);
  state.counters["ratio"] = median(signedIn) / median(guest);
}
BENCHMARK(BM_SignedInStartToConnected)->Iterations(3)->Unit(benchmark::kSecond);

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
