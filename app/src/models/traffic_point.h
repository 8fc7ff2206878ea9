#pragma once

#include <QDateTime>
#include <QPointF>
#include <cstdint>

#include "models/traffic_snapshot.h"

namespace halvyn {

// One point of the live traffic chart: the local time of the sample and its rates in bytes per
// second.
struct TrafficPoint {
  QDateTime time;
  std::int64_t download = 0;
  std::int64_t upload = 0;

  static TrafficPoint fromSnapshot(const QDateTime& time, const TrafficSnapshot& snapshot) {
    return TrafficPoint{time, snapshot.download, snapshot.upload};
  }

  bool operator==(const TrafficPoint&) const = default;
};

// One cubic piece of the chart's smoothed curve, in the chart's drawing plane.
struct TrafficCurveSegment {
  QPointF control1;
  QPointF control2;
  QPointF end;

  // Exact, coordinate by coordinate (QPointF's own == is fuzzy).
  bool operator==(const TrafficCurveSegment& other) const {
    return same(control1, other.control1) && same(control2, other.control2) && same(end, other.end);
  }

 private:
  static bool same(const QPointF& a, const QPointF& b) { return a.x() == b.x() && a.y() == b.y(); }
};

}  // namespace halvyn
