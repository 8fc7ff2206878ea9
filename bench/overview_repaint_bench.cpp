// One frame of the overview while connected with 1,000 nodes in the list: the shell's state
// composed into the screen, the window's bars and page updated from it, and the window painted.
// The bare reference paints a plain window of the same size with a few labels. Run it on an
// optimised build (see the note in CMakeLists.txt); the goal is under 8 ms per frame.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "pages/overview/hero_status_card.h"
#include "shell/compose_screen.h"
#include "support/frame_window.h"

namespace halvyn {
namespace {

class FixedClock final : public TimerService {
 public:
  std::int64_t nowMs() const override { return now; }
  std::unique_ptr<Timer> start(Millis, std::function<void()>, bool) override {
    struct Idle final : Timer {
      void stop() override {}
      bool isActive() const override { return false; }
    };
    return std::make_unique<Idle>();
  }
  std::int64_t now = 1'800'000'000'000;
};

void fill(DesktopShellState& s) {
  for (int i = 0; i < 1000; ++i) {
    NodeInfo n;
    n.id = "node-" + std::to_string(i);
    n.name = "Node " + std::to_string(i);
    n.city = i % 2 ? "Tokyo" : "Frankfurt";
    n.countryCode = i % 2 ? "JP" : "DE";
    n.latencyMs = 20 + (i * 37) % 480;
    n.available = i % 13 != 0;
    s._nodes.push_back(n);
  }
  s._selectedNodeId = "node-7";
  s._nodesLoading = false;
  s._connected = true;
  s._trafficSnapshot = TrafficSnapshot{1'843'200, 262'144};
  UserInfo user;
  user.id = "u1";
  user.planName = "Pro";
  user.totalTrafficBytes = 200LL << 30;
  user.usedTrafficBytes = 36LL << 30;
  user.subscription.kind = SubscriptionAccessKind::available;
  s._authState.signedIn = true;
  s._authState.accessToken = "token";
  s._authState.user = user;
}

// The next tick's chart: 300 samples, shifted by one.
void tick(DesktopShellState& s, int step) {
  s._trafficPoints.clear();
  for (int i = 0; i < 300; ++i) {
    const double wave = std::sin((i + step) / 7.0) * 0.5 + 0.5;
    s._trafficPoints.push_back({QDateTime(), static_cast<std::int64_t>(300'000 + wave * 2e6),
                                static_cast<std::int64_t>(80'000 + ((i + step) % 9) * 20'000)});
  }
  s._connectedDurationNotifier = Millis(1000LL * step);
}

void BM_OverviewFrameWith1000Nodes(benchmark::State& state) {
  FixedClock clock;
  const HalvynTheme theme = buildHalvynTheme(Brightness::dark, kDefaultAccent);
  test::FrameWindow window(theme, QSize(1280, 900), &clock);
  QWidget& frame = window.frame;
  FrameChrome& chrome = window.chrome();
  DesktopShellState shellState(&clock);
  fill(shellState);
  ScreenEnvironment env;
  env.nowMs = clock.now;
  env.context = ScreenContext(&frame);
  ShellActions actions;
  frame.show();
  QImage target(frame.size(), QImage::Format_ARGB32_Premultiplied);
  int step = 0;
  for (auto _ : state) {
    tick(shellState, ++step);
    chrome.show(composeScreen(shellState, env, actions), theme);
    QCoreApplication::sendPostedEvents();
    QPainter painter(&target);
    frame.render(&painter);
  }
  state.counters["frame_ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OverviewFrameWith1000Nodes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One traffic tick as the window meets it: the same update, then only what it marked dirty is
// painted into the window's backing store (the status card with its chart and texts).
void BM_OverviewTickRepaintWith1000Nodes(benchmark::State& state) {
  FixedClock clock;
  const HalvynTheme theme = buildHalvynTheme(Brightness::dark, kDefaultAccent);
  test::FrameWindow window(theme, QSize(1280, 900), &clock);
  QWidget& frame = window.frame;
  FrameChrome& chrome = window.chrome();
  DesktopShellState shellState(&clock);
  fill(shellState);
  ScreenEnvironment env;
  env.nowMs = clock.now;
  env.context = ScreenContext(&frame);
  ShellActions actions;
  frame.show();
  int step = 0;
  tick(shellState, ++step);
  chrome.show(composeScreen(shellState, env, actions), theme);
  QCoreApplication::processEvents();
  const TrafficChartView* chart = chrome.overview()->findChild<TrafficChartView*>();
  const int drawsBefore = chart ? chart->drawCount() : 0;
  for (auto _ : state) {
    tick(shellState, ++step);
    chrome.show(composeScreen(shellState, env, actions), theme);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  state.counters["frame_ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Every tick drew the chart anew: the figure is not a frame that skipped its painting.
  state.counters["chart_draws"] = benchmark::Counter(chart ? chart->drawCount() - drawsBefore : 0);
}
BENCHMARK(BM_OverviewTickRepaintWith1000Nodes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareWindowFrame(benchmark::State& state) {
  QWidget frame;
  frame.resize(1280, 900);
  auto* column = new QVBoxLayout(&frame);
  for (int i = 0; i < 12; ++i) column->addWidget(new QLabel(QStringLiteral("Line %1").arg(i)));
  frame.show();
  QImage target(frame.size(), QImage::Format_ARGB32_Premultiplied);
  int step = 0;
  for (auto _ : state) {
    static_cast<QLabel*>(column->itemAt(0)->widget())->setText(QString::number(++step));
    QCoreApplication::sendPostedEvents();
    QPainter painter(&target);
    frame.render(&painter);
  }
  state.counters["frame_ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareWindowFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace halvyn

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
