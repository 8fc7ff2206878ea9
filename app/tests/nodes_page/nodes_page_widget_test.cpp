#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "pages/nodes/nodes_page.h"
#include "support/fake_stores.h"
#include "support/frame_window.h"
#include "support/keyed_widgets.h"
#include "support/markup_checks.h"
#include "support/scripted_call.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

class SilentUi final : public ShellUi {
 public:
  void showToast(const std::string& message, const std::string&, const std::string&) override {
    toasts.push_back(message);
  }
  void copyToClipboard(const std::string&) override {}
  std::vector<std::string> toasts;
};

const char* kRegions[] = {"Japan", "Hong Kong", "United States", "Singapore", "Germany"};
const char* kCodes[] = {"JP", "HK", "US", "SG", "DE"};

std::vector<NodeInfo> manyNodes(int count) {
  std::vector<NodeInfo> nodes;
  nodes.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    NodeInfo node;
    node.id = "node-" + std::to_string(i);
    node.name = std::string(kRegions[i % 5]) + " " + std::to_string(i);
    node.region = kRegions[i % 5];
    node.countryCode = kCodes[i % 5];
    node.city = i % 2 ? "Central" : "";
    node.latencyMs = (i * 37) % 500;
    node.loadPercent = (i * 13) % 101 - 1;
    node.available = i % 17 != 0;
    if (i % 7 == 0) node.routeCategory = "streaming";
    nodes.push_back(node);
  }
  return nodes;
}

class NodesPageWidgetTest : public ::testing::Test {
 protected:
  NodesPageWidgetTest() {
    props.onSelectNode = [this](NodeInfo node) { selected.push_back(node.id); };
    props.onRetestAll = retestAll.callback();
    props.onRetestNode = retestNode.callback();
    props.onToggleFavorite = toggleFavorite.callback();
    props.onCancelTest = [this] { ++cancels; };
    props.subscriptionAccess.kind = SubscriptionAccessKind::available;
  }

  void TearDown() override {
    retestAll.abandon();
    retestNode.abandon();
    toggleFavorite.abandon();
    drainEvents();
  }

  // The page inside a themed frame, as the window shows it.
  std::unique_ptr<QWidget> frame(Brightness brightness = Brightness::light) {
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    auto frame = std::make_unique<QWidget>();
    styleAsAppFrame(*frame, theme);
    auto* layout = new QVBoxLayout(frame.get());
    layout->setContentsMargins(0, 0, 0, 0);
    return frame;
  }

  std::unique_ptr<QWidget> show(int width = 1240, int height = 900) {
    auto holder = frame();
    auto* page = new NodesPage(&preferences, &ui,
                               buildHalvynTheme(Brightness::light, kDefaultAccent), holder.get());
    holder->layout()->addWidget(page);
    holder->resize(width, height);
    page->setProps(props);
    holder->show();
    drainEvents();
    return holder;
  }

  static NodesPage* pageOf(const std::unique_ptr<QWidget>& holder) {
    return holder->findChild<NodesPage*>();
  }

  void clickRow(NodesPage* page, const std::string& id, QPoint at) {
    QTest::mouseClick(page->listView()->viewport(), Qt::LeftButton, {}, at);
    drainEvents();
  }

  MemoryPreferencesStore preferences;
  SilentUi ui;
  NodesPageProps props;
  std::vector<std::string> selected;
  int cancels = 0;
  ScriptedCall<void> retestAll;
  ScriptedCall<void, std::string> retestNode;
  ScriptedCall<void, std::string> toggleFavorite;
};

