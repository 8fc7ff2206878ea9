// The nodes page as it looks: narrow windows, the first view of the page, pop-up lists in the
// dark theme, the filter's symbols and node names that do not fit their tile.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <set>

#include "pages/nodes/node_list_view.h"
#include "pages/nodes/nodes_page.h"
#include "support/animation_clock.h"
#include "support/fake_stores.h"
#include "support/frame_window.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

class QuietUi final : public ShellUi {
 public:
  void showToast(const std::string&, const std::string&, const std::string&) override {}
  void copyToClipboard(const std::string&) override {}
};

// Nodes of a few places, named as the demo names them: the place and a number; each in
// `categories`.
NodeList placeNodes(int count, const std::vector<std::string>& categories = {}) {
  const char* cities[] = {"Buenos Aires", "Johannesburg", "San Francisco"};
  const char* codes[] = {"AR", "ZA", "US"};
  std::vector<NodeInfo> nodes;
  for (int i = 0; i < count; ++i) {
    NodeInfo node;
    node.id = "n" + std::to_string(i);
    const int place = i / 10 % 3;
    node.name =
        std::string(cities[place]) + " " + (i % 10 < 9 ? "0" : "") + std::to_string(i % 10 + 1);
    node.city = cities[place];
    node.region = cities[place];
    node.countryCode = codes[place];
    node.latencyMs = 120;
    node.loadPercent = 40;
    node.routeCategories = categories;
    nodes.push_back(node);
  }
  return NodeList(std::move(nodes));
}

QCoro::Task<void> nothing() { co_return; }

class NodesPageLayoutTest : public ::testing::Test {
 protected:
  NodesPageLayoutTest() {
    props.nodes = placeNodes(40);
    props.onRefresh = &nothing;
    props.subscriptionAccess.kind = SubscriptionAccessKind::available;
  }

  // A window already on screen, and the page put into it afterwards, as the frame does when the
  // user first opens the page: what it shows then must not wait for a resize.
  NodesPage* openIn(int width, const std::string& language, Brightness brightness) {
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
    props.language = language;
    page->setProps(props);
    drainEvents();
    return page;
  }

  MemoryPreferencesStore preferences;
  QuietUi ui;
  NodesPageProps props;
  HalvynTheme theme;
  std::unique_ptr<QWidget> window;
};

// At 1,100 and 660 wide, in English and Chinese: the toolbar's controls neither overlap nor
// leave the page, nothing scrolls sideways, every text has its room, and the pager shows its
// three parts inside its strip.
TEST_F(NodesPageLayoutTest, ToolbarAndPagerFitFromTheFirstView) {
  for (const int width : {1100, 660}) {
    for (const char* language : {"en", "zh"}) {
      SCOPED_TRACE(std::to_string(width) + " " + language);
      NodesPage* page = openIn(width, language, Brightness::light);
      const QRect bounds(QPoint(0, 0), page->size());
      std::vector<QWidget*> controls = {
          keyed(page, "nodes-search"), keyed(page, "nodes-category-filter"),
          keyed(page, "nodes-refresh"), keyed(page, "nodes-latency-test")};
      for (const char* sort : {"node-sort-latency", "node-sort-country", "node-sort-load"}) {
        controls.push_back(keyed(page, sort));
      }
      expectApartAndInside(controls, page, bounds);
      expectNoSidewaysScroll(page);
      expectTextsFit(keyed(page, "nodes-toolbar"));

      QWidget* pager = keyed(page, "nodes-pagination");
      ASSERT_TRUE(pager->isVisibleTo(page));
      EXPECT_GE(pager->height(), pager->minimumSizeHint().height());
      const QRect strip(QPoint(0, 0), pager->size());
      expectApartAndInside({keyed(pager, "nodes-page-range"), keyed(pager, "nodes-page-chooser"),
                            keyed(pager, "nodes-page-actions")},
                           pager, strip);
      EXPECT_FALSE(keyed<QLabel>(pager, "nodes-page-range")->text().isEmpty());
      expectTextsFit(pager);
      // Only the node list's own height scrolls: the page is no taller than it needs to be.
      const auto* scroll = page->findChild<QAbstractScrollArea*>("nodes-scroll");
      EXPECT_LE(page->findChild<QWidget*>("nodes-content")->height(),
                std::max(scroll->viewport()->height(),
                         page->findChild<QWidget*>("nodes-content")->sizeHint().height()));
    }
  }
}

