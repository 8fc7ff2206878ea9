#pragma once

// Small painting helpers and the clock-driven tween of the overview's views.

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "base/async/clock.h"
#include "components/component_style.h"
#include "pages/overview/overview_texts.h"
#include "theme/halvyn_theme.h"

class QLabel;

namespace halvyn {

QColor overviewWithOpacity(QColor color, double opacity);
// `top` laid over the opaque `bottom`.
QColor overviewOver(const QColor& top, const QColor& bottom);
QColor overviewColor(OverviewColor color, const HalvynTheme& theme);
QFont overviewFont(const QWidget* widget, int pixelSize, int weight);
void overviewStyleLabel(QLabel* label, const QColor& color, int pixelSize, int weight);
QPixmap overviewIcon(const QString& name, const QColor& color, int size, const QWidget* widget);
// Label updates that leave an unchanged label alone (no new layout, no repaint).
void overviewSetText(QLabel* label, const QString& text);
// For a figure that moves every second (a duration, a rate): the label is held at the size of
// its text, so that a new text of the same size paints the label alone instead of laying out
// everything around it again. Call it again after the label's font changes.
void overviewSetFigureText(QLabel* label, const QString& text);
void overviewSetPixmap(QLabel* label, const QPixmap& pixmap);

// A one-line label that cuts its text with an ellipsis at whatever width it is given.
class OverviewElidedLabel final : public QWidget {
 public:
  explicit OverviewElidedLabel(QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return _text; }
  void setColor(const QColor& color);
  QString shownText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _text;
  QColor _color;
  mutable TextLine _line;
};

// A value that moves from one number to another over a duration on the app's timers, so that
// tests drive it with the virtual clock. `onStep` runs after every change of the value.
class ClockTween {
 public:
  enum class Curve { linear, easeOutCubic };

  ClockTween(TimerService* timers, double value, std::function<void()> onStep)
      : _timers(timers), _value(value), _from(value), _to(value), _onStep(std::move(onStep)) {}

  double value() const { return _value; }
  double target() const { return _to; }
  bool running() const { return static_cast<bool>(_timer); }
  void animateTo(double target, Millis duration, Curve curve = Curve::easeOutCubic);
  // Runs from the present value upwards forever, one unit per period (for spinners).
  void spin(Millis period);
  void stop();

 private:
  void _step();

  TimerService* _timers;
  double _value;
  double _from;
  double _to;
  std::int64_t _startMs = 0;
  Millis _duration{0};
  Curve _curve = Curve::easeOutCubic;
  bool _spinning = false;
  std::unique_ptr<Timer> _timer;
  std::function<void()> _onStep;
};

}  // namespace halvyn
