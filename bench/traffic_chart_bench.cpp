// Live traffic chart: the overview's status card draws it again on every traffic refresh, and the
// goal is under 8 ms per frame for the 300 samples of five minutes. A bare QPainter drawing of the
// same straight polylines on the same canvas runs beside it as the reference.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "components/traffic_chart.h"

namespace {

constexpr int kWidth = 1120;  // a status card of the widest page
constexpr int kHeight = 280;

halvyn::TrafficPoints samples(int count) {
  auto list = std::make_shared<std::vector<halvyn::TrafficPoint>>();
  for (int i = 0; i < count; ++i) {
    const double wave = std::sin(i / 7.0) * 0.5 + 0.5;
    list->push_back({QDateTime(), static_cast<std::int64_t>(150'000 + 2'000'000 * wave * wave),
                     static_cast<std::int64_t>(20'000 + 300'000 * (1 - wave))});
  }
  return list;
}

// Draws the chart of `points` on a status card's canvas once per iteration.
void drawFrames(benchmark::State& state, halvyn::TrafficPoints points) {
  const halvyn::OverviewTrafficLinePainter chart{std::move(points), QColor(37, 99, 235, 51),
                                                 QColor(22, 163, 74, 41), QColor(37, 99, 235, 15)};
  QImage canvas(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    chart.paint(painter, QSizeF(kWidth, kHeight), true);
    painter.end();
    benchmark::DoNotOptimize(canvas.constBits());
  }
  state.SetLabel("ms per frame in the time column");
}

void BM_TrafficChartFrame(benchmark::State& state) {
  drawFrames(state, samples(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_TrafficChartFrame)->Arg(300)->Arg(60)->Unit(benchmark::kMillisecond);

// An idle connection's five minutes: zeros but for a few seconds of traffic when it came up.
void BM_TrafficChartIdleFrame(benchmark::State& state) {
  auto list = std::make_shared<std::vector<halvyn::TrafficPoint>>(300);
  for (int i = 40; i < 44; ++i) (*list)[i] = {QDateTime(), 400'000LL * (i - 39), 30'000};
  drawFrames(state, std::move(list));
}
BENCHMARK(BM_TrafficChartIdleFrame)->Unit(benchmark::kMillisecond);

// A second of an idle connection while its five minutes fill: one point more spreads the others
// anew, and only the strips around the two bursts are drawn again (what the status card does).
void BM_TrafficChartGrowingIdlePart(benchmark::State& state) {
  const auto idle = [](int count) {
    auto list = std::make_shared<std::vector<halvyn::TrafficPoint>>(count);
    for (int i = 10; i < 14; ++i) (*list)[i] = {QDateTime(), 400'000LL * (i - 9), 30'000};
    (*list)[count - 30] = {QDateTime(), 250'000, 20'000};
    return halvyn::TrafficPoints(std::move(list));
  };
  const QColor download(37, 99, 235, 51);
  const QColor upload(22, 163, 74, 41);
  const QColor fill(37, 99, 235, 15);
  const halvyn::OverviewTrafficLinePainter before{idle(120), download, upload, fill};
  const halvyn::OverviewTrafficLinePainter after{idle(121), download, upload, fill};
  QImage canvas(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  for (auto _ : state) {
    const auto areas = after.changedAreas(before, QSizeF(kWidth, kHeight));
    if (!areas) {
      state.SkipWithError("the change was not told in parts");
      return;
    }
    for (const QRectF& area : *areas) {
      QPainter painter(&canvas);
      painter.setClipRect(area.toAlignedRect());
      after.paint(painter, QSizeF(kWidth, kHeight), true);
    }
    benchmark::DoNotOptimize(canvas.constBits());
  }
  state.SetLabel("ms per frame in the time column");
}
BENCHMARK(BM_TrafficChartGrowingIdlePart)->Unit(benchmark::kMillisecond);

// The same canvas, area and two antialiased lines through the same points, as straight lines
// with the same painter calls: what the chart costs beyond QPainter's own filling and stroking.
void BM_BarePainterReference(benchmark::State& state) {
  const auto list = samples(static_cast<int>(state.range(0)));
  QImage canvas(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath down;
    QPainterPath up;
    const double n = static_cast<double>(list->size() - 1);
    for (std::size_t i = 0; i < list->size(); ++i) {
      const double x = kWidth * static_cast<double>(i) / n;
      const QPointF d(x, kHeight - (*list)[i].download / 2'150'000.0 * (kHeight - 10) - 5);
      const QPointF u(x, kHeight - (*list)[i].upload / 2'150'000.0 * (kHeight - 10) - 5);
      if (i == 0) {
        down.moveTo(d);
        up.moveTo(u);
      } else {
        down.lineTo(d);
        up.lineTo(u);
      }
    }
    QPainterPath area = down;
    area.lineTo(kWidth, kHeight);
    area.lineTo(0, kHeight);
    area.closeSubpath();
    painter.fillPath(area, QColor(37, 99, 235, 15));
    painter.strokePath(
        down, QPen(QColor(37, 99, 235, 51), 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.strokePath(
        up, QPen(QColor(22, 163, 74, 41), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.end();
    benchmark::DoNotOptimize(canvas.constBits());
  }
  state.SetLabel("ms per frame in the time column");
}
BENCHMARK(BM_BarePainterReference)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
