#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <functional>

class QPainter;
class QVariantAnimation;

namespace halvyn {

// The turning of a busy mark: one turn every `periodMs` while it is busy and the widget it is
// drawn in is on screen. It pauses while that widget is hidden (its page left, its window
// closed to the tray or minimised) and stops when the work ends, so no timer runs for a mark
// nobody sees. Every busy ring of the app turns by one of these.
class SpinnerTurn final : public QObject {
  Q_OBJECT

 public:
  // `onFrame` runs at each step of the turn (the owner repaints there). It belongs to `owner`,
  // or to `shownIn` when none is given.
  SpinnerTurn(QWidget* shownIn, int periodMs, std::function<void()> onFrame,
              QObject* owner = nullptr);
  ~SpinnerTurn() override;

  void setBusy(bool busy);
  bool busy() const { return _busy; }
  // The turn runs now: busy and on screen.
  bool turning() const;
  // Degrees clockwise; 0 (upright) whenever it is not busy.
  double angle() const { return _angle; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _sync();

  QPointer<QWidget> _shownIn;
  std::function<void()> _onFrame;
  QVariantAnimation* _turn = nullptr;
  bool _busy = false;
  bool _onScreen = false;
  double _angle = 0;
};

// Three quarters of a ring inside `box` with round ends, turned by `angle` degrees: the busy
// mark drawn by every spinner, also straight into painted rows and buttons.
void paintSpinnerRing(QPainter& painter, QRectF box, const QColor& color, double stroke,
                      double angle);

// A small ring that turns while something runs (a request in flight). It is hidden while it
// does not spin.
class SpinnerRing final : public QWidget {
  Q_OBJECT

 public:
  SpinnerRing(QColor color, int size, double stroke, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  void setSpinning(bool on);
  bool spinning() const { return _turn->busy(); }
  bool turning() const { return _turn->turning(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _color;
  double _stroke;
  SpinnerTurn* _turn = nullptr;
};

// The same ring as a button's icon, in the icon's place: while it spins the button shows the
// turning ring instead of its own icon (also while the button is disabled), and gets its icon
// back when it stops.
class ButtonSpinner final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool spinning READ spinning)

 public:
  // `size` and `stroke` of the ring, drawn in the middle of the button's icon size.
  ButtonSpinner(QAbstractButton* button, QColor color, int size, double stroke);
  // The icon shown while the ring does not spin.
  void setIdleIcon(const QIcon& icon);
  void setColor(const QColor& color);
  void setSpinning(bool on);
  bool spinning() const { return _turn->busy(); }
  bool turning() const { return _turn->turning(); }

 private:
  void _showFrame();

  QPointer<QAbstractButton> _button;
  QColor _color;
  int _size;
  double _stroke;
  QIcon _idleIcon;
  SpinnerTurn* _turn = nullptr;
};

}  // namespace halvyn
