#include "components/traffic_chart.h"

#include <QPainterPath>
#include <algorithm>

namespace halvyn {

namespace {

QPainterPath curvePath(const std::vector<QPointF>& points) {
  QPainterPath path;
  if (points.empty()) return path;
  path.moveTo(points.front());
  for (const auto& segment : smoothTrafficCurveSegments(points)) {
    path.cubicTo(segment.control1, segment.control2, segment.end);
  }
  return path;
}

}  // namespace

const TrafficPoints& OverviewTrafficLinePainter::noPoints() {
  static const TrafficPoints empty = std::make_shared<const std::vector<TrafficPoint>>();
  return empty;
}

void OverviewTrafficLinePainter::paint(QPainter& painter, const QSizeF& size) const {
  if (!points || points->empty()) return;
  const std::vector<TrafficPoint>& samples = *points;
  // One scale for both curves, so upload is drawn against the same maximum as download.
  double max = 1;
  for (const auto& sample : samples) {
    max = std::max({max, static_cast<double>(sample.download), static_cast<double>(sample.upload)});
  }
  const double width = size.width();
  const double height = size.height();
  const std::size_t n = samples.size();
  std::vector<QPointF> download;
  std::vector<QPointF> upload;
  download.reserve(n);
  upload.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = n == 1 ? width : width * static_cast<double>(i) / static_cast<double>(n - 1);
    const auto y = [&](std::int64_t value) {
      return height - static_cast<double>(value) / max * (height - 10) - 5;
    };
    download.emplace_back(x, y(samples[i].download));
    upload.emplace_back(x, y(samples[i].upload));
  }
  const QPainterPath downloadPath = curvePath(download);
  painter.save();
  // The area's upper edge lies under the download line, which is drawn smooth over it, so the
  // area itself is filled without antialiasing, the costliest part of the picture otherwise.
  QPainterPath area = downloadPath;
  area.lineTo(width, height);
  area.lineTo(0, height);
  area.closeSubpath();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.fillPath(area, downloadFillColor);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.strokePath(downloadPath,
                     QPen(downloadLineColor, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
  painter.strokePath(curvePath(upload),
                     QPen(uploadLineColor, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
  painter.restore();
}

bool OverviewTrafficLinePainter::shouldRepaint(const OverviewTrafficLinePainter& old) const {
  return points != old.points || downloadLineColor != old.downloadLineColor ||
         uploadLineColor != old.uploadLineColor || downloadFillColor != old.downloadFillColor;
}

}  // namespace halvyn
