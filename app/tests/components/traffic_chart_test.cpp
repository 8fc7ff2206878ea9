#include "components/traffic_chart.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainterPath>
#include <cmath>

#include "support/test_support.h"

namespace halvyn::test {
namespace {

TrafficPoints points(std::initializer_list<std::pair<std::int64_t, std::int64_t>> rates) {
  auto list = std::make_shared<std::vector<TrafficPoint>>();
  for (const auto& [down, up] : rates) list->push_back({QDateTime(), down, up});
  return list;
}

// The chart drawn on white, 100 by 60, in pure colours that are easy to find.
QImage draw(const TrafficPoints& list) {
  QImage image(100, 60, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  OverviewTrafficLinePainter chart{list, QColor(Qt::red), QColor(Qt::blue), QColor(Qt::green)};
  chart.paint(painter, QSizeF(100, 60));
  return image;
}

TEST(TrafficTexts, RatesAsText) {
  const std::pair<std::optional<std::int64_t>, const char*> cases[] = {
      {std::nullopt, "--"},
      {0, "--"},
      {-3, "--"},
      {512, "512 B/s"},
      {1023, "1023 B/s"},
      {1024, "1.00 KB/s"},
      {1536, "1.50 KB/s"},
      {15'360, "15.0 KB/s"},
      {102'400, "100 KB/s"},
      {5LL << 30, "5.00 GB/s"},
      {3LL << 40, "3072 GB/s"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatBytesPerSecond(value), text);
}

TEST(TrafficTexts, CurveSegments) {
  EXPECT_TRUE(smoothTrafficCurveSegments({}).empty());
  EXPECT_TRUE(smoothTrafficCurveSegments({{0, 0}}).empty());
  // Two points: a straight line, control points a sixth of the way from each end.
  EXPECT_EQ(smoothTrafficCurveSegments({{0, 0}, {60, 30}}),
            (std::vector<TrafficCurveSegment>{{{10, 5}, {50, 25}, {60, 30}}}));
  const auto three = smoothTrafficCurveSegments({{0, 0}, {6, 12}, {12, 0}});
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0], (TrafficCurveSegment{{1, 2}, {4, 12}, {6, 12}}));
  EXPECT_EQ(three[1], (TrafficCurveSegment{{8, 12}, {11, 2}, {12, 0}}));
}

TEST(TrafficChart, EmptyListDrawsNothing) {
  const QImage image = draw(OverviewTrafficLinePainter::noPoints());
  for (int y = 0; y < 60; y += 5) {
    for (int x = 0; x < 100; x += 5) ASSERT_EQ(image.pixelColor(x, y), QColor(Qt::white));
  }
}

TEST(TrafficChart, ZerosRunFivePixelsAboveTheBottomWithAThinFilledStrip) {
  const QImage image = draw(points({{0, 0}, {0, 0}, {0, 0}}));
  // The upload line lies on top of the download line at y = 55.
  EXPECT_EQ(image.pixelColor(50, 55), QColor(Qt::blue));
  EXPECT_EQ(image.pixelColor(50, 58), QColor(Qt::green));
  EXPECT_EQ(image.pixelColor(50, 40), QColor(Qt::white));
}

TEST(TrafficChart, SharedScaleFromTheLargerSeries) {
  // Upload is far above download: download stays near the bottom, upload reaches the top.
  const QImage image = draw(points({{100'000, 1'000'000}, {100'000, 1'000'000}}));
  EXPECT_EQ(image.pixelColor(50, 5), QColor(Qt::blue));
  EXPECT_EQ(image.pixelColor(50, 20), QColor(Qt::white));  // nothing filled above download
  const int downloadY = qRound(60 - 100.0 / 1000 * 50 - 5);
  EXPECT_EQ(image.pixelColor(50, downloadY), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(50, 58), QColor(Qt::green));
}

TEST(TrafficChart, SinglePointFillsATriangleFromTheRightEdge) {
  const QImage image = draw(points({{50'000, 0}}));
  // The point sits at the right edge, at the top of the scale; the area runs down to both
  // corners.
  EXPECT_EQ(image.pixelColor(95, 58), QColor(Qt::green));
  EXPECT_EQ(image.pixelColor(5, 58), QColor(Qt::green));
  EXPECT_EQ(image.pixelColor(5, 40), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(97, 12), QColor(Qt::green));
  EXPECT_EQ(image.pixelColor(50, 20), QColor(Qt::white));
}

// Samples that once drew across the whole card: whatever the rates, the chart stays inside its
// own rectangle, and a few bytes on an idle connection stay near the bottom.
TEST(TrafficChart, StaysInsideItsRectangleAndKeepsIdleBytesLow) {
  struct Case {
    const char* name;
    TrafficPoints points;
    int highestRow;  // no pixel of the chart above this row of its rectangle
  };
  const Case cases[] = {
      // A rise to a level rate: the smooth curve overshoots the level by a sixth of the rise.
      {"a rise to a level rate", points({{0, 0}, {0, 0}, {2'000'000, 0}, {2'000'000, 0}}), 0},
      {"a first sample far above the rest", points({{9'000'000, 0}, {1'000, 0}, {1'000, 0}}), 0},
      {"a counter that went back", points({{-5'000'000, 0}, {200'000, -200'000}}), 0},
      {"an idle connection's health checks",
       points({{0, 0}, {300, 120}, {0, 0}, {0, 0}, {450, 90}, {0, 0}}), 50},
      {"a small rate after idle seconds", points({{0, 0}, {0, 0}, {0, 0}, {2'048, 512}}), 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chart's 100 by 60 rectangle stands 20 pixels in from every side of the canvas.
    QImage image(140, 100, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      painter.translate(20, 20);
      OverviewTrafficLinePainter{c.points, QColor(Qt::red), QColor(Qt::blue), QColor(Qt::green)}
          .paint(painter, QSizeF(100, 60));
    }
    const QRect chart(20, 20, 100, 60);
    int top = 60;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (qAlpha(image.pixel(x, y)) == 0) continue;
        ASSERT_TRUE(chart.contains(x, y)) << "drawn at " << x << "," << y;
        top = std::min(top, y - chart.top());
      }
    }
    EXPECT_GE(top, c.highestRow);
  }
}

// The chart as one stroke of each whole curve: what the picture must be, pixel for pixel.
void drawReference(QPainter& painter, const OverviewTrafficLinePainter& chart, QSizeF size) {
  const auto& samples = *chart.points;
  double max = OverviewTrafficLinePainter::kScaleFloor;
  for (const auto& s : samples) max = std::max({max, double(s.download), double(s.upload)});
  std::vector<QPointF> down;
  std::vector<QPointF> up;
  const double n = double(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double x = size.width() * double(i) / (n - 1);
    down.emplace_back(x, size.height() - samples[i].download / max * (size.height() - 10) - 5);
    up.emplace_back(x, size.height() - samples[i].upload / max * (size.height() - 10) - 5);
  }
  const auto path = [](const std::vector<QPointF>& p) {
    QPainterPath result(p.front());
    for (const auto& s : smoothTrafficCurveSegments(p))
      result.cubicTo(s.control1, s.control2, s.end);
    return result;
  };
  painter.setClipRect(QRectF(QPointF(0, 0), size));
  QPainterPath area = path(down);
  area.lineTo(size.width(), size.height());
  area.lineTo(0, size.height());
  area.closeSubpath();
  painter.fillPath(area, chart.downloadFillColor);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.strokePath(
      path(down), QPen(chart.downloadLineColor, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
  painter.strokePath(path(up),
                     QPen(chart.uploadLineColor, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
}

TEST(TrafficChart, WideChartsMatchOneStrokeOfEachCurve) {
  // Translucent colours, as on the status card: a pixel blended twice would show.
  const auto chartOf = [](TrafficPoints list) {
    return OverviewTrafficLinePainter{std::move(list), QColor(37, 99, 235, 51),
                                      QColor(22, 163, 74, 41), QColor(37, 99, 235, 15)};
  };
  const auto wave = [](int count, int burstAt) {
    auto list = std::make_shared<std::vector<TrafficPoint>>();
    for (int i = 0; i < count; ++i) {
      const double w = std::sin(i / 7.0) * 0.5 + 0.5;
      list->push_back({QDateTime(), i == burstAt ? 9'000'000 : std::int64_t(150'000 + 2e6 * w * w),
                       std::int64_t(20'000 + 300'000 * (1 - w) + (i % 5) * 90'000)});
    }
    return TrafficPoints(list);
  };
  // An idle connection: zeros, one burst, then a level rate and zeros again.
  const auto idle = [](int count, int burstAt) {
    auto list = std::make_shared<std::vector<TrafficPoint>>();
    for (int i = 0; i < count; ++i) {
      const std::int64_t burst = i >= burstAt && i < burstAt + 3 ? 700'000 * (i - burstAt + 1) : 0;
      const std::int64_t level = i >= count / 2 && i < count / 2 + 40 ? 64'000 : 0;
      list->push_back({QDateTime(), burst + level, burst / 9});
    }
    return TrafficPoints(list);
  };
  struct Case {
    const char* name;
    TrafficPoints points;
    QSize size;
    double ratio;          // the canvas's device pixel ratio
    QTransform transform;  // the painter's own
  };
  const Case cases[] = {
      {"five minutes on the widest card", wave(300, -1), {1120, 280}, 1, {}},
      {"a burst", wave(300, 140), {1232, 190}, 1, {}},
      {"an idle connection", idle(300, 60), {1120, 280}, 1, {}},
      {"an idle minute on a high-density screen", idle(61, 0), {700, 180}, 2, {}},
      {"a steep saw",
       points({{0, 900'000},
               {900'000, 0},
               {0, 900'000},
               {900'000, 0},
               {0, 900'000},
               {900'000, 0},
               {0, 900'000}}),
       {900, 160},
       1,
       {}},
      {"a minute on a high-density screen", wave(61, 30), {700, 180}, 2, {}},
      {"an offset painter", wave(120, -1), {600, 200}, 1, QTransform::fromTranslate(7, 3)},
      {"a fractional scale", wave(200, 50), {800, 200}, 1.25, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QSize pixels = (QSizeF(c.size) * c.ratio).toSize();
    QImage expected(pixels, QImage::Format_ARGB32_Premultiplied);
    expected.setDevicePixelRatio(c.ratio);
    expected.fill(Qt::transparent);
    {
      QPainter painter(&expected);
      painter.setTransform(c.transform);
      drawReference(painter, chartOf(c.points), c.size);
    }
    // An earlier frame of other traffic from top to bottom of a canvas of the same size: the
    // chart keeps its stroke pictures between frames, and nothing of them may show.
    {
      QImage earlier(pixels, QImage::Format_ARGB32_Premultiplied);
      earlier.setDevicePixelRatio(c.ratio);
      QPainter painter(&earlier);
      chartOf(points({{9, 0}, {0, 9}, {9, 0}, {0, 9}, {9, 0}})).paint(painter, c.size);
    }
    // Also told that the canvas is still clear, as the status card tells it.
    for (const bool clearCanvas : {false, true}) {
      QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
      image.setDevicePixelRatio(c.ratio);
      image.fill(Qt::transparent);
      {
        QPainter painter(&image);
        painter.setTransform(c.transform);
        chartOf(c.points).paint(painter, c.size, clearCanvas);
      }
      EXPECT_EQ(image, expected) << (clearCanvas ? "on a clear canvas" : "");
    }
    // Drawn under a clip to a strip (a part drawn again): that strip of the whole picture, and
    // nothing beside it.
    const QRect strip(c.size.width() / 3 + 1, 0, 197, c.size.height());
    QImage part(pixels, QImage::Format_ARGB32_Premultiplied);
    part.setDevicePixelRatio(c.ratio);
    part.fill(Qt::transparent);
    {
      QPainter painter(&part);
      painter.setClipRect(strip);
      painter.setTransform(c.transform);
      chartOf(c.points).paint(painter, c.size, true);
    }
    QImage expectedPart(pixels, QImage::Format_ARGB32_Premultiplied);
    expectedPart.setDevicePixelRatio(c.ratio);
    expectedPart.fill(Qt::transparent);
    {
      QPainter painter(&expectedPart);
      painter.setClipRect(strip);
      painter.drawImage(QPoint(0, 0), expected);
    }
    EXPECT_EQ(part, expectedPart) << "under a clip";
  }
}

TEST(TrafficChart, RepaintsOnlyForAnotherPictureOrColour) {
  const TrafficPoints list = points({{1, 2}, {3, 4}});
  const OverviewTrafficLinePainter a{list, Qt::red, Qt::blue, Qt::green};
  const auto repaints = [&a](const TrafficPoints& next) {
    return OverviewTrafficLinePainter{next, Qt::red, Qt::blue, Qt::green}.shouldRepaint(a);
  };
  EXPECT_FALSE(repaints(list));
  EXPECT_FALSE(repaints(points({{1, 2}, {3, 4}})));  // a new list of the same rates
  EXPECT_TRUE(repaints(points({{1, 2}, {3, 5}})));
  EXPECT_TRUE(repaints(points({{1, 2}, {3, 4}, {3, 4}})));
  EXPECT_TRUE(repaints(OverviewTrafficLinePainter::noPoints()));
  EXPECT_TRUE((OverviewTrafficLinePainter{list, Qt::red, Qt::blue, Qt::yellow}.shouldRepaint(a)));

  // An idle connection: one more zero a second draws the same straight line.
  const OverviewTrafficLinePainter idle{points({{0, 0}, {0, 0}, {0, 0}}), Qt::red, Qt::blue,
                                        Qt::green};
  const TrafficPoints longer = points({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
  EXPECT_FALSE(
      (OverviewTrafficLinePainter{longer, Qt::red, Qt::blue, Qt::green}.shouldRepaint(idle)));
  EXPECT_EQ(draw(longer), draw(idle.points));
  EXPECT_TRUE((OverviewTrafficLinePainter{points({{0, 0}, {0, 0}, {0, 0}, {7, 0}}), Qt::red,
                                          Qt::blue, Qt::green}
                   .shouldRepaint(idle)));
  // A single point is drawn at the right edge, not as a line.
  EXPECT_TRUE(
      (OverviewTrafficLinePainter{points({{0, 0}}), Qt::red, Qt::blue, Qt::green}.shouldRepaint(
          idle)));
}

}  // namespace
}  // namespace halvyn::test
