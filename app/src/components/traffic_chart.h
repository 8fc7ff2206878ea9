#pragma once

#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QSizeF>
#include <QWidget>
#include <memory>
#include <vector>

#include "components/texts/traffic_texts.h"
#include "models/traffic_point.h"

namespace halvyn {

using TrafficPoints = std::shared_ptr<const std::vector<TrafficPoint>>;

// Draws the live download and upload rates as two smooth curves over a shared scale: the
// download curve with a filled area below it, the upload curve as a thin line on top.
struct OverviewTrafficLinePainter {
  TrafficPoints points;  // oldest first, spread evenly over the width
  QColor downloadLineColor;
  QColor uploadLineColor;
  QColor downloadFillColor;

  // The one empty list every painter without live traffic shares.
  static const TrafficPoints& noPoints();

  void paint(QPainter& painter, const QSizeF& size) const;
  // True when the points are another list (by identity) or a colour changed.
  bool shouldRepaint(const OverviewTrafficLinePainter& old) const;
};

// The chart as a widget behind a card's content: it draws again only when the painter's repaint
// test asks for it or its size changed, and otherwise shows what it drew last.
class TrafficChartView final : public QWidget {
  Q_OBJECT

 public:
  explicit TrafficChartView(QWidget* parent = nullptr);

  void setPainter(OverviewTrafficLinePainter painter);
  const OverviewTrafficLinePainter& painter() const { return _painter; }
  // How often the chart was drawn (not counting plain repaints of the last picture).
  int drawCount() const { return _drawCount; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  OverviewTrafficLinePainter _painter;
  QPixmap _picture;
  bool _stale = true;
  int _drawCount = 0;
};

}  // namespace halvyn
