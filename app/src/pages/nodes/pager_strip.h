#pragma once

#include <QFrame>

class QBoxLayout;

namespace halvyn {

// The pager's strip: its parts side by side where they fit in one row at their least widths (and
// the strip is wider than 620), else stacked. The parts' widths change with the language and the
// count of pages as well as with the strip's, so it looks again at each of them.
class PagerStrip final : public QFrame {
 public:
  using QFrame::QFrame;

  // The strip's box layout, whose direction it sets.
  void setRow(QBoxLayout* row);

  // At least 58 high, and never less than its parts need: an explicit minimum height would
  // stand in for the layout's, and a stacked strip squeezed to it shows nothing.
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // The width the parts take side by side at their least, with the row's spacing and margins.
  int _rowWidth() const;
  int _stackedWidth() const;  // the least width of the parts stacked
  void _arrange();

  QBoxLayout* _row = nullptr;
};

}  // namespace halvyn
