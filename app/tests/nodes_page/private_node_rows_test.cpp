// A private node's row on the nodes page: its age, days left and the expiry warning, beside the
// node's line in a wide row and under it in a narrow one, where the row grows to hold them.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QListView>
#include <QPainter>
#include <QVBoxLayout>

#include "pages/nodes/nodes_page.h"
#include "support/fake_stores.h"
#include "support/frame_window.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

class QuietUi final : public ShellUi {
 public:
  void showToast(const std::string&, const std::string&, const std::string&) override {}
  void copyToClipboard(const std::string&) override {}
};

QCoro::Task<void> nothing() { co_return; }

std::string isoAt(std::int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate).toStdString();
}

constexpr std::int64_t kHour = 3'600'000;

NodeInfo privateNode(std::string id, std::int64_t createdAgo, std::int64_t expiresIn) {
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  NodeInfo node;
  node.id = std::move(id);
  node.name = "Mine " + node.id;
  node.region = "Tokyo";
  node.countryCode = "JP";
  node.latencyMs = 80;
  node.nodeType = "private_node";
  node.createdAt = isoAt(now - createdAgo);
  node.expiresAt = isoAt(now + expiresIn);
  return node;
}

class PrivateNodeRowsTest : public ::testing::Test {
 protected:
  NodesPage* openIn(int width, Brightness brightness = Brightness::light) {
    theme = buildHalvynTheme(brightness, kDefaultAccent);
    window = std::make_unique<QWidget>();
    styleAsAppFrame(*window, theme);
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(24, 16, 24, 0);
    window->resize(width, 860);
    window->show();
    drainEvents();
    auto* page = new NodesPage(&preferences, &ui, theme, window.get());
    column->addWidget(page);
    page->setProps(props);
    drainEvents();
    return page;
  }

  // The pixels of one row as the list paints it.
  static QImage rowPicture(NodesPage* page, int row) {
    QListView* list = page->listView();
    const QRect rect(QPoint(0, 0), list->visualRect(page->model()->index(row)).size());
    QImage image(rect.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = rect;
    option.font = list->font();
    painter.setFont(option.font);
    list->itemDelegate()->paint(&painter, option, page->model()->index(row));
    return image;
  }

  // Whether `area` of `image` holds any pixel in `ink` (within a little of it).
  static bool inkIn(const QImage& image, const QRect& area, const QColor& ink) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) +
                std::abs(c.blue() - ink.blue()) <
            40) {
          return true;
        }
      }
    }
    return false;
  }

  MemoryPreferencesStore preferences;
  QuietUi ui;
  NodesPageProps props;
  HalvynTheme theme;
  std::unique_ptr<QWidget> window;
};

// Three ages: a day and a half old with 25 hours left (soon), ten days old with a month left, and
// one that has expired. Each row shows its own line, and the warning only where it applies.
TEST_F(PrivateNodeRowsTest, RowsShowTheLifetimeOfThreeAges) {
  props.nodes = NodeList({privateNode("soon", 36 * kHour, 25 * kHour),
                          privateNode("month", 240 * kHour, 30 * 24 * kHour),
                          privateNode("gone", 400 * kHour, -5 * kHour)});
  props.onRefresh = &nothing;
  props.subscriptionAccess.kind = SubscriptionAccessKind::available;
  NodesPage* page = openIn(660);
  const NodeListModel* model = page->model();
  const auto line = [&](const char* id) {
    return model->index(model->rowOfNode(id)).data(NodeListModel::LifetimeRole).toString();
  };
  EXPECT_EQ(line("soon"), "Created: 1 days  Days remaining: 2  Expires soon");
  EXPECT_EQ(line("month"), "Created: 10 days  Days remaining: 30");
  EXPECT_EQ(line("gone"), "Created: 16 days  Days remaining: 0");
  // Read out with the latency.
  EXPECT_EQ(model->index(model->rowOfNode("month")).data(Qt::AccessibleDescriptionRole).toString(),
            "JP flag, 80 ms, Created: 10 days  Days remaining: 30");

  // Drawn under the node's line: the row is taller than a plain one, and the warning's ink
  // shows where the layout puts it.
  const int row = model->rowOfNode("soon");
  QListView* list = page->listView();
  const QRect rect = list->visualRect(model->index(row));
  EXPECT_GT(rect.height(), NodeRowDelegate::kNodeHeight);
  const auto layout =
      NodeRowDelegate::lifetimeLayout(rect.width(), model->rowAt(row), "en", list->font());
  EXPECT_FALSE(layout.beside);
  ASSERT_EQ(layout.pieces.size(), 3u);
  EXPECT_GE(layout.pieces.front().box.top(), 12 + 24 + 6);  // 6 below the first line
  const QImage picture = rowPicture(page, row);
  EXPECT_TRUE(inkIn(picture, layout.pieces[2].box, QColor::fromRgba(0xFF92400E)));
  EXPECT_TRUE(inkIn(picture, layout.pieces[0].box, theme.colors.secondaryText));
  // The tile's background reaches under the lifetime line.
  EXPECT_TRUE(NodeRowDelegate::tileBox(rect, model->rowAt(row))
                  .contains(layout.pieces.front().box.translated(rect.topLeft())));
  // The list is as tall as its rows: nothing is cut at its end.
  int rows = 0;
  for (int i = 0; i < model->rowCount(); ++i) rows += list->visualRect(model->index(i)).height();
  EXPECT_EQ(list->height(), rows);
}

