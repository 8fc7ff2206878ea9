#include "components/traffic_chart.h"

#include <QImage>
#include <QPaintDevice>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace halvyn {

namespace {

// Beyond the strips at either end the curve may run past the canvas, as it would unclipped.
constexpr int kOpenEnd = 1 << 20;
// The width of one strip of a stroke (see strokeCurve).
constexpr double kStripWidth = 128;
// The lines' pens: the download line is the wider.
constexpr double kDownloadPenWidth = 2.4;
constexpr double kUploadPenWidth = 2.0;

// A piece whose ends and control points all lie on one level is a straight line.
bool isLevel(const QPointF& start, const TrafficCurveSegment& segment) {
  const double y = start.y();
  return segment.control1.y() == y && segment.control2.y() == y && segment.end.y() == y;
}

// The pieces from `first` to `last`. A run of level pieces (an idle stretch, mostly) is one
// straight line: the same line, without the many curves the stroker would otherwise have to
// flatten and offset one by one.
QPainterPath curvePath(const std::vector<QPointF>& points,
                       const std::vector<TrafficCurveSegment>& segments, std::size_t first,
                       std::size_t last) {
  QPainterPath path;
  if (points.empty()) return path;
  path.moveTo(points[first]);
  std::optional<QPointF> levelTo;
  for (std::size_t i = first; i < last; ++i) {
    const TrafficCurveSegment& segment = segments[i];
    if (isLevel(points[i], segment)) {
      // It starts where the last piece ended, so a run stays on one level.
      levelTo = segment.end;
      continue;
    }
    if (levelTo) path.lineTo(*levelTo);
    levelTo.reset();
    path.cubicTo(segment.control1, segment.control2, segment.end);
  }
  if (levelTo) path.lineTo(*levelTo);
  return path;
}

// Whether the painter maps whole logical pixels onto whole device pixels (no rotation, a whole
// scale and offset), so that strips cut at whole logical pixels meet without overlap or gap.
bool wholePixelMapping(const QPainter& painter) {
  const QTransform& t = painter.deviceTransform();
  const auto whole = [](double v) { return v == std::floor(v); };
  return t.type() <= QTransform::TxScale && whole(t.m11()) && whole(t.m22()) && whole(t.dx()) &&
         whole(t.dy());
}

// Strokes the smooth curve through `points` with `pen` in vertical strips. An antialiased stroke
// across the whole chart costs far more than its length suggests: the rasterizer walks the entire
// outline again for every band of rows it fills. So each strip is clipped to itself and made only
// of the pieces that reach into it, started and ended far enough outside that the ends' caps
// never show. The strips meet on whole device pixels (see wholePixelMapping), so each pixel is
// covered exactly as by one stroke of the whole curve.
void strokeInStrips(QPainter& painter, const std::vector<QPointF>& points,
                    const std::vector<TrafficCurveSegment>& segments, const QPen& pen, double width,
                    int strips, double fromX, double toX) {
  const std::size_t n = points.size();
  // A cap or a join reaches half the pen's width from its point; one pixel more for the
  // antialiased edge.
  const double reach = pen.widthF() / 2 + 2;
  const Qt::ClipOperation clip = painter.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip;
  std::size_t first = 0;
  // The part being drawn, in whole pixels: a strip is cut down to it, so that a narrow part
  // strokes only the pieces that reach into it.
  const int partLeft = static_cast<int>(std::max<double>(-kOpenEnd, std::floor(fromX)));
  const int partRight = static_cast<int>(std::min<double>(kOpenEnd, std::ceil(toX)));
  for (int k = 0; k < strips; ++k) {
    int left = k == 0 ? -kOpenEnd : static_cast<int>(std::floor(width * k / strips));
    int right = k == strips - 1 ? kOpenEnd : static_cast<int>(std::floor(width * (k + 1) / strips));
    // A strip outside the part being drawn would be clipped away whole.
    if (right <= fromX || left >= toX) continue;
    left = std::max(left, partLeft);
    right = std::min(right, partRight);
    // The points run left to right; each piece stays between its two points' x.
    while (first + 1 < n && points[first + 1].x() <= left - reach) ++first;
    std::size_t last = first;
    while (last + 1 < n && points[last].x() < right + reach) ++last;
    painter.save();
    painter.setClipRect(QRect(left, -kOpenEnd, right - left, 2 * kOpenEnd), clip);
    painter.strokePath(curvePath(points, segments, first, last), pen);
    painter.restore();
  }
}

// The rows of the device that a stroke of the curve can touch: the curve stays inside the hull
// of its points and control points, the pen reaches half its width beyond it, and antialiasing
// one pixel more. Whole multiples of the device's pixel ratio, so that they start on a logical
// pixel. Empty when nothing of it lies on the device.
std::pair<int, int> strokeRows(const QPainter& painter, const std::vector<QPointF>& points,
                               const std::vector<TrafficCurveSegment>& segments, const QPen& pen,
                               int deviceHeight, int ratio) {
  double top = points.front().y();
  double bottom = top;
  const auto take = [&](const QPointF& p) {
    top = std::min(top, p.y());
    bottom = std::max(bottom, p.y());
  };
  for (const auto& segment : segments) {
    take(segment.control1);
    take(segment.control2);
    take(segment.end);
  }
  const double reach = pen.widthF() / 2 + 2;
  const QTransform& t = painter.deviceTransform();
  const double a = t.m22() * (top - reach) + t.dy();
  const double b = t.m22() * (bottom + reach) + t.dy();
  int first = static_cast<int>(std::floor(std::min(a, b)));
  int last = static_cast<int>(std::ceil(std::max(a, b)));
  first = std::max(0, first - first % ratio);
  last = std::min(deviceHeight, last + (ratio - last % ratio) % ratio);
  return {first, std::max(first, last)};
}

// Strokes the smooth curve through `points`. On an image or pixmap the stroke is drawn first
// into a picture of its own that holds nothing else, in the pen's colour with the source
// composition, and that picture is then laid over the canvas in one pass: blending a
// translucent colour span by span hands every few hundred spans to worker threads and waits
// for them, which costs more than the blending itself. Over nothing, each pixel of the picture
// holds the colour times its coverage, and laid over the canvas that is the very sum a direct
// stroke blends. Only the rows the stroke can reach are cleared and laid over.
void strokeCurve(QPainter& painter, const std::vector<QPointF>& points,
                 const std::vector<TrafficCurveSegment>& segments, const QPen& pen, double width) {
  const int strips = static_cast<int>(std::ceil(width / kStripWidth));
  if (points.size() < 3 || strips < 2 || !wholePixelMapping(painter)) {
    painter.strokePath(curvePath(points, segments, 0, segments.size()), pen);
    return;
  }
  // Only the strips the painter's clip reaches are drawn.
  double fromX = -kOpenEnd;
  double toX = kOpenEnd;
  if (painter.hasClipping()) {
    const QRectF clip = painter.clipBoundingRect();
    fromX = clip.left();
    toX = clip.right();
  }
  QPaintDevice* device = painter.device();
  const int type = device ? device->devType() : 0;
  if (type != QInternal::Image && type != QInternal::Pixmap) {
    strokeInStrips(painter, points, segments, pen, width, strips, fromX, toX);
    return;
  }
  const QSize pixels(device->width(), device->height());
  const int ratio = std::max(1, static_cast<int>(std::lround(device->devicePixelRatio())));
  const auto [first, last] = strokeRows(painter, points, segments, pen, pixels.height(), ratio);
  if (first >= last) return;
  // The columns the clip leaves, in whole logical pixels: a part of the picture drawn again
  // clears and lays over only its own columns.
  int left = 0;
  int right = pixels.width();
  if (painter.hasClipping()) {
    const QRect clip =
        painter.deviceTransform().mapRect(painter.clipBoundingRect()).toAlignedRect();
    left = std::clamp(clip.left() - clip.left() % ratio, 0, pixels.width());
    right = std::clamp(clip.right() + 1 + (ratio - (clip.right() + 1) % ratio) % ratio, left,
                       pixels.width());
  }
  if (left >= right) return;
  // Kept between frames, so that a frame allocates nothing.
  thread_local QImage stroke;
  if (stroke.size() != pixels) stroke = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  const std::size_t rowBytes = static_cast<std::size_t>(right - left) * 4;
  for (int y = first; y < last; ++y) std::memset(stroke.scanLine(y) + left * 4, 0, rowBytes);
  {
    QPainter alone(&stroke);
    // Nothing outside the cleared part: it may hold an earlier frame's stroke.
    alone.setClipRect(QRect(left, first, right - left, last - first));
    alone.setTransform(painter.deviceTransform());
    alone.setRenderHint(QPainter::Antialiasing);
    alone.setCompositionMode(QPainter::CompositionMode_Source);
    strokeInStrips(alone, points, segments, pen, width, strips, fromX, toX);
  }
  QImage part(stroke.constScanLine(first) + left * 4, right - left, last - first,
              stroke.bytesPerLine(), stroke.format());
  part.setDevicePixelRatio(device->devicePixelRatio());
  painter.save();
  painter.resetTransform();
  painter.drawImage(QPointF(left / ratio, first / ratio), part);
  painter.restore();
}

}  // namespace