// While a test of 1,000 nodes runs, in English and Chinese at 1,100 and 660 wide: the button's
// progress text has its room at every count, the button keeps one width from the first count to
// the last (the toolbar does not shift as the numbers move on), and the toolbar still fits.
TEST_F(NodesPageLayoutTest, LatencyProgressFitsItsButtonAndKeepsItsWidth) {
  props.nodes = placeNodes(1000);
  props.testingNodeIds = {"n0"};
  for (const int width : {1100, 660}) {
    for (const char* language : {"en", "zh"}) {
      SCOPED_TRACE(std::to_string(width) + " " + language);
      NodesPage* page = nullptr;
      std::set<int> widths;
      // First no count while the run picks its nodes (never "0/0"), then the counts of the run.
      for (const int done : {-1, 1, 999, 0, 101}) {
        props.testDone = std::max(0, done);
        props.testTotal = done < 0 ? 0 : 1000;
        if (!page) {
          page = openIn(width, language, Brightness::light);
        } else {
          page->setProps(props);
          drainEvents();
        }
        auto* button = keyed<QPushButton>(page, "nodes-latency-test");
        if (done < 0) {
          ASSERT_FALSE(button->text().contains(QLatin1String("0/0"))) << done;
        } else {
          ASSERT_TRUE(button->text().contains(QLatin1String("/1000"))) << done;
        }
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect room =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        EXPECT_GE(room.width(), button->fontMetrics().horizontalAdvance(button->text()))
            << button->text().toStdString() << " in " << button->width();
        widths.insert(button->width());
        expectApartAndInside({keyed(page, "nodes-search"), keyed(page, "nodes-latency-test"),
                              keyed(page, "nodes-cancel-test"), keyed(page, "node-sort-latency")},
                             page, QRect(QPoint(0, 0), page->size()));
        expectNoSidewaysScroll(page);
        expectTextsFit(keyed(page, "nodes-toolbar"));
      }
      EXPECT_EQ(widths.size(), 1u);
      QDir().mkpath(HALVYN_SCREENSHOT_DIR);
      EXPECT_TRUE(window->grab().save(
          QDir(HALVYN_SCREENSHOT_DIR)
              .filePath(QStringLiteral("nodes_testing_%1_%2.png").arg(language).arg(width))));
    }
  }
}

// The test button of a node under test shows a turning ring: its row is repainted while the
// test runs and the list is on screen, and nothing ticks when no node is under test or the page
// is hidden.
TEST_F(NodesPageLayoutTest, TheRingOfANodeUnderTestTurnsOnlyWhileShown) {
  AnimationClock clock;
  NodesPage* page = openIn(1100, "en", Brightness::light);
  auto* rows = static_cast<NodeRowDelegate*>(page->listView()->itemDelegate());
  EXPECT_FALSE(rows->testRingsTurning());
  EXPECT_FALSE(clock.ticking());

  props.testingNodeIds = {"n0"};
  page->setProps(props);
  drainEvents();
  EXPECT_TRUE(rows->testRingsTurning());
  const auto testMark = [&] {
    auto* model = static_cast<NodeListModel*>(page->listView()->model());
    const QModelIndex row = model->index(model->rowOfNode("n0"), 0);
    const QRect button = NodeRowDelegate::testRect(page->listView()->visualRect(row));
    return page->listView()->viewport()->grab(button).toImage();
  };
  const QImage before = testMark();
  clock.step(300);
  EXPECT_NE(testMark(), before) << "the ring stands still";

  page->hide();
  EXPECT_FALSE(rows->testRingsTurning());
  EXPECT_FALSE(clock.ticking());
  page->show();
  EXPECT_TRUE(rows->testRingsTurning());

  props.testingNodeIds.clear();
  page->setProps(props);
  drainEvents();
  EXPECT_FALSE(rows->testRingsTurning());
  EXPECT_FALSE(clock.ticking());
}