TEST_F(NodesPageWidgetTest, FiftyThousandNodesShowOnePageOfRowsAndFollowTheSearch) {
  props.nodes = manyNodes(50'000);
  auto pageFrame = show();
  NodesPage* page = pageOf(pageFrame);
  // Only the current page becomes rows: one card header and eight tiles.
  EXPECT_EQ(page->model()->rowCount(), 9);
  EXPECT_EQ(keyed<QLabel>(page, "nodes-page-range")->text(), "1-8 of 50000 nodes");
  auto* chooser = keyed<QComboBox>(page, "nodes-page-chooser");
  EXPECT_EQ(chooser->count(), 6250);
  EXPECT_EQ(chooser->itemText(6249), "Page 6250 of 6250");

  QTest::mouseClick(keyed<QToolButton>(page, "nodes-page-last"), Qt::LeftButton);
  drainEvents();
  EXPECT_EQ(keyed<QLabel>(page, "nodes-page-range")->text(), "49993-50000 of 50000 nodes");
  EXPECT_FALSE(keyed<QToolButton>(page, "nodes-page-next")->isEnabled());
  EXPECT_TRUE(keyed<QToolButton>(page, "nodes-page-first")->isEnabled());

  // Typing narrows the list and starts again at page 1.
  auto* search = keyed<QLineEdit>(page, "nodes-search");
  QTest::keyClicks(search, "singapore 4999");
  drainEvents();
  EXPECT_EQ(page->state()->page(), 1);
  // Singapore nodes are those with i % 5 == 3: of 49990 to 49999, 49993 and 49998.
  EXPECT_EQ(keyed<QLabel>(page, "nodes-page-range")->isVisibleTo(page), false);
  std::vector<std::string> shownIds;
  for (int row = 0; row < page->model()->rowCount(); ++row) {
    const QString id = page->model()->index(row).data(NodeListModel::NodeIdRole).toString();
    if (!id.isEmpty()) shownIds.push_back(id.toStdString());
  }
  std::sort(shownIds.begin(), shownIds.end());
  EXPECT_EQ(shownIds, (std::vector<std::string>{"node-49993", "node-49998"}));

  QTest::keyClicks(search, "x");
  drainEvents();
  EXPECT_TRUE(keyShown(page, "nodes-empty"));
  EXPECT_EQ(keyed<QLabel>(page, "nodes-empty-title")->text(), "Search result");
  EXPECT_EQ(keyed<QLabel>(page, "nodes-empty-text")->text(), "No available nodes");
}

// The queued plan's name and the blocked-access message come from the backend: the page's cards
// draw them as written, never as markup.
TEST_F(NodesPageWidgetTest, OutsideTextsInTheCardsAreDrawnAsWritten) {
  props.nodes = manyNodes(3);
  props.subscriptionAccess.kind = SubscriptionAccessKind::serverBlocked;
  props.subscriptionAccess.accessMessage = markupText("message");
  props.subscriptionAccess.queuedPlanName = markupText("queued");
  props.subscriptionAccess.queuedPlanStartAt = "2026-06-01 00:00:00";
  auto holder = show();
  // The message may be cut short on its card: what matters is that no markup of it is obeyed.
  expectDrawnAsWritten(holder.get(), {"message", "queued"}, {});
  props.nodes = {};
  props.subscriptionAccess.kind = SubscriptionAccessKind::inactive;
  pageOf(holder)->setProps(props);
  drainEvents();
  expectDrawnAsWritten(holder.get(), {"queued"}, {});
}

TEST_F(NodesPageWidgetTest, PagerOfSeventeenNodesAndNoneForEight) {
  props.nodes = manyNodes(17);
  for (NodeInfo& node : props.nodes.edit()) node.region = "Japan";
  auto pageFrame = show();
  NodesPage* page = pageOf(pageFrame);
  auto* chooser = keyed<QComboBox>(page, "nodes-page-chooser");
  chooser->activated(2);
  drainEvents();
  EXPECT_EQ(keyed<QLabel>(page, "nodes-page-range")->text(), "17-17 of 17 nodes");
  EXPECT_FALSE(keyed<QToolButton>(page, "nodes-page-next")->isEnabled());
  EXPECT_FALSE(keyed<QToolButton>(page, "nodes-page-last")->isEnabled());
  QTest::mouseClick(keyed<QToolButton>(page, "nodes-page-previous"), Qt::LeftButton);
  drainEvents();
  EXPECT_EQ(keyed<QLabel>(page, "nodes-page-range")->text(), "9-16 of 17 nodes");

  props.nodes.edit().resize(8);
  page->setProps(props);
  drainEvents();
  EXPECT_FALSE(keyShown(page, "nodes-pagination"));
  EXPECT_EQ(page->model()->rowCount(), 9);
}

// The page picker is a rounded box with a chevron in the theme's ink, and nothing of the style's
// square arrow button shows past its rounded corners.
TEST_F(NodesPageWidgetTest, PagePickerDrawsItsChevronInsideItsRoundedBox) {
  props.nodes = manyNodes(40);
  auto pageFrame = show();
  NodesPage* page = pageOf(pageFrame);
  auto* chooser = keyed<QComboBox>(page, "nodes-page-chooser");
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::light ? "light" : "dark");
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    applyHalvynTheme(pageFrame.get(), theme);
    page->setTheme(theme);
    drainEvents();
    auto* pager = keyed<QWidget>(page, "nodes-pagination");
    const QImage image = pager->grab().toImage();
    const QRect box(chooser->mapTo(pager, QPoint(0, 0)), chooser->size());
    const auto distance = [](const QColor& a, const QColor& b) {
      return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
             std::abs(a.blue() - b.blue());
    };
    // The corners lie outside the rounding: the pager's own background shows there.
    const QColor background = image.pixelColor(box.left() - 3, box.center().y());
    for (const QPoint corner : {box.topRight(), box.bottomRight(), box.bottomLeft()}) {
      EXPECT_LE(distance(image.pixelColor(corner), background), 24)
          << corner.x() << "," << corner.y() << " "
          << image.pixelColor(corner).name().toStdString();
    }
    // The chevron: pixels close to the ink near the right end of the box.
    int ink = 0;
    for (int x = box.right() - 30; x < box.right() - 4; ++x) {
      for (int y = box.top() + 4; y < box.bottom() - 4; ++y) {
        if (distance(image.pixelColor(x, y), theme.colors.onSurface) < 90) ++ink;
      }
    }
    EXPECT_GE(ink, 4);
  }
}

