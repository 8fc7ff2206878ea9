#pragma once

#include <QLayout>
#include <QList>

namespace halvyn {

// A row of widgets that wraps: items stand side by side, `spacing` apart, and an item that no
// longer fits the line starts the next one, `lineSpacing` below. Each line is aligned left, right
// or centred as a whole; its items are centred on the line's height. An item wider than the
// whole line gets the line's width (down to its own minimum), so that a text in it can end in an
// ellipsis instead of widening what holds the row. Hidden widgets take no room.
class FlowLayout final : public QLayout {
 public:
  FlowLayout(QWidget* parent, int spacing, int lineSpacing,
             Qt::Alignment alignment = Qt::AlignLeft);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(_items.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // As wide as the widest item; the whole row on one line is what it would like.
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;
  // The number of lines at the last placement.
  int lineCount() const { return _lines; }

 private:
  // Lays the items out in `rect`, placing them only when `place`; gives the height used.
  int _arrange(const QRect& rect, bool place) const;

  QList<QLayoutItem*> _items;
  int _lineSpacing;
  Qt::Alignment _alignment;
  mutable int _lines = 0;
};

}  // namespace halvyn
