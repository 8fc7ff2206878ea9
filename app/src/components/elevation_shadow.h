#pragma once

#include <QColor>
#include <QMargins>
#include <QPointer>
#include <QWidget>

namespace halvyn {

// The shadow of a box that lies over the page (a menu's panel): a widget of its own just under
// the box in the box's parent, following the box's place, size, stacking and visibility, so that
// the shadow reaches past the box's edges without the box keeping room for it. Its `elevation`
// sets how far the shadow spreads and how far it falls below the box; `color` is its strongest
// tone, next to the box. Pointer presses pass through it to whatever lies below.
class ElevationShadow final : public QWidget {
  Q_OBJECT

 public:
  ElevationShadow(QWidget* box, double radius, QColor color, int elevation);

  QColor color() const { return _color; }
  int elevation() const { return _elevation; }
  // How far the shadow reaches past each edge of the box.
  static QMargins reach(int elevation);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _follow();

  QPointer<QWidget> _box;
  double _radius;
  QColor _color;
  int _elevation;
};

}  // namespace halvyn