TEST_F(NodesPageWidgetTest, TilesSelectMarkFavouritesAndTestTheirNode) {
  props.nodes = manyNodes(3);
  props.nodes.edit()[0].available = false;  // maintenance: no reaction
  props.favoriteNodeIds = {"node-2"};
  auto pageFrame = show();
  NodesPage* page = pageOf(pageFrame);

  const QRect down = page->nodeRowRect("node-0");
  const QRect up = page->nodeRowRect("node-1");
  clickRow(page, "node-0", NodeRowDelegate::tileRect(down).center());
  clickRow(page, "node-1", NodeRowDelegate::tileRect(up).center());
  EXPECT_EQ(selected, (std::vector<std::string>{"node-1"}));

  clickRow(page, "node-1", NodeRowDelegate::favoriteRect(up).center());
  ASSERT_EQ(toggleFavorite.calls().size(), 1u);
  EXPECT_EQ(std::get<0>(toggleFavorite.calls()[0]), "node-1");
  toggleFavorite.succeed();

  clickRow(page, "node-0", NodeRowDelegate::testRect(down).center());
  EXPECT_TRUE(retestNode.calls().empty());
  clickRow(page, "node-1", NodeRowDelegate::testRect(up).center());
  ASSERT_EQ(retestNode.calls().size(), 1u);
  EXPECT_EQ(std::get<0>(retestNode.calls()[0]), "node-1");
  // While it runs, the toolbar shows the progress and the cancel button instead of refresh.
  EXPECT_FALSE(keyed<QPushButton>(page, "nodes-latency-test")->isEnabled());
  EXPECT_FALSE(keyShown(page, "nodes-refresh"));
  EXPECT_TRUE(keyShown(page, "nodes-cancel-test"));
  QTest::mouseClick(keyed<QToolButton>(page, "nodes-cancel-test"), Qt::LeftButton);
  EXPECT_EQ(cancels, 1);
  retestNode.succeed();
  drainEvents();
  EXPECT_TRUE(keyed<QPushButton>(page, "nodes-latency-test")->isEnabled());

  // While the run still picks its nodes it has no count yet, then it counts its own.
  props.testingNodeIds = {"node-1", "node-2"};
  props.testDone = 0;
  props.testTotal = 0;
  page->setProps(props);
  EXPECT_EQ(keyed<QPushButton>(page, "nodes-latency-test")->text(), "Testing...");
  props.testDone = 1;
  props.testTotal = 2;
  page->setProps(props);
  EXPECT_EQ(keyed<QPushButton>(page, "nodes-latency-test")->text(), "Testing... 1/2");
}

