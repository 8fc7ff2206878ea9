#pragma once

#include <QColor>
#include <QPushButton>

#include "components/tween.h"
#include "theme/halvyn_theme.h"

namespace halvyn {

// A duration of the checkout as a card: chosen, it has a primary tint and a 2-pixel primary
// border; under the pointer or the keyboard (and not chosen), a faint primary tint and a border
// between the outline and the primary colour; otherwise the surface with the outline. Its look
// changes over 160 ms. The keyboard's focus shows as a ring inside the border, which keeps its
// colour.
class DurationCard final : public QPushButton {
  Q_OBJECT

 public:
  struct Look {
    QColor fill;
    QColor border;
    double borderWidth = 1;
  };

  // `wasSelected`: whether the card of this duration was the chosen one before (the dialog makes
  // its cards anew for a new choice): the card starts from that look and moves to its own.
  DurationCard(bool selected, bool wasSelected, const HalvynTheme& theme,
               QWidget* parent = nullptr);

  bool selected() const { return _selected; }
  bool hovered() const { return _hovered; }
  // The look drawn now, and the one the card moves to.
  Look look() const;
  Look target() const { return _lookFor(_selected, _hovered || hasFocus()); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  Look _lookFor(bool selected, bool active) const;
  // Starts the move from the look drawn now to the target.
  void _retarget();

  bool _selected;
  bool _hovered = false;
  HalvynTheme _theme;
  Look _from;
  Look _to;
  Tween _blend;  // 0: `_from`, 1: `_to`
};

}  // namespace halvyn