// A run's start and end never move the toolbar to another number of rows: at every width the
// toolbar is as high with a test running as without, in English and Chinese.
TEST_F(NodesPageLayoutTest, ARunKeepsTheToolbarsRows) {
  for (const char* language : {"zh", "en"}) {
    for (int width = 880; width <= 1120; width += 12) {
      SCOPED_TRACE(std::string(language) + " " + std::to_string(width));
      props.testingNodeIds.clear();
      props.testDone = 0;
      props.testTotal = 0;
      NodesPage* page = openIn(width, language, Brightness::light);
      const int idle = keyed(page, "nodes-toolbar")->height();
      // First "0/0" while the run picks its nodes, then a run of the whole list.
      for (const int total : {0, static_cast<int>(props.nodes.size())}) {
        props.testingNodeIds = {"n0"};
        props.testTotal = total;
        page->setProps(props);
        drainEvents();
        EXPECT_EQ(keyed(page, "nodes-toolbar")->height(), idle) << total;
      }
    }
  }
}

// A run's start, its counts and its end move nothing in the toolbar: the search, the filter, the
// order, the buttons before the test button (private node, import) and the test button keep
// their places and sizes, at 1,100 and 660 wide, in English and Chinese.
TEST_F(NodesPageLayoutTest, ARunMovesNothingInTheToolbar) {
  props.nodes = placeNodes(1000);
  props.onCreatePrivateNode = [] {};
  for (const int width : {1100, 660}) {
    for (const char* language : {"en", "zh"}) {
      SCOPED_TRACE(std::to_string(width) + " " + language);
      props.testingNodeIds.clear();
      props.testDone = 0;
      props.testTotal = 0;
      NodesPage* page = openIn(width, language, Brightness::light);
      const auto places = [&] {
        std::vector<QRect> out;
        for (const char* key : {"nodes-search", "nodes-category-filter", "node-sort-latency",
                                "node-sort-load", "private-node-create-action",
                                "own-node-import-action", "nodes-latency-test", "nodes-toolbar"}) {
          QWidget* control = keyed(page, key);
          EXPECT_TRUE(control->isVisible()) << key;
          out.emplace_back(control->mapTo(page, QPoint(0, 0)), control->size());
        }
        return out;
      };
      const std::vector<QRect> idle = places();
      props.testingNodeIds = {"n0"};
      for (const auto& [done, total] : std::vector<std::pair<int, int>>{{0, 0}, {7, 1000}}) {
        props.testDone = done;
        props.testTotal = total;
        page->setProps(props);
        drainEvents();
        EXPECT_EQ(places(), idle) << done << "/" << total;
        expectTextsFit(keyed(page, "nodes-toolbar"));
      }
      props.testingNodeIds.clear();
      page->setProps(props);
      drainEvents();
      EXPECT_EQ(places(), idle) << "after the run";
      // A refresh's wider busy text takes no room from its neighbours either.
      props.refreshing = true;
      page->setProps(props);
      drainEvents();
      EXPECT_EQ(places(), idle) << "while refreshing";
      expectTextsFit(keyed(page, "nodes-toolbar"));
      props.refreshing = false;
      page->setProps(props);
      drainEvents();
    }
  }
}

