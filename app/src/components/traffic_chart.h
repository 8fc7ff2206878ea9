#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <QSizeF>
#include <memory>
#include <optional>
#include <vector>

#include "components/texts/traffic_texts.h"
#include "models/traffic_point.h"

namespace halvyn {

using TrafficPoints = std::shared_ptr<const std::vector<TrafficPoint>>;

// Draws the live download and upload rates as two smooth curves over a shared scale: the
// download curve with a filled area below it, the upload curve as a thin line on top.
struct OverviewTrafficLinePainter {
  // The least rate the full height stands for, in bytes per second.
  static constexpr double kScaleFloor = 16 * 1024;

  TrafficPoints points;  // oldest first, spread evenly over the width
  QColor downloadLineColor;
  QColor uploadLineColor;
  QColor downloadFillColor;

  // The one empty list every painter without live traffic shares.
  static const TrafficPoints& noPoints();

  // `clearCanvas`: the painter's canvas is still transparent under the chart, so the area is
  // set instead of blended; the picture is the same.
  void paint(QPainter& painter, const QSizeF& size, bool clearCanvas = false) const;
  // True when a colour changed or the points draw another picture: another list of other rates
  // (a new list of the same rates, or a longer level run, draws the same picture).
  bool shouldRepaint(const OverviewTrafficLinePainter& old) const;
  // Where these points draw another picture than those of `old` on a canvas of `size`: no
  // rectangle when nothing differs, nothing when the whole picture changes or it cannot be told
  // cheaply (other colours, another scale, fewer than three points). The old picture with those
  // areas cleared and drawn again under a clip to each is the new picture drawn whole.
  std::optional<std::vector<QRectF>> changedAreas(const OverviewTrafficLinePainter& old,
                                                  const QSizeF& size) const;
};

}  // namespace halvyn
