// Process start to the first painted frame: the runner with its app library in smoke-test mode,
// beside a bare Qt Widgets window of the same size, both on one private X server (Xvfb). Each
// iteration starts the program, waits for its "First frame painted" line on stderr and ends it.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

#include "private_x_server.h"

namespace {

QString gDisplay;
std::unique_ptr<QTemporaryDir> gHome;

QProcessEnvironment environment() {
  QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
  variables.insert("QT_QPA_PLATFORM", "xcb");
  variables.insert("DISPLAY", gDisplay);
  variables.insert("XDG_CONFIG_HOME", gHome->filePath("config"));
  variables.insert("XDG_RUNTIME_DIR", gHome->filePath("run"));
  return variables;
}

// Milliseconds from the start of `program` to its first frame, or a negative number on failure.
double firstFrame(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessEnvironment(environment());
  process.setProcessChannelMode(QProcess::MergedChannels);
  QElapsedTimer timer;
  timer.start();
  process.start(program, arguments);
  double elapsed = -1;
  QByteArray seen;
  while (process.waitForReadyRead(20000)) {
    seen += process.readAll();
    if (seen.contains("First frame painted")) {
      elapsed = timer.nsecsElapsed() / 1e6;
      break;
    }
  }
  process.kill();
  process.waitForFinished();
  return elapsed;
}

void measure(benchmark::State& state, const QString& program, const QStringList& arguments) {
  for (auto _ : state) {
    const double milliseconds = firstFrame(program, arguments);
    if (milliseconds < 0) {
      state.SkipWithError("no first frame");
      return;
    }
    state.SetIterationTime(milliseconds / 1000.0);
  }
}

void BM_RunnerSmokeTestFirstFrame(benchmark::State& state) {
  measure(state, HALVYN_RUNNER_PROGRAM, {"--smoke-test"});
}

void BM_BareWidgetsWindowFirstFrame(benchmark::State& state) {
  measure(state, BARE_WINDOW_PROGRAM, {});
}

BENCHMARK(BM_BareWidgetsWindowFirstFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_RunnerSmokeTestFirstFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  gHome = std::make_unique<QTemporaryDir>();
  QDir(gHome->path()).mkpath("config");
  QDir(gHome->path()).mkpath("run");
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