// Choosing a filter never moves the toolbar: the filter button is as wide as its longest choice
// in the page's language, so the order and the actions keep their places and the toolbar its
// rows, at 1,100 and 660 wide, in English and Chinese, and the chosen filter's text fits.
TEST_F(NodesPageLayoutTest, ChoosingAFilterMovesNothingInTheToolbar) {
  // Every node in every filter: the list below (and the page's scroll bar) stays the same.
  props.nodes = placeNodes(40, {"dedicated", "streaming", "gaming"});
  for (const int width : {1100, 660}) {
    for (const char* language : {"en", "zh"}) {
      SCOPED_TRACE(std::to_string(width) + " " + language);
      const bool dark = width == 660;
      NodesPage* page = openIn(width, language, dark ? Brightness::dark : Brightness::light);
      const auto places = [&] {
        std::vector<QRect> out;
        for (const char* key : {"nodes-category-filter", "node-sort-latency", "node-sort-load",
                                "nodes-refresh", "nodes-latency-test", "nodes-toolbar"}) {
          QWidget* control = keyed(page, key);
          out.emplace_back(control->mapTo(page, QPoint(0, 0)), control->size());
        }
        return out;
      };
      const std::vector<QRect> first = places();
      for (const char* filter : kNodeFilters) {
        SCOPED_TRACE(filter);
        page->state()->setFilter(filter);
        drainEvents();
        EXPECT_EQ(places(), first);
        expectTextsFit(keyed(page, "nodes-toolbar"));
      }
      QDir().mkpath(HALVYN_SCREENSHOT_DIR);
      EXPECT_TRUE(window->grab().save(
          QDir(HALVYN_SCREENSHOT_DIR)
              .filePath(QStringLiteral("nodes_filter_game_%1_%2.png").arg(language).arg(width))));
    }
  }
}

// The page picker shows its whole text after a change of language either way and on any page,
// without waiting for anything else (a theme change) to lay the page out again, and grows to the
// widest text of the count of pages (five-digit counts in the longer languages), no narrower
// than 142: 1,000 nodes (125 pages) and 80,000 nodes (10,000 pages) at 1,100, 760 and 660 wide.
// The pager's three parts stay apart inside its strip, side by side only where they fit.
TEST_F(NodesPageLayoutTest, PagePickerTextFitsAfterALanguageChange) {
  const struct {
    int nodes;
    const char* language;
    int page;
    const char* text;
  } steps[] = {{1000, "zh", 1, "第 1 页，共 125 页"},
               {1000, "zh", 100, "第 100 页，共 125 页"},
               {1000, "en", 100, "Page 100 of 125"},
               {1000, "zh", 125, "第 125 页，共 125 页"},
               {1000, "id", 125, "Halaman 125 dari 125"},
               {1000, "en", 1, "Page 1 of 125"},
               {80000, "id", 10000, "Halaman 10000 dari 10000"},
               {80000, "pt", 9999, "Página 9999 de 10000"},
               {80000, "es", 10000, "Página 10000 de 10000"},
               {80000, "zh", 10000, "第 10000 页，共 10000 页"},
               {80000, "en", 1, "Page 1 of 10000"}};
  const NodeList few = placeNodes(1000);
  const NodeList many = placeNodes(80000);
  for (const int width : {1100, 760, 660}) {
    SCOPED_TRACE(width);
    props.nodes = few;
    NodesPage* page = openIn(width, "en", Brightness::light);
    auto* chooser = keyed<QComboBox>(page, "nodes-page-chooser");
    QWidget* pager = keyed(page, "nodes-pagination");
    for (const auto& step : steps) {
      SCOPED_TRACE(step.text);
      props.nodes = step.nodes == 1000 ? few : many;
      props.language = step.language;
      page->setProps(props);
      page->state()->setNodePage(step.page, step.nodes / 8);
      drainEvents();
      ASSERT_EQ(chooser->currentText(), QString::fromUtf8(step.text));
      QStyleOptionComboBox option;
      option.initFrom(chooser);
      option.currentText = chooser->currentText();
      option.subControls = QStyle::SC_All;
      const QRect field = chooser->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                           QStyle::SC_ComboBoxEditField, chooser);
      EXPECT_GE(field.width(), chooser->fontMetrics().horizontalAdvance(chooser->currentText()))
          << "in " << chooser->width();
      EXPECT_GE(chooser->width(), 142);
      expectApartAndInside({keyed(pager, "nodes-page-range"), keyed(pager, "nodes-page-chooser"),
                            keyed(pager, "nodes-page-actions")},
                           pager, QRect(QPoint(0, 0), pager->size()));
      expectTextsFit(pager);
      expectNoSidewaysScroll(page);
    }
  }
}

