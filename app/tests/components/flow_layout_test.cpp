// The wrapping row: where its items stand at a given width, how its lines align, and a text too
// long for any line ending in an ellipsis instead of widening the row.
#include "components/flow_layout.h"

#include <gtest/gtest.h>

#include <QVBoxLayout>
#include <QWidget>

#include "components/component_style.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

QWidget* box(int width, int height, QWidget* parent) {
  auto* widget = new QWidget(parent);
  widget->setFixedSize(width, height);
  return widget;
}

// Three boxes of 100, 60 and 80 by 20 (and one 30 high), 16 apart, 8 between lines.
TEST(FlowLayout, WrapsWhereTheNextItemNoLongerFits) {
  const struct {
    int width;
    Qt::Alignment alignment;
    std::vector<QPoint> places;
    int height;
  } cases[] = {
      // All on one line; the taller box sets the line's height, the others centred on it.
      {300, Qt::AlignLeft, {{0, 5}, {116, 5}, {192, 0}}, 30},
      {272, Qt::AlignLeft, {{0, 5}, {116, 5}, {192, 0}}, 30},
      // One pixel less: the third box starts the second line.
      {271, Qt::AlignLeft, {{0, 0}, {116, 0}, {0, 28}}, 58},
      {271, Qt::AlignRight, {{95, 0}, {211, 0}, {191, 28}}, 58},
      {271, Qt::AlignHCenter, {{47, 0}, {163, 0}, {95, 28}}, 58},
      // Each alone.
      {110, Qt::AlignLeft, {{0, 0}, {0, 28}, {0, 56}}, 86},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(int(c.alignment)));
    QWidget row;
    auto* flow = new FlowLayout(&row, 16, 8, c.alignment);
    std::vector<QWidget*> items = {box(100, 20, &row), box(60, 20, &row), box(80, 30, &row)};
    for (QWidget* item : items) flow->addWidget(item);
    EXPECT_EQ(flow->heightForWidth(c.width), c.height);
    row.resize(c.width, c.height);
    row.show();
    drainEvents();
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]->pos(), c.places[i]) << i;
  }
}

// A hidden item takes no room; a text wider than the row takes the row's width and ends in an
// ellipsis, and the row asks for no more than its widest other item.
TEST(FlowLayout, HiddenItemsTakeNoRoomAndALongTextIsCut) {
  QWidget holder;
  auto* column = new QVBoxLayout(&holder);
  column->setContentsMargins(0, 0, 0, 0);
  auto* row = new QWidget(&holder);
  auto* flow = new FlowLayout(row, 12, 6);
  QWidget* hidden = box(50, 20, row);
  hidden->hide();
  auto* text = new ElidedLabel(QString(40, QLatin1Char('W')), Qt::black, 14, 700, row);
  QWidget* after = box(40, 20, row);
  flow->addWidget(hidden);
  flow->addWidget(text);
  flow->addWidget(after);
  column->addWidget(row);
  EXPECT_LE(holder.minimumSizeHint().width(), 40);
  holder.resize(200, 100);
  holder.show();
  drainEvents();
  EXPECT_EQ(text->pos(), QPoint(0, 0));
  EXPECT_EQ(text->width(), 200);
  EXPECT_TRUE(text->shownText().endsWith(QStringLiteral("…"))) << text->shownText().toStdString();
  EXPECT_EQ(after->pos(), QPoint(0, text->height() + 6));
  EXPECT_EQ(flow->lineCount(), 2);
  EXPECT_GE(row->height(), text->height() + 6 + 20);
}

}  // namespace
}  // namespace halvyn::test
