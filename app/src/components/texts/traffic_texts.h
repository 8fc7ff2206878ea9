#pragma once

#include <QPointF>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/traffic_point.h"

namespace halvyn {

// A uniform Catmull-Rom curve through `points` as cubic Bézier pieces, the first and last point
// repeated at the ends; fewer than two points give none.
std::vector<TrafficCurveSegment> smoothTrafficCurveSegments(const std::vector<QPointF>& points);

// "--" for none or nothing, else the rate with two, one or no decimals: "512 B/s", "1.50 KB/s",
// "15.0 KB/s", "100 KB/s"; a terabyte per second and more stays in GB/s.
std::string formatBytesPerSecond(std::optional<std::int64_t> value);

}  // namespace halvyn