// Reached from the keyboard, the toolbar's and the pager's rounded controls show the focus as
// their hover does: the rounded border takes the accent (the borderless segments darken their
// ink), and no frame is drawn over the button's face, in both themes. A click takes no focus, so
// it leaves no such look behind.
TEST_F(NodesPageLayoutTest, KeyboardFocusShowsOnTheRoundedBorder) {
  const struct {
    const char* key;
    bool bordered;
  } controls[] = {{"nodes-refresh", true},          {"nodes-latency-test", true},
                  {"own-node-import-action", true}, {"nodes-category-filter", true},
                  {"nodes-page-next", true},        {"nodes-page-chooser", true},
                  {"node-sort-country", false}};
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    NodesPage* page = openIn(1100, "en", brightness);
    QApplication::setActiveWindow(window.get());
    // As after the Tab key: the style draws its focus frames only then.
    window->setAttribute(Qt::WA_KeyboardFocusChange);
    for (const auto& control : controls) {
      SCOPED_TRACE(std::string(control.key) + (brightness == Brightness::dark ? " dark" : ""));
      QWidget* widget = keyed(page, control.key);
      ASSERT_TRUE(widget->isVisible());
      page->setFocus();
      const QImage rest = widget->grab().toImage();
      widget->setFocus(Qt::TabFocusReason);
      ASSERT_TRUE(widget->hasFocus());
      const QImage focused = widget->grab().toImage();
      const QRgb face = dominantColor(rest).rgb();
      int faceChanged = 0;
      int inkChanged = 0;
      for (int y = 3; y < rest.height() - 3; ++y) {
        for (int x = 3; x < rest.width() - 3; ++x) {
          if (rest.pixel(x, y) == focused.pixel(x, y)) continue;
          ++((rest.pixel(x, y) | 0xFF000000u) == face ? faceChanged : inkChanged);
        }
      }
      EXPECT_EQ(faceChanged, 0);
      if (control.bordered) {
        const QColor border = focused.pixelColor(0, focused.height() / 2);
        EXPECT_LE(contrastRatio(border, theme.colors.primary), 1.2) << border.name().toStdString();
      } else {
        EXPECT_GT(inkChanged, 0);
      }
    }
    for (const char* key : {"nodes-refresh", "node-sort-load"}) {
      page->setFocus();
      QTest::mouseClick(keyed(page, key), Qt::LeftButton);
      EXPECT_FALSE(keyed(page, key)->hasFocus()) << key;
    }
  }
}

