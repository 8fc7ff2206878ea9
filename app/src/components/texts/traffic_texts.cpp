/*
 * Turns raw traffic data into what a chart shows: curve pieces through the sample points and a
 * short rate text.
 */
#include "components/texts/traffic_texts.h"

#include <cstdio>

namespace halvyn {

std::vector<TrafficCurveSegment> smoothTrafficCurveSegments(const std::vector<QPointF>& points) {
  std::vector<TrafficCurveSegment> segments;
  const std::size_t n = points.size();
  if (n < 2) return segments;
  segments.reserve(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // At the ends the missing neighbour is the end point itself. For (0,0), (6,6), (12,0) the
    // first piece has the control points (1,1) and (4,6).
    const QPointF& p0 = points[i == 0 ? 0 : i - 1];
    const QPointF& p1 = points[i];
    const QPointF& p2 = points[i + 1];
    const QPointF& p3 = points[i + 2 < n ? i + 2 : i + 1];
    segments.push_back({QPointF(p1.x() + (p2.x() - p0.x()) / 6, p1.y() + (p2.y() - p0.y()) / 6),
                        QPointF(p2.x() - (p3.x() - p1.x()) / 6, p2.y() - (p3.y() - p1.y()) / 6),
                        p2});
  }
  return segments;
}

std::string formatBytesPerSecond(std::optional<std::int64_t> value) {
  const std::int64_t bytes = value.value_or(0);
  if (bytes <= 0) return "--";
  static const char* kUnits[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  double number = static_cast<double>(bytes);
  int unit = 0;
  while (number >= 1024 && unit < 3) {
    number /= 1024;
    ++unit;
  }
  // Chosen after scaling, so 15360 bytes become 15 and get one decimal: "15.0 KB/s".
  const int decimals = number >= 100 ? 0 : number >= 10 ? 1 : 2;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f %s", decimals, number, kUnits[unit]);
  return buffer;
}

}  // namespace halvyn