TEST_F(NodesPageWidgetTest, EmptyListsAndBlockedAccess) {
  props.subscriptionAccess.kind = SubscriptionAccessKind::expired;
  auto pageFrame = show();
  NodesPage* page = pageOf(pageFrame);
  EXPECT_TRUE(keyShown(page, "nodes-access-banner"));
  EXPECT_EQ(keyed<QLabel>(page, "nodes-empty-title")->text(), "All nodes");
  EXPECT_EQ(keyed<QLabel>(page, "nodes-empty-text")->text(),
            "Purchase a plan to restore available nodes.");

  props.subscriptionAccess.kind = SubscriptionAccessKind::inactive;
  page->setProps(props);
  EXPECT_FALSE(keyShown(page, "nodes-access-banner"));
  EXPECT_EQ(keyed<QLabel>(page, "nodes-empty-text")->text(), "No available nodes");

  // A guest is offered the latency order alone.
  props.guestLatencySortOnly = true;
  props.nodes = manyNodes(2);
  page->setProps(props);
  EXPECT_TRUE(keyShown(page, "node-sort-latency"));
  EXPECT_FALSE(keyShown(page, "node-sort-country"));
  EXPECT_FALSE(keyShown(page, "node-sort-load"));
}

TEST_F(NodesPageWidgetTest, NarrowWindowsUseTheFilterMenu) {
  props.nodes = manyNodes(40);
  auto wideFrame = show(1600);
  NodesPage* wide = pageOf(wideFrame);
  EXPECT_TRUE(keyShown(wide, "node-filter-Streaming"));
  EXPECT_FALSE(keyShown(wide, "nodes-category-filter"));
  QTest::mouseClick(keyed<QPushButton>(wide, "node-filter-Streaming"), Qt::LeftButton);
  drainEvents();
  EXPECT_EQ(wide->state()->filter(), "Streaming");
  EXPECT_EQ(keyed<QLabel>(wide, "nodes-page-range")->isVisibleTo(wide), false);

  auto narrowFrame = show(900);
  NodesPage* narrow = pageOf(narrowFrame);
  EXPECT_FALSE(keyShown(narrow, "node-filter-Streaming"));
  EXPECT_TRUE(keyShown(narrow, "nodes-category-filter"));
}

// Tab goes along the toolbar in the order its controls show on screen (the import button comes
// between the sort segments and Refresh), and a focused segment shows it even when it is the
// checked one, whose ink is already the focus colour.
// The list from the keyboard: one Tab stop after the toolbar; Up and Down go from node to node
// past the cards' headers, Left and Right to a node's star and test button, Enter does what a
// click there does, once per press; the row comes into view and keeps the keyboard when the
// rows are made again.
TEST_F(NodesPageWidgetTest, TheListAnswersTheKeyboard) {
  props.nodes = manyNodes(40);
  auto holder = show(1240, 600);
  NodesPage* page = pageOf(holder);
  QApplication::setActiveWindow(holder.get());
  QListView* list = page->listView();
  NodeListModel* model = page->model();
  const NodeListKeys* keys = page->listKeys();
  const auto nodeRows = [model] {
    std::vector<int> rows;
    for (int i = 0; i < model->rowCount(); ++i) {
      if (model->rowAt(i).kind == NodeListRow::Kind::node) rows.push_back(i);
    }
    return rows;
  };
  const std::vector<int> rows = nodeRows();
  ASSERT_GE(rows.size(), 5u);
  ASSERT_EQ(model->rowAt(0).kind, NodeListRow::Kind::header);

  // Tab from the toolbar's last control reaches the list, on its first node.
  keyed(page, "nodes-latency-test")->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), list);
  EXPECT_EQ(keys->nodeId(), model->rowAt(rows[0]).node.id);
  EXPECT_EQ(list->currentIndex().row(), rows[0]);

  // An available node two rows down (the third of the first card and on).
  std::size_t at = 0;
  do {
    QTest::keyClick(list, Qt::Key_Down);
    ++at;
  } while (!model->rowAt(rows[at]).node.available);
  const std::string id = model->rowAt(rows[at]).node.id;
  EXPECT_EQ(keys->nodeId(), id);
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(selected, std::vector<std::string>{id});
  QTest::keyClick(list, Qt::Key_Right);
  QTest::keyClick(list, Qt::Key_Return);
  ASSERT_EQ(toggleFavorite.calls().size(), 1u);
  EXPECT_EQ(std::get<0>(toggleFavorite.calls()[0]), id);
  toggleFavorite.succeed();
  QTest::keyClick(list, Qt::Key_Right);
  QTest::keyClick(list, Qt::Key_Space);
  ASSERT_EQ(retestNode.calls().size(), 1u);
  EXPECT_EQ(std::get<0>(retestNode.calls()[0]), id);
  retestNode.succeed();
  drainEvents();
  // A held key's repeats press nothing.
  for (int i = 0; i < 3; ++i) {
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString("\r"), true);
    QApplication::sendEvent(list, &repeat);
  }
  EXPECT_EQ(retestNode.calls().size(), 1u);
  EXPECT_EQ(selected.size(), 1u);

  // The rows made again (a new latency): the keyboard stays on its node.
  props.nodes.edit()[0].latencyMs = 7;
  page->setProps(props);
  drainEvents();
  ASSERT_TRUE(list->currentIndex().isValid());
  EXPECT_EQ(model->rowAt(list->currentIndex().row()).node.id, id);

  // End: the last node, scrolled into view on the page.
  QTest::keyClick(list, Qt::Key_End);
  drainEvents();
  EXPECT_EQ(keys->nodeId(), model->rowAt(nodeRows().back()).node.id);
  auto* scroll = keyed<QScrollArea>(page, "nodes-scroll");
  const QRect last = list->visualRect(list->currentIndex());
  const QRect shown(list->viewport()->mapTo(scroll->viewport(), last.topLeft()), last.size());
  EXPECT_TRUE(scroll->viewport()->rect().contains(shown)) << shown.y();
  // A narrower window: the row is brought back into view.
  holder->resize(660, 480);
  drainEvents();
  const QRect narrow = list->visualRect(list->currentIndex());
  const QRect narrowShown(list->viewport()->mapTo(scroll->viewport(), narrow.topLeft()),
                          narrow.size());
  EXPECT_TRUE(scroll->viewport()->rect().contains(narrowShown)) << narrowShown.y();
  // The ring shows where the keys act.
  const QImage focused = list->viewport()->grab(last).toImage();
  list->clearFocus();
  drainEvents();
  EXPECT_NE(list->viewport()->grab(last).toImage(), focused);
}