// In the dark theme the filter's menu and the page picker's list are windows of their own; both
// take the theme's surface and ink, and their texts stand out.
TEST_F(NodesPageLayoutTest, DropDownListsTakeTheTheme) {
  for (const Brightness brightness : {Brightness::dark, Brightness::light}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    NodesPage* page = openIn(1100, "en", brightness);
    QMenu* menu = keyed<QToolButton>(page, "nodes-category-filter")->menu();
    ASSERT_TRUE(menu);
    menu->popup(page->mapToGlobal(QPoint(20, 60)));
    drainEvents();
    const QImage menuPicture = menu->grab().toImage();
    EXPECT_LE(contrastRatio(dominantColor(menuPicture), theme.colors.surface), 1.2)
        << dominantColor(menuPicture).name().toStdString();
    EXPECT_GE(inkContrast(menuPicture), 7.0);
    menu->hide();

    auto* chooser = keyed<QComboBox>(page, "nodes-page-chooser");
    chooser->showPopup();
    drainEvents();
    QWidget* list = chooser->view()->window();
    ASSERT_TRUE(list->isVisible());
    const QImage listPicture = list->grab().toImage();
    EXPECT_LE(contrastRatio(dominantColor(listPicture), theme.colors.surface), 1.2)
        << dominantColor(listPicture).name().toStdString();
    EXPECT_GE(inkContrast(listPicture), 7.0);
    chooser->hidePopup();
    drainEvents();
  }
}

// A choice made with the mouse in the category filter's menu leaves no accent border on the
// filter (the look of the keyboard's focus and of the hover): the pointer is on the menu's
// option, not on the filter, when the menu closes. The pointer coming back still shows it.
// While the menu holds the pointer, the windowing systems of the desktop tell the filter nothing
// of the pointer leaving it (the offscreen one does): the filter is left taken for under the
// pointer, as they leave it.
TEST_F(NodesPageLayoutTest, TheFilterKeepsNoAccentAfterAChoiceWithTheMouse) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    NodesPage* page = openIn(1100, "en", brightness);
    QApplication::setActiveWindow(window.get());
    auto* filter = keyed<QToolButton>(page, "nodes-category-filter");
    ASSERT_TRUE(filter->isVisible());
    const QPoint edge(0, filter->height() / 2);
    const auto borderColour = [&] { return filter->grab().toImage().pixelColor(edge); };
    QCursor::setPos(page->mapToGlobal(QPoint(page->width() / 2, page->height() - 20)));
    drainEvents();
    const QColor resting = borderColour();
    ASSERT_GT(contrastRatio(resting, theme.colors.primary), 1.2);
    QTest::mouseMove(filter);
    drainEvents();
    ASSERT_LE(contrastRatio(borderColour(), theme.colors.primary), 1.2) << "no hover look";

    QMenu* menu = filter->menu();
    bool chosen = false;
    QTimer::singleShot(0, menu, [&] {
      // The menu is open (its own event loop runs): the pointer goes to an option and clicks.
      QAction* streaming = menu->findChild<QAction*>("nodes-category-filter-Streaming");
      const QPoint at = menu->actionGeometry(streaming).center();
      QCursor::setPos(menu->mapToGlobal(at));
      filter->setAttribute(Qt::WA_UnderMouse, true);
      QTest::mouseClick(menu, Qt::LeftButton, {}, at);
      chosen = true;
    });
    QTest::mouseClick(filter, Qt::LeftButton, {}, filter->rect().center());
    drainEvents();
    ASSERT_TRUE(chosen);
    ASSERT_FALSE(menu->isVisible());
    EXPECT_EQ(page->state()->filter(), "Streaming");
    EXPECT_FALSE(filter->hasFocus());
    EXPECT_EQ(borderColour(), resting) << borderColour().name().toStdString();

    QTest::mouseMove(filter);
    drainEvents();
    EXPECT_LE(contrastRatio(borderColour(), theme.colors.primary), 1.2) << "the hover is lost";
  }
}