const TrafficPoints& OverviewTrafficLinePainter::noPoints() {
  static const TrafficPoints empty = std::make_shared<const std::vector<TrafficPoint>>();
  return empty;
}

namespace {

// One scale for both curves, so upload is drawn against the same maximum as download. It never
// goes below the floor: an idle connection's few bytes (a health check, a keep-alive) stay near
// the bottom instead of filling the card from edge to edge.
double scaleOf(const std::vector<TrafficPoint>& samples) {
  double max = OverviewTrafficLinePainter::kScaleFloor;
  for (const auto& sample : samples) {
    max = std::max({max, static_cast<double>(sample.download), static_cast<double>(sample.upload)});
  }
  return max;
}

// Where each sample lies on the canvas: spread evenly over the width, five pixels in from the
// top and the bottom.
struct CurvePoints {
  std::vector<QPointF> download;
  std::vector<QPointF> upload;
};

CurvePoints curvePointsOf(const std::vector<TrafficPoint>& samples, const QSizeF& size,
                          double max) {
  const double width = size.width();
  const double height = size.height();
  const std::size_t n = samples.size();
  CurvePoints curves;
  curves.download.reserve(n);
  curves.upload.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = n == 1 ? width : width * static_cast<double>(i) / static_cast<double>(n - 1);
    // A rate below zero (a counter that went back) lies on the zero line.
    const auto y = [&](std::int64_t value) {
      return height - static_cast<double>(std::max<std::int64_t>(0, value)) / max * (height - 10) -
             5;
    };
    curves.download.emplace_back(x, y(samples[i].download));
    curves.upload.emplace_back(x, y(samples[i].upload));
  }
  return curves;
}

}  // namespace