TEST_F(NodesPageWidgetTest, TabFollowsTheToolbarAndShowsOnTheCheckedSegment) {
  props.nodes = manyNodes(40);
  props.ownNodesAllowed = true;
  auto holder = show(1240);
  NodesPage* page = pageOf(holder);
  QApplication::setActiveWindow(holder.get());
  QWidget* toolbar = keyed(page, "nodes-toolbar");

  std::vector<QWidget*> onScreen;
  for (QWidget* child : toolbar->findChildren<QWidget*>()) {
    if (child->isVisibleTo(page) && (child->focusPolicy() & Qt::TabFocus)) {
      onScreen.push_back(child);
    }
  }
  // Row by row (the toolbar may wrap), then from left to right.
  std::sort(onScreen.begin(), onScreen.end(), [toolbar](QWidget* a, QWidget* b) {
    const QPoint p = a->mapTo(toolbar, a->rect().center());
    const QPoint q = b->mapTo(toolbar, b->rect().center());
    if (std::abs(p.y() - q.y()) > 10) return p.y() < q.y();
    return p.x() < q.x();
  });
  ASSERT_GE(onScreen.size(), 7u);
  ASSERT_EQ(onScreen.front()->objectName(), "nodes-search");

  std::vector<std::string> expected, walked;
  for (QWidget* w : onScreen) expected.push_back(w->objectName().toStdString());
  onScreen.front()->setFocus(Qt::TabFocusReason);
  for (std::size_t i = 0; i < onScreen.size(); ++i) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    walked.push_back(focused->objectName().toStdString());
    QTest::keyClick(focused, Qt::Key_Tab);
  }
  EXPECT_EQ(walked, expected);

  auto* checked = keyed<QPushButton>(page, "node-sort-latency");
  ASSERT_TRUE(checked->isChecked());
  keyed(page, "nodes-search")->setFocus(Qt::TabFocusReason);
  drainEvents();
  const QImage resting = checked->grab().toImage();
  checked->setFocus(Qt::TabFocusReason);
  drainEvents();
  EXPECT_NE(checked->grab().toImage(), resting) << "the focus does not show";
}