// The page picker's list opens inside the window, above the pager where there is no room below
// it, clear of the picker itself and of the page buttons; the current page is marked in the
// theme's accent, as in the other lists, in both themes and at 1,100 and 660 wide.
TEST_F(NodesPageLayoutTest, PageListOpensInsideTheWindowClearOfThePager) {
  for (const int width : {1100, 660}) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
      SCOPED_TRACE(std::to_string(width) + (brightness == Brightness::dark ? " dark" : " light"));
      NodesPage* page = openIn(width, "en", brightness);
      auto* chooser = keyed<QComboBox>(page, "nodes-page-chooser");
      chooser->showPopup();
      drainEvents();
      QWidget* list = chooser->view()->window();
      ASSERT_TRUE(list->isVisible());
      const auto global = [](const QWidget* w) {
        return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
      };
      const QRect placed = global(list);
      EXPECT_TRUE(global(window.get()).contains(placed))
          << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height();
      EXPECT_FALSE(placed.intersects(global(chooser)));
      EXPECT_FALSE(placed.intersects(global(keyed(page, "nodes-page-actions"))));
      QAbstractItemView* view = chooser->view();
      const QRect current = view->visualRect(view->model()->index(chooser->currentIndex(), 0));
      ASSERT_FALSE(current.isEmpty());
      const QImage picture = view->viewport()->grab(current).toImage();
      EXPECT_LE(contrastRatio(dominantColor(picture), theme.colors.primary), 1.2)
          << dominantColor(picture).name().toStdString();
      chooser->hidePopup();
      drainEvents();
    }
  }
}

// The filter's symbols are the app's icons: every character of the drop-down's and its
// options' texts is one the font has (an emoji there shows as an empty box).
TEST_F(NodesPageLayoutTest, FilterSymbolsAreDrawnNotTyped) {
  NodesPage* page = openIn(1100, "en", Brightness::light);
  auto* filter = keyed<QToolButton>(page, "nodes-category-filter");
  const auto typeable = [](const QString& text, const QFont& font) {
    const QFontMetrics metrics(font);
    for (const QChar c : text) {
      if (c.isSurrogate() || !metrics.inFont(c)) return false;
    }
    return true;
  };
  EXPECT_TRUE(typeable(filter->text(), filter->font())) << filter->text().toStdString();
  EXPECT_FALSE(filter->icon().isNull());
  for (QAction* action : filter->menu()->actions()) {
    SCOPED_TRACE(action->data().toString().toStdString());
    EXPECT_TRUE(typeable(action->text(), filter->menu()->font())) << action->text().toStdString();
    const QImage icon = action->icon().pixmap(16, 16).toImage();
    ASSERT_FALSE(icon.isNull());
    int drawn = 0;
    for (int y = 0; y < icon.height(); ++y) {
      for (int x = 0; x < icon.width(); ++x) drawn += qAlpha(icon.pixel(x, y)) > 128;
    }
    EXPECT_GE(drawn, 12);
  }
}

// With own nodes beside the service's, light and dark, English and Chinese, at 1,100 and 660
// wide: a name that the row has room for is drawn whole, in either list. The pictures are kept
// for review.
TEST_F(NodesPageLayoutTest, NamesTakeTheRoomTheirRowHas) {
  props.nodes = placeNodes(12);
  props.nodes.edit()[10].isImported = true;
  props.nodes.edit()[10].protocol = "vless";
  props.nodes.edit()[10].name = "Home Berlin VPS";
  props.nodes.edit()[11].isImported = true;
  props.nodes.edit()[11].name = "Office relay 2";
  props.ownNodesAllowed = true;
  auto import = std::make_shared<OwnNodeImportState>();
  import->nodes.resize(2);
  props.ownNodeImport = import;
  props.selectedNodeId = "n1";
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    for (const char* language : {"en", "zh"}) {
      for (const int width : {1100, 660}) {
        SCOPED_TRACE(std::string(language) + " " + std::to_string(width));
        NodesPage* page = openIn(width, language, brightness);
        NodeListModel* model = page->model();
        for (const char* id : {"n0", "n1", "n10", "n11"}) {
          const int row = model->rowOfNode(id);
          ASSERT_GE(row, 0) << id;
          const QRect rect = page->listView()->visualRect(model->index(row));
          const NodeRowDelegate::NodeLineLayout line = NodeRowDelegate::lineLayout(
              rect, model->rowAt(row), language, page->listView()->font());
          EXPECT_EQ(line.shownName, line.name) << id;
          // The place keeps at least its start beside the flag, unless the current node's row,
          // which carries the "Current" tag too, needs it for the name.
          if (std::string(id) != "n1" || width == 1100) EXPECT_GT(line.placeWidth, 0) << id;
          EXPECT_GE(line.nameX, line.placeX + line.placeWidth) << id;
          // A cut place is followed by the name at the usual gap, not by the rest of its room.
          if (line.shownPlace != line.place) {
            QFont placeFont = page->listView()->font();
            placeFont.setPixelSize(12);
            placeFont.setWeight(QFont::Bold);
            EXPECT_LE(line.placeWidth,
                      QFontMetrics(placeFont).horizontalAdvance(line.shownPlace) + 2)
                << id;
          }
        }
        QDir().mkpath(HALVYN_SCREENSHOT_DIR);
        const QString file = QStringLiteral("nodes_own_%1_%2_%3.png")
                                 .arg(brightness == Brightness::dark ? "dark" : "light", language)
                                 .arg(width);
        EXPECT_TRUE(window->grab().save(QDir(HALVYN_SCREENSHOT_DIR).filePath(file)));
      }
    }
  }
}

