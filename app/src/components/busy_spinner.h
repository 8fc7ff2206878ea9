#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QPointer>
#include <QWidget>

class QVariantAnimation;

namespace halvyn {

// A small ring that turns while something runs (a request in flight). It is hidden and keeps no
// timer going while it does not spin.
class SpinnerRing final : public QWidget {
  Q_OBJECT

 public:
  SpinnerRing(QColor color, int size, double stroke, QWidget* parent = nullptr);
  void setSpinning(bool on);
  bool spinning() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _color;
  double _stroke;
  QVariantAnimation* _turn = nullptr;
  double _angle = 0;
};

// The same ring as a button's icon, in the icon's place: while it spins the button shows the
// turning ring instead of its own icon, and gets its icon back when it stops.
class ButtonSpinner final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool spinning READ spinning)

 public:
  // `size` and `stroke` of the ring, drawn in the middle of the button's icon size.
  ButtonSpinner(QAbstractButton* button, QColor color, int size, double stroke);
  // The icon shown while the ring does not spin.
  void setIdleIcon(const QIcon& icon);
  void setSpinning(bool on);
  bool spinning() const;

 private:
  void _showFrame();

  QPointer<QAbstractButton> _button;
  QColor _color;
  int _size;
  double _stroke;
  QIcon _idleIcon;
  QVariantAnimation* _turn = nullptr;
  double _angle = 0;
};

}  // namespace halvyn