// From 700 pixels of room for the node's information the line stands beside it and the row
// keeps the plain height; narrowing the window puts it under the line and the rows grow.
TEST_F(PrivateNodeRowsTest, WideRowsHoldTheLineBesideNarrowOnesUnder) {
  props.nodes = NodeList({privateNode("p", 36 * kHour, 25 * kHour)});
  props.onRefresh = &nothing;
  props.subscriptionAccess.kind = SubscriptionAccessKind::available;
  NodesPage* page = openIn(1320, Brightness::dark);
  QListView* list = page->listView();
  const int row = page->model()->rowOfNode("p");
  QRect rect = list->visualRect(page->model()->index(row));
  auto layout =
      NodeRowDelegate::lifetimeLayout(rect.width(), page->model()->rowAt(row), "en", list->font());
  EXPECT_TRUE(layout.beside);
  EXPECT_EQ(rect.height(), NodeRowDelegate::kLastNodeHeight);
  // The node's name keeps to its three parts of the room, clear of the line.
  const auto nodeLine =
      NodeRowDelegate::lineLayout(rect, page->model()->rowAt(row), "en", list->font());
  EXPECT_LE(nodeLine.nameX + nodeLine.nameWidth, layout.lineRight);
  EXPECT_GE(layout.pieces.front().box.left(), layout.lineRight + 12);
  EXPECT_TRUE(inkIn(rowPicture(page, row), layout.pieces.back().box,
                    QColor::fromRgba(0xFFFBBF24)));  // the dark theme's warning

  window->resize(660, 860);
  drainEvents();
  rect = list->visualRect(page->model()->index(row));
  layout =
      NodeRowDelegate::lifetimeLayout(rect.width(), page->model()->rowAt(row), "en", list->font());
  EXPECT_FALSE(layout.beside);
  EXPECT_GT(rect.height(), NodeRowDelegate::kLastNodeHeight);
  EXPECT_EQ(list->height(), rect.height() + list->visualRect(page->model()->index(0)).height());
}

// At 1,100 and 660 wide, light and dark, in English, Spanish and Chinese: every item of the line
// shows whole inside its tile, clear of the node's line and of the latency; the pictures are kept
// for review.
TEST_F(PrivateNodeRowsTest, TheLineFitsItsTileInEveryLook) {
  props.nodes = NodeList({privateNode("soon", 36 * kHour, 25 * kHour),
                          privateNode("month", 240 * kHour, 30 * 24 * kHour)});
  props.onRefresh = &nothing;
  props.subscriptionAccess.kind = SubscriptionAccessKind::available;
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    for (const char* language : {"en", "es", "zh"}) {
      for (const int width : {1100, 660}) {
        const bool dark = brightness == Brightness::dark;
        SCOPED_TRACE(std::string(language) + " " + std::to_string(width) + (dark ? " dark" : ""));
        props.language = language;
        NodesPage* page = openIn(width, brightness);
        QListView* list = page->listView();
        for (const char* id : {"soon", "month"}) {
          const int row = page->model()->rowOfNode(id);
          const QRect rect = list->visualRect(page->model()->index(row));
          const NodeListRow& data = page->model()->rowAt(row);
          const auto layout =
              NodeRowDelegate::lifetimeLayout(rect.width(), data, language, list->font());
          ASSERT_FALSE(layout.pieces.empty());
          const QRect tile = NodeRowDelegate::tileBox(QRect(QPoint(0, 0), rect.size()), data);
          for (const auto& piece : layout.pieces) {
            const QFont font = [&] {
              QFont f = list->font();
              f.setPixelSize(12);
              f.setWeight(piece.soon ? QFont::Bold : QFont::Normal);
              return f;
            }();
            EXPECT_GE(piece.box.width(), QFontMetrics(font).horizontalAdvance(piece.text))
                << piece.text.toStdString();
            EXPECT_TRUE(tile.adjusted(12, 8, -12, -8).contains(piece.box))
                << piece.text.toStdString();
            // Under the line, within the information's room (clear of the latency); beside it,
            // after the line's three parts.
            if (layout.beside) {
              EXPECT_GE(piece.box.left(), layout.lineRight + 12);
            } else {
              EXPECT_LE(piece.box.right(), layout.lineRight);
            }
          }
        }
        QDir().mkpath(HALVYN_SCREENSHOT_DIR);
        EXPECT_TRUE(window->grab().save(QDir(HALVYN_SCREENSHOT_DIR)
                                            .filePath(QStringLiteral("nodes_private_%1_%2_%3.png")
                                                          .arg(dark ? "dark" : "light", language)
                                                          .arg(width))));
      }
    }
  }
}

}  // namespace
}  // namespace halvyn::test