void OverviewTrafficLinePainter::paint(QPainter& painter, const QSizeF& size,
                                       bool clearCanvas) const {
  if (!points || points->empty()) return;
  const std::vector<TrafficPoint>& samples = *points;
  const double width = size.width();
  const double height = size.height();
  const std::size_t n = samples.size();
  auto [download, upload] = curvePointsOf(samples, size, scaleOf(samples));
  painter.save();
  // The smooth curve overshoots a sharp rise, and the pens reach past their points: nothing of
  // it leaves the chart's own rectangle.
  painter.setClipRect(QRectF(QPointF(0, 0), size),
                      painter.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
  // The area's upper edge lies under the download line, which is drawn smooth over it, so the
  // area itself is filled without antialiasing, the costliest part of the picture otherwise.
  const std::vector<TrafficCurveSegment> downloadCurve = smoothTrafficCurveSegments(download);
  QPainterPath area = curvePath(download, downloadCurve, 0, n - 1);
  area.lineTo(width, height);
  area.lineTo(0, height);
  area.closeSubpath();
  painter.setRenderHint(QPainter::Antialiasing, false);
  // Over nothing, the colour blended is the colour itself; set, its rows are plain fills instead
  // of blends handed out to worker threads.
  const QPainter::CompositionMode mode = painter.compositionMode();
  if (clearCanvas) painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.fillPath(area, downloadFillColor);
  painter.setCompositionMode(mode);
  painter.setRenderHint(QPainter::Antialiasing);
  strokeCurve(
      painter, download, downloadCurve,
      QPen(downloadLineColor, kDownloadPenWidth, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin),
      width);
  strokeCurve(painter, upload, smoothTrafficCurveSegments(upload),
              QPen(uploadLineColor, kUploadPenWidth, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin),
              width);
  painter.restore();
}

namespace {

// Whether two lists draw the same picture. The points lie evenly over the width whatever their
// times, so the same rates in the same order draw the same curves; and a level run of one rate
// draws one straight line however many points it has. An idle connection adds a zero a second:
// its chart stays as it is.
bool drawTheSame(const std::vector<TrafficPoint>& a, const std::vector<TrafficPoint>& b) {
  const auto sameRates = [](const TrafficPoint& x, const TrafficPoint& y) {
    return x.download == y.download && x.upload == y.upload;
  };
  if (a.size() == b.size()) return std::equal(a.begin(), a.end(), b.begin(), sameRates);
  // From three points on the curves are stroked the same way (strokeCurve).
  if (a.size() < 3 || b.size() < 3) return false;
  const TrafficPoint& level = a.front();
  const auto onLevel = [&](const TrafficPoint& point) { return sameRates(point, level); };
  return std::all_of(a.begin(), a.end(), onLevel) && std::all_of(b.begin(), b.end(), onLevel);
}

}  // namespace

namespace {

// The wider pen's half width and its caps, and a pixel of antialiasing.
constexpr double kReach = kDownloadPenWidth / 2 + 2;
// Changed stretches closer than this are drawn and painted as one.
constexpr double kJoinGap = 48;

struct Stretch {
  double from;
  double to;
};

// A stretch where both curves run level: one straight line each, at these heights.
struct LevelStretch {
  double from;
  double to;
  double download;
  double upload;
};

struct Curves {
  CurvePoints points;
  std::vector<TrafficCurveSegment> download;
  std::vector<TrafficCurveSegment> upload;
};

Curves curvesOf(const std::vector<TrafficPoint>& samples, const QSizeF& size, double max) {
  Curves curves{curvePointsOf(samples, size, max), {}, {}};
  curves.download = smoothTrafficCurveSegments(curves.points.download);
  curves.upload = smoothTrafficCurveSegments(curves.points.upload);
  return curves;
}

std::vector<LevelStretch> levelStretches(const Curves& curves) {
  std::vector<LevelStretch> stretches;
  const auto& download = curves.points.download;
  const auto& upload = curves.points.upload;
  for (std::size_t i = 0; i < curves.download.size(); ++i) {
    if (!isLevel(download[i], curves.download[i]) || !isLevel(upload[i], curves.upload[i])) {
      continue;
    }
    const double from = download[i].x();
    const double to = curves.download[i].end.x();
    // A piece starts where the one before it ended.
    if (!stretches.empty() && stretches.back().to == from &&
        stretches.back().download == download[i].y() && stretches.back().upload == upload[i].y()) {
      stretches.back().to = to;
    } else {
      stretches.push_back({from, to, download[i].y(), upload[i].y()});
    }
  }
  return stretches;
}

// Where two pictures of other point counts on one scale show the same: where both run level at
// the same heights, the pixels are those of the same two straight lines and the same area under
// them, away from the ends of the stretch by the pen's reach (caps, joins and the curves beyond).
std::vector<Stretch> sameStretches(const Curves& a, const Curves& b, const QSizeF& size) {
  const std::vector<LevelStretch> left = levelStretches(a);
  const std::vector<LevelStretch> right = levelStretches(b);
  std::vector<Stretch> same;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    const LevelStretch& x = left[i];
    const LevelStretch& y = right[j];
    // Both begin at the first point or end at the last one: the same cap on the same spot.
    const bool sameStart =
        x.from == a.points.download.front().x() && y.from == b.points.download.front().x();
    const bool sameEnd =
        x.to == a.points.download.back().x() && y.to == b.points.download.back().x();
    const double from = sameStart ? -kReach : std::max(x.from, y.from) + kReach;
    const double to = sameEnd ? size.width() + kReach : std::min(x.to, y.to) - kReach;
    if (x.download == y.download && x.upload == y.upload && from < to) same.push_back({from, to});
    if (x.to < y.to) {
      ++i;
    } else {
      ++j;
    }
  }
  return same;
}

// The rectangles over the changed stretches: from the highest to the lowest point any piece of
// either picture reaches within the stretch (the area under the download curve changes only
// between its old and new line), and the pen's reach beyond.
std::vector<QRectF> areasOver(std::vector<Stretch> stretches, const Curves& a, const Curves& b) {
  std::sort(stretches.begin(), stretches.end(),
            [](const Stretch& x, const Stretch& y) { return x.from < y.from; });
  std::vector<Stretch> joined;
  for (const Stretch& stretch : stretches) {
    if (!joined.empty() && stretch.from <= joined.back().to + kJoinGap) {
      joined.back().to = std::max(joined.back().to, stretch.to);
    } else {
      joined.push_back(stretch);
    }
  }
  const std::pair<const std::vector<QPointF>*, const std::vector<TrafficCurveSegment>*> curves[] = {
      {&a.points.download, &a.download},
      {&a.points.upload, &a.upload},
      {&b.points.download, &b.download},
      {&b.points.upload, &b.upload}};
  std::vector<QRectF> areas;
  for (const Stretch& stretch : joined) {
    double top = std::numeric_limits<double>::max();
    double bottom = std::numeric_limits<double>::lowest();
    for (const auto& [points, pieces] : curves) {
      for (std::size_t i = 0; i < pieces->size(); ++i) {
        const QPointF& start = (*points)[i];
        const TrafficCurveSegment& piece = (*pieces)[i];
        // Each piece stays between its two points' x.
        if (piece.end.x() < stretch.from - kReach || start.x() > stretch.to + kReach) continue;
        top = std::min({top, start.y(), piece.control1.y(), piece.control2.y(), piece.end.y()});
        bottom =
            std::max({bottom, start.y(), piece.control1.y(), piece.control2.y(), piece.end.y()});
      }
    }
    if (top > bottom) continue;
    areas.emplace_back(QPointF(stretch.from, top - kReach), QPointF(stretch.to, bottom + kReach));
  }
  return areas;
}

}  // namespace