// Names of one place that a narrow tile cannot show whole are cut in their middle, so that the
// rows still differ, and the tile's tooltip gives the whole name.
TEST_F(NodesPageLayoutTest, CutNodeNamesStillTellTheRowsApart) {
  props.nodes.edit()[0].name = "Buenos Aires 01 Palermo Streaming Premium Alpha";
  props.nodes.edit()[1].name = "Buenos Aires 02 Palermo Streaming Premium Beta";
  NodesPage* page = openIn(660, "en", Brightness::light);
  NodeListModel* model = page->model();
  const int first = model->rowOfNode("n0");
  const int second = model->rowOfNode("n1");
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  auto* delegate = static_cast<NodeRowDelegate*>(page->listView()->itemDelegate());
  const auto picture = [&](int row) {
    const QRect rect(QPoint(0, 0), page->listView()->visualRect(model->index(row)).size());
    QImage image(rect.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = rect;
    option.font = page->listView()->font();
    painter.setFont(option.font);
    delegate->paint(&painter, option, model->index(row));
    return image;
  };
  // The tile is the narrow one, where the names do not fit.
  ASSERT_LT(page->listView()->width(), 620);
  const NodeRowDelegate::NodeLineLayout line =
      NodeRowDelegate::lineLayout(page->listView()->visualRect(model->index(first)),
                                  model->rowAt(first), "en", page->listView()->font());
  EXPECT_NE(line.shownName, line.name);
  EXPECT_TRUE(line.shownName.endsWith(QStringLiteral("Alpha"))) << line.shownName.toStdString();
  // What follows a cut name keeps its usual gap after it, not the rest of the name's room.
  QFont nameFont = page->listView()->font();
  nameFont.setPixelSize(14);
  nameFont.setWeight(QFont::ExtraBold);
  EXPECT_LE(line.nameWidth, QFontMetrics(nameFont).horizontalAdvance(line.shownName) + 2);
  EXPECT_NE(picture(first), picture(second));

  const QRect tile = NodeRowDelegate::tileRect(page->listView()->visualRect(model->index(first)));
  QHelpEvent help(QEvent::ToolTip, tile.center(),
                  page->listView()->viewport()->mapToGlobal(tile.center()));
  QStyleOptionViewItem option;
  option.rect = page->listView()->visualRect(model->index(first));
  EXPECT_TRUE(delegate->helpEvent(&help, page->listView(), option, model->index(first)));
  EXPECT_TRUE(QToolTip::text().contains("Buenos Aires 01 Palermo Streaming Premium Alpha"))
      << QToolTip::text().toStdString();
  QToolTip::hideText();
}

}  // namespace
}  // namespace halvyn::test