// Grabs the page in both themes into the build folder; the two must differ where the theme
// paints the cards.
TEST_F(NodesPageWidgetTest, RendersInLightAndDark) {
  props.nodes = manyNodes(40);
  props.nodes.edit()[14].tags = {"guest-locked"};
  props.nodes.edit()[14].available = false;
  props.nodes.edit()[19].isImported = true;
  props.nodes.edit()[19].protocol = "vless";
  props.nodes.edit()[24].isImported = true;
  props.ownNodesAllowed = true;
  auto import = std::make_shared<OwnNodeImportState>();
  import->nodes.resize(2);
  props.ownNodeImport = import;
  props.selectedNodeId = "node-4";
  props.favoriteNodeIds = {"node-9"};
  props.language = "en";
  auto pageFrame = show(1240, 980);
  NodesPage* page = pageOf(pageFrame);
  page->state()->setSort(NodeSort::country);
  drainEvents();
  const QString folder = QStringLiteral(HALVYN_SCREENSHOT_DIR);
  QDir().mkpath(folder);
  const QImage light = pageFrame->grab().toImage();
  const HalvynTheme darkTheme = buildHalvynTheme(Brightness::dark, kDefaultAccent);
  applyHalvynTheme(pageFrame.get(), darkTheme);
  page->setTheme(darkTheme);
  drainEvents();
  const QImage dark = pageFrame->grab().toImage();
  EXPECT_TRUE(light.save(QDir(folder).filePath("nodes_page_light.png")));
  EXPECT_TRUE(dark.save(QDir(folder).filePath("nodes_page_dark.png")));
  const QPoint inCard = page->listView()->mapTo(pageFrame.get(), QPoint(6, 30));
  EXPECT_NE(light.pixelColor(inCard), dark.pixelColor(inCard));
}

// What the page says besides its texts, in the UI language: the list and the pager are named for
// screen readers, a row's load indicator has the tooltip "Load" (not the node's name), a row's
// flag is heard as "<code> flag"; the search field shows its search symbol and Refresh its own.
TEST_F(NodesPageWidgetTest, NamesTooltipsAndSymbolsSpeakTheUiLanguage) {
  struct Case {
    const char* language;
    QString list;
    QString pager;
    QString load;
  };
  const Case cases[] = {{"en", "Nodes", "Node pagination", "Load"},
                        {"zh", "节点", "节点分页", "负载"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    props.language = c.language;
    props.nodes = manyNodes(17);
    auto pageFrame = show();
    NodesPage* page = pageOf(pageFrame);
    EXPECT_EQ(page->listView()->accessibleName(), c.list);
    EXPECT_EQ(keyed<QWidget>(page, "nodes-pagination")->accessibleName(), c.pager);

    const auto* model = static_cast<const NodeListModel*>(page->listView()->model());
    QModelIndex index;
    for (int i = 0; i < model->rowCount(); ++i) {
      if (model->index(i).data(NodeListModel::NodeIdRole).toString() == "node-1") {
        index = model->index(i);
      }
    }
    ASSERT_TRUE(index.isValid());
    EXPECT_TRUE(index.data(Qt::AccessibleDescriptionRole).toString().startsWith("HK flag, "));
    const QRect rowRect = page->nodeRowRect("node-1");
    const QRect load = NodeRowDelegate::lineLayout(rowRect, model->rowAt(index.row()), c.language,
                                                   page->listView()->font())
                           .load;
    ASSERT_FALSE(load.isEmpty());
    QWidget* viewport = page->listView()->viewport();
    QHelpEvent help(QEvent::ToolTip, load.center(), viewport->mapToGlobal(load.center()));
    QCoreApplication::sendEvent(viewport, &help);
    EXPECT_EQ(QToolTip::text(), c.load);
    QToolTip::hideText();

    auto* search = keyed<QLineEdit>(page, "nodes-search");
    // (Qt's own clear button is an action of the field too.)
    const QList<QAction*> actions = search->actions();
    const auto symbols = std::count_if(actions.begin(), actions.end(), [](const QAction* action) {
      return !action->icon().isNull() && !action->objectName().startsWith("_q_");
    });
    EXPECT_EQ(symbols, 1);
    EXPECT_FALSE(keyed<QPushButton>(page, "nodes-refresh")->icon().isNull());
  }
}

}  // namespace
}  // namespace halvyn::test