std::optional<std::vector<QRectF>> OverviewTrafficLinePainter::changedAreas(
    const OverviewTrafficLinePainter& old, const QSizeF& size) const {
  if (downloadLineColor != old.downloadLineColor || uploadLineColor != old.uploadLineColor ||
      downloadFillColor != old.downloadFillColor || !points || !old.points) {
    return std::nullopt;
  }
  const std::vector<TrafficPoint>& now = *points;
  const std::vector<TrafficPoint>& before = *old.points;
  const std::size_t n = now.size();
  // From three points on the curves are stroked the same way (strokeCurve); on another scale
  // every point moves.
  if (n < 3 || before.size() < 3) return std::nullopt;
  const double max = scaleOf(now);
  if (scaleOf(before) != max) return std::nullopt;
  const Curves a = curvesOf(now, size, max);
  const Curves b = curvesOf(before, size, max);
  std::vector<Stretch> changed;
  if (before.size() == n) {
    // With as many points every point lies at the same x in both pictures, and each piece of a
    // curve depends only on its own two points and their neighbours.
    const auto differs = [&](std::size_t i) {
      return now[i].download != before[i].download || now[i].upload != before[i].upload;
    };
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::size_t last = std::min(n - 1, i + 2);
      bool moved = false;
      for (std::size_t j = i == 0 ? 0 : i - 1; j <= last && !moved; ++j) moved = differs(j);
      if (moved) {
        changed.push_back({a.points.download[i].x() - kReach, a.download[i].end.x() + kReach});
      }
    }
  } else {
    // Another count spreads the points anew: only the level stretches the two share stay.
    double from = -kReach;
    for (const Stretch& same : sameStretches(a, b, size)) {
      if (same.from > from) changed.push_back({from, same.from});
      from = std::max(from, same.to);
    }
    if (from < size.width() + kReach) changed.push_back({from, size.width() + kReach});
  }
  return areasOver(std::move(changed), a, b);
}

bool OverviewTrafficLinePainter::shouldRepaint(const OverviewTrafficLinePainter& old) const {
  if (downloadLineColor != old.downloadLineColor || uploadLineColor != old.uploadLineColor ||
      downloadFillColor != old.downloadFillColor) {
    return true;
  }
  if (points == old.points) return false;
  if (!points || !old.points) return true;
  return !drawTheSame(*points, *old.points);
}

}  // namespace halvyn
