// The routing rules view offscreen: what it shows for the shell's values and which callbacks its
// controls call; the application picker over the runner's real applications channel; the
// website icon over HTTPS from the fake backend.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleHints>
#include <QTest>
#include <QToolTip>
#include <memory>

#include "app_discovery_linux.h"
#include "application_discovery.h"
#include "applications_channel.h"
#include "components/busy_spinner.h"
#include "components/component_style.h"
#include "components/mono_buttons.h"
#include "components/website_icon.h"
#include "executable_picker.h"
#include "fixtures/fake_backend/fake_backend.h"
#include "pages/routing_rules/application_icon.h"
#include "pages/routing_rules/application_picker_dialog.h"
#include "pages/routing_rules/routing_rules_page.h"
#include "services/http/http_client.h"
#include "support/fake_runner.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/markup_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::drainEvents;
using test::runTask;
using test::spinUntil;

AccountDomainRule domainRule(std::int64_t id, std::string domain, RoutingAction action) {
  AccountDomainRule rule;
  rule.id = id;
  rule.domain = domain;
  rule.displayDomain = domain;
  rule.action = action;
  return rule;
}

ApplicationRoutingRule appRule(std::string name, RoutingAction action) {
  return ApplicationRoutingRule{name, "/usr/bin/" + name, name, action};
}

struct Calls {
  std::vector<std::string> log;
};

RoutingRulesPageProps sampleProps(Calls& calls) {
  RoutingRulesPageProps p;
  p.routingSnapshot.revision = 4;
  p.routingSnapshot.defaultAction = RoutingAction::direct;
  p.routingSnapshot.rules = {domainRule(1, "example.com", RoutingAction::proxy),
                             domainRule(2, "news.example.com", RoutingAction::proxy),
                             domainRule(3, "bank.example", RoutingAction::direct)};
  p.routingStatus = "synced";
  p.routingEditable = true;
  p.applicationRules = {appRule("firefox", RoutingAction::proxy),
                        appRule("steam", RoutingAction::direct)};
  p.onSetRoutingDefault = [&calls](RoutingAction a) {
    calls.log.push_back("default " + std::string(apiValue(a)));
  };
  p.onAddWebsiteRule = [&calls](RoutingAction a) {
    calls.log.push_back("add website " + std::string(apiValue(a)));
  };
  p.onMoveWebsiteRule = [&calls](AccountDomainRule r) { calls.log.push_back("move " + r.domain); };
  p.onDeleteWebsiteRule = [&calls](AccountDomainRule r) {
    calls.log.push_back("delete " + r.domain);
  };
  p.onAddApplicationRule = [&calls](RoutingAction a) {
    calls.log.push_back("add application " + std::string(apiValue(a)));
  };
  p.onMoveApplicationRule = [&calls](ApplicationRoutingRule r) {
    calls.log.push_back("move " + r.processName);
  };
  p.onDeleteApplicationRule = [&calls](ApplicationRoutingRule r) {
    calls.log.push_back("delete " + r.processName);
  };
  return p;
}

class RoutingViewTest : public ::testing::Test {
 protected:
  void show(RoutingRulesPageProps props, int width = 1000) {
    page = std::make_unique<RoutingRulesPage>(std::move(props), RoutingRuleIcons{}, theme);
    page->resize(width, 700);
    page->show();
    drainEvents();
  }
  template <typename T = QWidget>
  T* find(const QString& key) const {
    return page->findChild<T*>(key);
  }
  // The texts of the rows of one list, in order.
  std::vector<std::string> rows(const QString& listKey) const {
    std::vector<std::string> out;
    QWidget* list = find(listKey);
    if (!list) return out;
    for (auto* title : list->findChildren<ElidedLabel*>("routing-rule-title")) {
      out.push_back(title->text().toStdString());
    }
    return out;
  }
  void click(QAbstractButton* button) {
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    drainEvents();
  }
  void showApplications() {
    click(find<QAbstractButton>("routing-rules-view-RoutingRulesView.applications"));
    ASSERT_EQ(page->view(), RoutingRulesView::applications);
  }

  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  std::unique_ptr<RoutingRulesPage> page;
  Calls calls;
};

TEST_F(RoutingViewTest, WebsitesShowTheSnapshotInItsListsAndCallTheShell) {
  show(sampleProps(calls));
  EXPECT_EQ(rows("routing-websites-proxy"),
            (std::vector<std::string>{"news.example.com", "example.com"}));  // most labels first
  EXPECT_EQ(rows("routing-websites-direct"), std::vector<std::string>{"bank.example"});
  EXPECT_EQ(find<QLabel>("routing-status")->text(), "Rules synced");
  EXPECT_TRUE(find<QAbstractButton>("routing-default-direct")->isChecked());
  EXPECT_FALSE(find<QAbstractButton>("routing-default-proxy")->isChecked());
  ASSERT_TRUE(find("settings-custom-rules-icon"));

  click(find<QAbstractButton>("routing-default-proxy"));
  click(find<QAbstractButton>("routing-add-direct"));
  QWidget* direct = find("routing-websites-direct");
  click(direct->findChild<QAbstractButton*>("routing-rule-move"));
  click(direct->findChild<QAbstractButton*>("routing-rule-delete"));
  EXPECT_EQ(calls.log, (std::vector<std::string>{"default PROXY", "add website DIRECT",
                                                 "move bank.example", "delete bank.example"}));
}

// The default's tiles show the keyboard's focus, the checked one too; a click leaves none.
TEST_F(RoutingViewTest, TheDefaultsTilesShowTheKeyboardFocus) {
  show(sampleProps(calls));
  QApplication::setActiveWindow(page.get());
  for (const char* key : {"routing-default-direct", "routing-default-proxy"}) {
    SCOPED_TRACE(key);
    auto* tile = find<QAbstractButton>(key);
    ASSERT_TRUE(tile);
    page->setFocus(Qt::OtherFocusReason);
    const QImage resting = tile->grab().toImage();
    tile->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(tile->hasFocus());
    EXPECT_NE(tile->grab().toImage(), resting) << "the focus does not show";
  }
  page->setFocus(Qt::OtherFocusReason);
  click(find<QAbstractButton>("routing-default-proxy"));
  EXPECT_FALSE(find<QAbstractButton>("routing-default-proxy")->hasFocus());
}

// Space on a focused tile chooses that default; the shell's next build makes the card again,
// and the keyboard stays on the chosen tile, also across a build that turned the tiles off.
TEST_F(RoutingViewTest, ADefaultChosenWithSpaceKeepsTheKeyboardOnItsTile) {
  RoutingRulesPageProps props = sampleProps(calls);
  show(props);
  QApplication::setActiveWindow(page.get());
  for (const RoutingAction chosen : {RoutingAction::proxy, RoutingAction::direct}) {
    const QString key =
        chosen == RoutingAction::proxy ? "routing-default-proxy" : "routing-default-direct";
    SCOPED_TRACE(key.toStdString());
    auto* tile = find<QAbstractButton>(key);
    ASSERT_TRUE(tile);
    tile->setFocus(Qt::TabFocusReason);
    QTest::keyClick(tile, Qt::Key_Space);
    drainEvents();
    ASSERT_EQ(calls.log.back(), "default " + std::string(apiValue(chosen)));

    props.routingSnapshot.defaultAction = chosen;
    ++props.routingSnapshot.revision;
    page->setProps(props);
    drainEvents();
    auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    ASSERT_TRUE(focused) << "the keyboard left the tiles";
    EXPECT_EQ(focused->objectName(), key);
    EXPECT_TRUE(focused->isChecked());
  }

  props.routingEditable = false;
  page->setProps(props);
  drainEvents();
  props.routingEditable = true;
  page->setProps(props);
  drainEvents();
  ASSERT_TRUE(QApplication::focusWidget());
  EXPECT_EQ(QApplication::focusWidget()->objectName(), "routing-default-direct");
}

// The focus ring of a row's button or an add button: its left edge at mid-height stands out at 3:1
// from the card's surface.
void expectRing(QWidget* control, const HalvynTheme& theme) {
  const QImage image = control->grab().toImage();
  const QColor edge = image.pixelColor(1, image.height() / 2);
  EXPECT_GE(test::contrastRatio(edge, theme.colors.surface), 3.0)
      << control->objectName().toStdString() << " " << edge.name().toStdString();
}

// The rows' buttons are Tab stops that show the keyboard's focus as a ring; a click leaves none.
TEST_F(RoutingViewTest, TheRowsButtonsShowTheKeyboardFocus) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    theme = buildHalvynTheme(brightness, kDefaultAccent);
    show(sampleProps(calls));
    QApplication::setActiveWindow(page.get());
    QWidget* row = find("routing-websites-proxy")->findChild<QWidget*>("routing-rule-row");
    for (const char* key : {"routing-rule-move", "routing-rule-delete"}) {
      SCOPED_TRACE(std::string(key) + (brightness == Brightness::dark ? " dark" : " light"));
      auto* button = row->findChild<QAbstractButton*>(key);
      ASSERT_TRUE(button);
      QImage resting;
      test::expectKeyboardFocusShows(page.get(), button, &resting);
      expectRing(button, theme);
      page->setFocus(Qt::OtherFocusReason);
      click(button);
      EXPECT_FALSE(button->hasFocus());
    }
  }
}

// Space on a row's button calls the shell at once, as a click does. While the change runs the
// shell's builds turn the buttons off; once the rule is gone from the list (deleted, or moved to
// the other one) the keyboard is on the same button of the row that took its place, of the row
// above when the last went, or on the list's add button when it is empty, and shows there.
TEST_F(RoutingViewTest, AfterARowWentTheKeyboardIsOnItsNeighbour) {
  struct Case {
    const char* list;
    int row;
    const char* button;
    std::string call;
    std::function<void(std::vector<AccountDomainRule>&)> change;
    const char* landsOn;      // the key of the focused control
    std::string landsOnRule;  // the title of its row, when a row's
  };
  const auto drop = [](std::int64_t id) {
    return [id](std::vector<AccountDomainRule>& rules) {
      std::erase_if(rules, [id](const AccountDomainRule& r) { return r.id == id; });
    };
  };
  // Proxy: news.example.com (2), example.com (1); direct: bank.example (3).
  const Case cases[] = {
      {"routing-websites-proxy", 0, "routing-rule-delete", "delete news.example.com", drop(2),
       "routing-rule-delete", "example.com"},
      {"routing-websites-proxy", 1, "routing-rule-delete", "delete example.com", drop(1),
       "routing-rule-delete", "news.example.com"},
      {"routing-websites-direct", 0, "routing-rule-delete", "delete bank.example", drop(3),
       "routing-add-direct", ""},
      {"routing-websites-proxy", 0, "routing-rule-move", "move news.example.com",
       [](std::vector<AccountDomainRule>& rules) { rules[1].action = RoutingAction::direct; },
       "routing-rule-move", "example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    calls.log.clear();
    RoutingRulesPageProps props = sampleProps(calls);
    show(props);
    QApplication::setActiveWindow(page.get());
    auto rows = find(c.list)->findChildren<QWidget*>("routing-rule-row");
    ASSERT_GT(rows.size(), c.row);
    auto* button = rows[c.row]->findChild<QAbstractButton*>(c.button);
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);
    drainEvents();
    ASSERT_EQ(calls.log, std::vector<std::string>{c.call});

    props.routingEditable = false;
    page->setProps(props);
    drainEvents();
    props.routingEditable = true;
    c.change(props.routingSnapshot.rules);
    ++props.routingSnapshot.revision;
    page->setProps(props);
    drainEvents();

    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused) << "the keyboard went";
    EXPECT_EQ(focused->objectName(), c.landsOn);
    if (!c.landsOnRule.empty()) {
      auto* title = focused->parentWidget()->findChild<ElidedLabel*>("routing-rule-title");
      ASSERT_TRUE(title);
      EXPECT_EQ(title->text().toStdString(), c.landsOnRule);
      EXPECT_EQ(focused->parentWidget()->parentWidget(), find(c.list));
    }
    expectRing(focused, theme);
  }

  // A build that keeps the rule (another status) keeps the keyboard on that rule's button.
  RoutingRulesPageProps props = sampleProps(calls);
  show(props);
  QApplication::setActiveWindow(page.get());
  auto* second = find("routing-websites-proxy")->findChildren<QWidget*>("routing-rule-row")[1];
  second->findChild<QAbstractButton*>("routing-rule-delete")->setFocus(Qt::TabFocusReason);
  props.routingStatus = "offline-cache";
  page->setProps(props);
  drainEvents();
  QWidget* focused = QApplication::focusWidget();
  ASSERT_TRUE(focused);
  auto* title = focused->parentWidget()->findChild<ElidedLabel*>("routing-rule-title");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), "example.com");
}

// A double or triple click on a row's delete (or move) button acts once: the row goes and the next
// one takes its place under the pointer, and the further clicks there, within a double click's
// time, are not its own. A click elsewhere, the keyboard, or a click after that time still act.
TEST_F(RoutingViewTest, TheFurtherClicksOfADoubleClickLeaveTheNextRowAlone) {
  QStyleHints* hints = QGuiApplication::styleHints();
  const int interval = hints->mouseDoubleClickInterval();
  hints->setMouseDoubleClickInterval(600000);  // no run is slow enough to leave it
  RoutingRulesPageProps props = sampleProps(calls);
  show(props);
  const auto deleteOfFirstRow = [this] {
    return find("routing-websites-proxy")
        ->findChildren<QWidget*>("routing-rule-row")
        .front()
        ->findChild<QAbstractButton*>("routing-rule-delete");
  };
  QAbstractButton* first = deleteOfFirstRow();
  const QPoint at = first->rect().center();
  const QPoint where = first->mapToGlobal(at);
  click(first);
  ASSERT_EQ(calls.log, std::vector<std::string>{"delete news.example.com"});
  std::erase_if(props.routingSnapshot.rules, [](const AccountDomainRule& r) { return r.id == 2; });
  ++props.routingSnapshot.revision;
  page->setProps(props);
  drainEvents();

  QAbstractButton* next = deleteOfFirstRow();
  ASSERT_EQ(next->parentWidget()->findChild<ElidedLabel*>("routing-rule-title")->text(),
            "example.com");
  ASSERT_EQ(next->mapToGlobal(at), where);
  QTest::mouseDClick(next, Qt::LeftButton, {}, at);
  QTest::mouseClick(next, Qt::LeftButton, {}, at);
  drainEvents();
  EXPECT_EQ(calls.log, std::vector<std::string>{"delete news.example.com"});

  // Elsewhere, from the keyboard, and once the time is over, the buttons act.
  click(next->parentWidget()->findChild<QAbstractButton*>("routing-rule-move"));
  next->setFocus(Qt::TabFocusReason);
  QTest::keyClick(next, Qt::Key_Space);
  hints->setMouseDoubleClickInterval(0);
  QTest::mouseClick(next, Qt::LeftButton, {}, at);
  drainEvents();
  hints->setMouseDoubleClickInterval(interval);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"delete news.example.com", "move example.com",
                                                 "delete example.com", "delete example.com"}));
}

// Tab goes through the websites in the order on screen: each list's add button in its header
// before its rows, each row's swap before its delete.
TEST_F(RoutingViewTest, TabFollowsTheListsAsShown) {
  show(sampleProps(calls));
  QApplication::setActiveWindow(page.get());
  find("routing-default-proxy")->setFocus(Qt::TabFocusReason);
  std::vector<std::string> stops;
  for (int i = 0; i < 8; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* focused = QApplication::focusWidget();
    if (!focused || !page->isAncestorOf(focused)) break;
    std::string stop = focused->objectName().toStdString();
    if (focused->parentWidget()->objectName() == "routing-rule-row") {
      stop += " " + focused->parentWidget()
                        ->findChild<ElidedLabel*>("routing-rule-title")
                        ->text()
                        .toStdString();
    }
    stops.push_back(stop);
  }
  EXPECT_EQ(stops, (std::vector<std::string>{
                       "routing-add-proxy", "routing-rule-move news.example.com",
                       "routing-rule-delete news.example.com", "routing-rule-move example.com",
                       "routing-rule-delete example.com", "routing-add-direct",
                       "routing-rule-move bank.example", "routing-rule-delete bank.example"}));
}

// A view chosen with Space keeps the keyboard on its segment and shows it there; chosen with a
// click it shows none.
TEST_F(RoutingViewTest, AViewChosenWithSpaceShowsTheKeyboardOnItsSegment) {
  show(sampleProps(calls));
  QApplication::setActiveWindow(page.get());
  const QString applications = "routing-rules-view-RoutingRulesView.applications";
  auto* segment = find<MonoSegmentedItem>(applications);
  ASSERT_TRUE(segment);
  segment->setFocus(Qt::TabFocusReason);
  QTest::keyClick(segment, Qt::Key_Space);
  drainEvents();
  ASSERT_EQ(page->view(), RoutingRulesView::applications);
  auto* focused = qobject_cast<MonoSegmentedItem*>(QApplication::focusWidget());
  ASSERT_TRUE(focused) << "the keyboard left the segments";
  EXPECT_EQ(focused->objectName(), applications);
  EXPECT_TRUE(focused->selected());
  EXPECT_EQ(focused->look().border, theme.colors.onSurface) << "the focus does not show";

  const QString websites = "routing-rules-view-RoutingRulesView.websites";
  click(find<QAbstractButton>(websites));
  ASSERT_EQ(page->view(), RoutingRulesView::websites);
  auto* clicked = find<MonoSegmentedItem>(websites);
  EXPECT_TRUE(clicked->selected());
  EXPECT_NE(clicked->look().border, theme.colors.onSurface);
}

TEST_F(RoutingViewTest, AnEmptySnapshotAndReadOnlyStatuses) {
  RoutingRulesPageProps empty;
  empty.routingStatus = "synced";
  empty.routingEditable = true;
  show(empty);
  for (const char* list : {"routing-websites-proxy", "routing-websites-direct"}) {
    auto* text = find(list)->findChild<QLabel*>("routing-rule-group-empty");
    ASSERT_TRUE(text) << list;
    EXPECT_EQ(text->text(), "No custom rules");
  }
  EXPECT_TRUE(find<QAbstractButton>("routing-default-proxy")->isChecked());

  // Rules from an offline cache are shown and cannot be changed.
  auto props = sampleProps(calls);
  props.routingStatus = "offline-cache";
  props.routingEditable = false;
  show(props);
  EXPECT_EQ(find<QLabel>("routing-status")->text(), "Using offline rules");
  for (const char* key : {"routing-default-direct", "routing-default-proxy", "routing-add-proxy",
                          "routing-add-direct"}) {
    EXPECT_FALSE(find<QAbstractButton>(key)->isEnabled()) << key;
  }
  for (auto* action : page->findChildren<QAbstractButton*>(QRegularExpression("routing-rule-"))) {
    EXPECT_FALSE(action->isEnabled());
  }
  click(find<QAbstractButton>("routing-default-proxy"));
  EXPECT_TRUE(calls.log.empty());
}

TEST_F(RoutingViewTest, ListsStandSideBySideFrom720Pixels) {
  for (int width : {719, 720}) {
    show(sampleProps(calls), width);
    // The columns get the card's inner width: widen the page until they get exactly `width`.
    auto* columns = page->findChild<RoutingColumns*>();
    ASSERT_TRUE(columns);
    page->resize(page->width() + (width - columns->width()), 700);
    drainEvents();
    ASSERT_EQ(columns->width(), width);
    QWidget* proxy = find("routing-websites-proxy");
    QWidget* direct = find("routing-websites-direct");
    if (width == 720) {
      EXPECT_TRUE(columns->sideBySide());
      EXPECT_EQ(proxy->y(), direct->y());
      EXPECT_EQ(direct->x() - (proxy->x() + proxy->width()), 12);
      EXPECT_EQ(proxy->width(), direct->width());
    } else {
      EXPECT_FALSE(columns->sideBySide());
      EXPECT_EQ(direct->y() - (proxy->y() + proxy->height()), 12);
    }
  }
}

// A rule synced from the account and an application's name and description are outside texts:
// the rows and the tooltips of their cut texts draw them as written, never as markup.
TEST_F(RoutingViewTest, RuleTextsAndTheirTooltipsAreDrawnAsWritten) {
  const std::string padding(80, 'x');
  RoutingRulesPageProps props = sampleProps(calls);
  AccountDomainRule synced = domainRule(1, "synced.example", RoutingAction::proxy);
  synced.displayDomain = test::markupText("site") + padding;
  props.routingSnapshot.rules = {synced};
  props.applicationRules = {
      ApplicationRoutingRule{test::markupText("program") + padding, "/usr/bin/tool",
                             test::markupText("process") + padding, RoutingAction::proxy}};
  show(std::move(props), 660);
  const auto askTooltips = [this] {
    for (auto* label : page->findChildren<ElidedLabel*>()) {
      QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), label->mapToGlobal(QPoint(4, 4)));
      QApplication::sendEvent(label, &help);
      QToolTip::hideText();
    }
  };
  askTooltips();
  test::expectDrawnAsWritten(page.get(), {"site"});
  showApplications();
  askTooltips();
  test::expectDrawnAsWritten(page.get(), {"program", "process"});
  // The tooltips were asked for and carry the whole text.
  bool tipped = false;
  for (auto* label : page->findChildren<ElidedLabel*>()) {
    if (label->isVisible() && !label->toolTip().isEmpty()) {
      tipped = true;
      EXPECT_EQ(test::drawnText(label->toolTip(), Qt::AutoText), label->text());
    }
  }
  EXPECT_TRUE(tipped);
}

// A rule text cut short shows its whole value as a tooltip; one shown whole shows none.
TEST_F(RoutingViewTest, AnElidedRuleShowsItsWholeTextAsATooltip) {
  const std::string longDomain =
      "www.averyveryveryverylongsubdomainnameforreviewtesting.anotherlonglabel.example.co.uk";
  RoutingRulesPageProps props = sampleProps(calls);
  props.routingSnapshot.rules = {domainRule(1, longDomain, RoutingAction::proxy),
                                 domainRule(2, "bank.example", RoutingAction::direct)};
  show(std::move(props), 660);
  const auto tipOf = [](QWidget* list) {
    auto* title = list->findChild<ElidedLabel*>("routing-rule-title");
    EXPECT_TRUE(title);
    if (!title) return QString();
    QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), title->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(title, &help);
    QToolTip::hideText();
    return title->toolTip();
  };
  auto* longTitle = find("routing-websites-proxy")->findChild<ElidedLabel*>("routing-rule-title");
  ASSERT_TRUE(longTitle);
  ASSERT_NE(longTitle->shownText(), longTitle->text());
  EXPECT_EQ(tipOf(find("routing-websites-proxy")).toStdString(), longDomain);
  EXPECT_EQ(tipOf(find("routing-websites-direct")), QString());
  // Wide enough to show it whole: no tooltip any more.
  page->resize(2400, 700);
  drainEvents();
  ASSERT_EQ(longTitle->shownText(), longTitle->text());
  EXPECT_EQ(tipOf(find("routing-websites-proxy")), QString());
}

TEST_F(RoutingViewTest, ApplicationsShowTheirRulesAndGoReadOnlyWhileBusy) {
  show(sampleProps(calls));
  showApplications();
  EXPECT_EQ(rows("routing-applications-proxy"), std::vector<std::string>{"firefox"});
  EXPECT_EQ(rows("routing-applications-direct"), std::vector<std::string>{"steam"});
  // The process name shows under the title only where it says more than the title.
  EXPECT_TRUE(find("routing-applications-proxy")
                  ->findChildren<QWidget*>("routing-rule-subtitle")
                  .isEmpty());
  {
    auto named = sampleProps(calls);
    named.applicationRules = {
        {"Firefox", "C:\\Apps\\firefox.exe", "firefox.exe", RoutingAction::proxy}};
    page->setProps(named);
    drainEvents();
    auto* subtitle =
        find("routing-applications-proxy")->findChild<QWidget*>("routing-rule-subtitle");
    ASSERT_TRUE(subtitle);
    page->setProps(sampleProps(calls));
    drainEvents();
  }
  click(find<QAbstractButton>("application-routing-add-proxy"));
  click(find("routing-applications-direct")->findChild<QAbstractButton*>("routing-rule-move"));
  click(find("routing-applications-proxy")->findChild<QAbstractButton*>("routing-rule-delete"));
  EXPECT_EQ(calls.log,
            (std::vector<std::string>{"add application PROXY", "move steam", "delete firefox"}));

  // A rebuild keeps the chosen view; busy disables every button and keeps the rules.
  auto busy = sampleProps(calls);
  busy.applicationRulesBusy = true;
  page->setProps(busy);
  drainEvents();
  EXPECT_EQ(page->view(), RoutingRulesView::applications);
  EXPECT_EQ(rows("routing-applications-proxy"), std::vector<std::string>{"firefox"});
  EXPECT_FALSE(find<QAbstractButton>("application-routing-add-proxy")->isEnabled());
  EXPECT_FALSE(find<QAbstractButton>("application-routing-add-direct")->isEnabled());
  for (auto* action : page->findChildren<QAbstractButton*>(QRegularExpression("routing-rule-"))) {
    EXPECT_FALSE(action->isEnabled());
  }

  // No rules: the empty text of applications.
  RoutingRulesPageProps none;
  page->setProps(none);
  drainEvents();
  EXPECT_EQ(
      find("routing-applications-proxy")->findChild<QLabel*>("routing-rule-group-empty")->text(),
      "No application rules");

  // A view made anew (the tab shown again) starts on the websites.
  show(sampleProps(calls));
  EXPECT_EQ(page->view(), RoutingRulesView::websites);
  EXPECT_TRUE(find("routing-websites"));
}

// The runner's applications channel as the app reaches it: its handler over the Linux
// discovery of a folder of desktop entries, and the real open-file dialog (offscreen).
class PickerTest : public ::testing::Test {
 protected:
  PickerTest() {
    QDir(dir.path()).mkpath("applications/sub");
    QDir(dir.path()).mkpath("bin");
    QDir(dir.path()).mkpath("proc");
    tool("firefox");
    tool("gnome-terminal");
    tool("steam");
    entry("applications/firefox.desktop", "Firefox Web Browser", "firefox %u");
    entry("applications/sub/terminal.desktop", "Terminal", "gnome-terminal");
    entry("applications/steam.desktop", "Steam", "\"" + dir.file("bin/steam") + "\" -silent");
    // Hidden entries and entries of programs that are not there are left out.
    QFile hidden(dir.file("applications/hidden.desktop"));
    EXPECT_TRUE(hidden.open(QIODevice::WriteOnly));
    hidden.write("[Desktop Entry]\nType=Application\nName=Hidden\nExec=steam\nNoDisplay=true\n");
    entry("applications/gone.desktop", "Gone", "not-installed");

    runner::LinuxDiscoveryRoots roots;
    roots.procRoot = dir.file("proc");
    roots.applicationFolders = {dir.file("applications")};
    roots.searchPath = {dir.file("bin")};
    applications = std::make_unique<runner::SystemApplications>(
        std::make_shared<QtTimerService>(),
        [roots](const std::atomic<bool>& cancelled) {
          return runner::enumerateLinuxApplications(roots, cancelled);
        },
        [](const std::u16string&) { return std::vector<std::uint8_t>{}; },
        runner::posixPickerRules());
    handler = std::make_unique<runner::ApplicationsChannelHandler>(*applications,
                                                                   [this] { return &owner; });
    fakeRunner.runnerMessenger().setCallHandler(
        test::FakeRunner::kApplications, [this](MethodCall call, PendingReply reply) {
          handler->handle(std::move(call), std::move(reply));
        });
    service = std::make_shared<NativeWindowsApplicationService>(fakeRunner.appMessenger(),
                                                                ExecutableNaming::posix);
    icons = makeApplicationIconCache(service);
  }
  ~PickerTest() override {
    dialog.reset();
    handler->cancel();
    fakeRunner.runnerMessenger().setCallHandler(test::FakeRunner::kApplications, nullptr);
  }

  void tool(const QString& name) {
    QFile file(dir.file("bin/" + name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  void entry(const QString& path, const QString& name, const QString& exec) {
    QFile file(dir.file(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        ("[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n").toUtf8());
  }
  void open(RoutingAction action = RoutingAction::direct) {
    dialog =
        std::make_unique<ApplicationRoutingPickerDialog>("en", action, service, icons.get(), theme);
    dialog->show();
    ASSERT_TRUE(spinUntil([&] { return !dialog->loading(); }));
    drainEvents();
  }
  std::vector<std::string> shownRows() const {
    std::vector<std::string> names;
    for (auto* row : dialog->findChildren<QAbstractButton*>(
             QRegularExpression("^application-routing-option-"))) {
      if (row->isVisibleTo(dialog.get())) {
        names.push_back(row->objectName().toStdString().substr(27));
      }
    }
    return names;
  }
  template <typename T = QWidget>
  T* find(const QString& key) const {
    return dialog->findChild<T*>(key);
  }

  test::TempDir dir;
  QWidget owner;
  test::FakeRunner fakeRunner;
  std::unique_ptr<runner::SystemApplications> applications;
  std::unique_ptr<runner::ApplicationsChannelHandler> handler;
  std::shared_ptr<NativeWindowsApplicationService> service;
  std::shared_ptr<ApplicationIconCache> icons;
  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  std::unique_ptr<ApplicationRoutingPickerDialog> dialog;
};

TEST_F(PickerTest, ListsTheDiscoveredProgramsAndFiltersBySearch) {
  open();
  EXPECT_EQ(shownRows(), (std::vector<std::string>{"firefox", "steam", "gnome-terminal"}));
  ASSERT_EQ(dialog->applications().size(), 3u);
  EXPECT_EQ(dialog->applications()[0].displayName, "Firefox Web Browser");
  EXPECT_EQ(dialog->applications()[0].executablePath, dir.file("bin/firefox").toStdString());
  EXPECT_FALSE(find<QPushButton>("application-routing-save")->isEnabled());

  find<QLineEdit>("application-routing-search")->setText(" TERM");
  drainEvents();
  EXPECT_EQ(shownRows(), std::vector<std::string>{"gnome-terminal"});
  find<QLineEdit>("application-routing-search")->setText("nothing like it");
  drainEvents();
  EXPECT_TRUE(shownRows().empty());
  EXPECT_EQ(find<QLabel>("application-routing-message")->text(), "No applications found");
  find<QLineEdit>("application-routing-search")->setText("   ");
  drainEvents();
  EXPECT_EQ(shownRows().size(), 3u);

  // A click chooses a row; Save gives the list's action with it.
  QTest::mouseClick(find<QAbstractButton>("application-routing-option-steam"), Qt::LeftButton);
  drainEvents();
  EXPECT_TRUE(find<QPushButton>("application-routing-save")->isEnabled());
  EXPECT_TRUE(find<QAbstractButton>("application-routing-option-steam")->isChecked());
  ASSERT_TRUE(dialog->result());
  EXPECT_EQ(dialog->result()->action, RoutingAction::direct);
  EXPECT_EQ(dialog->result()->processName, "steam");
  // The rows asked the runner for their icons once each, through the shared cache.
  EXPECT_TRUE(icons->contains(dir.file("bin/steam").toStdString()));
}

// The dialog is 680 wide inside its margins where the window has the room, and in a narrow
// window (the sheet gives it the window's width less 48) its tools and buttons stay inside it.
TEST_F(PickerTest, FitsANarrowWindow) {
  open();
  EXPECT_EQ(dialog->sizeHint().width(), 680 + 48);
  // Inside a window, as on the sheet (a window of its own would keep its minimum size).
  owner.resize(660, 800);
  dialog->setParent(&owner);
  dialog->setGeometry(24, 24, 612, dialog->sizeHint().height());
  owner.show();
  dialog->show();
  drainEvents();
  ASSERT_EQ(dialog->width(), 612) << "the dialog keeps a width the window does not have";
  for (const char* key : {"application-routing-search", "application-routing-refresh",
                          "application-routing-choose-executable", "application-routing-list",
                          "application-routing-save"}) {
    SCOPED_TRACE(key);
    QWidget* control = find(key);
    ASSERT_NE(control, nullptr);
    const QRect at(control->mapTo(dialog.get(), QPoint(0, 0)), control->size());
    EXPECT_LE(at.right(), dialog->width() - 24);
    EXPECT_GT(at.width(), 0);
  }
}

// The keyboard stays in the dialog: Tab goes through the tools, the rows as they show, Cancel
// and Save; a row chosen with Space or a click (the list is made again) keeps the focus on its
// new row, shown only when the keyboard brought it there, and Tab never reaches the window behind.
TEST_F(PickerTest, TheKeyboardGoesThroughTheRowsAndStaysInTheDialog) {
  open();
  auto* behind = new QPushButton("behind", &owner);
  owner.resize(900, 800);
  dialog->setParent(&owner);
  dialog->setGeometry(24, 24, 728, dialog->sizeHint().height());
  owner.show();
  dialog->show();
  QApplication::setActiveWindow(&owner);
  drainEvents();
  const auto tab = [] {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    drainEvents();
    QWidget* focused = QApplication::focusWidget();
    return focused ? focused->objectName().toStdString() : std::string("(none)");
  };
  find("application-routing-search")->setFocus(Qt::TabFocusReason);
  std::vector<std::string> stops;
  for (int i = 0; i < 6; ++i) stops.push_back(tab());
  EXPECT_EQ(stops, (std::vector<std::string>{
                       "application-routing-refresh", "application-routing-choose-executable",
                       "application-routing-option-firefox", "application-routing-option-steam",
                       "application-routing-option-gnome-terminal", "application-routing-cancel"}));

  // Space on a row from the keyboard: chosen, and the focus shows on its new row.
  find("application-routing-choose-executable")->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(tab(), "application-routing-option-firefox");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  drainEvents();
  ASSERT_TRUE(dialog->selected());
  EXPECT_EQ(dialog->selected()->processName, "firefox");
  QWidget* chosen = QApplication::focusWidget();
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->objectName(), "application-routing-option-firefox");
  EXPECT_TRUE(dialog->isAncestorOf(chosen));
  const QImage chosenWithFocus = chosen->grab().toImage();
  EXPECT_EQ(tab(), "application-routing-option-steam");
  EXPECT_NE(find("application-routing-option-firefox")->grab().toImage(), chosenWithFocus)
      << "the chosen row showed no keyboard focus";

  // A click on a row, then Tab: the next row, never the window behind.
  QTest::mouseClick(find<QAbstractButton>("application-routing-option-steam"), Qt::LeftButton);
  drainEvents();
  EXPECT_EQ(dialog->selected()->processName, "steam");
  EXPECT_EQ(tab(), "application-routing-option-gnome-terminal");
  EXPECT_EQ(tab(), "application-routing-cancel");
  EXPECT_EQ(tab(), "application-routing-save");
  EXPECT_FALSE(behind->hasFocus());
}

TEST_F(PickerTest, AnyExecutableThroughTheFileDialog) {
  open();
  QTest::mouseClick(find<QPushButton>("application-routing-choose-executable"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] {
    QFileDialog* files = applications->picker().dialog();
    return files && files->isVisible();
  }));
  EXPECT_TRUE(dialog->picking());
  EXPECT_FALSE(find<QPushButton>("application-routing-choose-executable")->isEnabled());
  QFileDialog* files = applications->picker().dialog();
  auto* name = files->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_TRUE(name);
  name->setText(dir.file("bin/steam"));
  static_cast<QDialog*>(files)->accept();
  ASSERT_TRUE(spinUntil([&] { return !dialog->picking(); }));
  drainEvents();
  // The picked program replaces its listed entry at the top and is the choice.
  EXPECT_EQ(shownRows(), (std::vector<std::string>{"steam", "firefox", "gnome-terminal"}));
  ASSERT_TRUE(dialog->selected());
  EXPECT_EQ(dialog->selected()->displayName, "steam");
  EXPECT_TRUE(find<QPushButton>("application-routing-save")->isEnabled());

  // A cancelled file dialog changes nothing.
  QTest::mouseClick(find<QPushButton>("application-routing-choose-executable"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return applications->picker().dialog() != nullptr; }));
  applications->picker().dialog()->reject();
  ASSERT_TRUE(spinUntil([&] { return !dialog->picking(); }));
  EXPECT_EQ(dialog->selected()->displayName, "steam");
  EXPECT_FALSE(dialog->error());
}

TEST_F(PickerTest, ARunnerFailureShowsItsTextAndKeepsTheList) {
  open();
  // The runner stops answering: a refresh fails and the list stays usable. While it is asked, a
  // spinner turns in the middle of the list's box.
  std::optional<PendingReply> held;
  fakeRunner.runnerMessenger().setCallHandler(test::FakeRunner::kApplications,
                                              [&held](MethodCall call, PendingReply reply) {
                                                if (call.method == "getApplicationIcon")
                                                  return reply.notImplemented();
                                                held = std::move(reply);
                                              });
  QTest::mouseClick(find<QPushButton>("application-routing-refresh"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return held.has_value(); }));
  drainEvents();
  auto* spinner = find<SpinnerRing>("application-routing-loading");
  ASSERT_TRUE(spinner);
  EXPECT_TRUE(spinner->turning());
  const QRect box = find<QWidget>("application-routing-box")->rect();
  EXPECT_LE((spinner->geometry().center() - box.center()).manhattanLength(), 2);
  held->error("discovery-failed", "no list");
  fakeRunner.runnerMessenger().setCallHandler(
      test::FakeRunner::kApplications,
      [](MethodCall, PendingReply reply) { reply.error("discovery-failed", "no list"); });
  ASSERT_TRUE(spinUntil([&] { return !dialog->loading(); }));
  EXPECT_FALSE(spinner->turning());
  drainEvents();
  EXPECT_EQ(shownRows().size(), 3u);
  EXPECT_TRUE(find<QLabel>("application-routing-error")->isVisibleTo(dialog.get()));
  EXPECT_EQ(find<QLabel>("application-routing-error")->text(), "Application list unavailable");

  QTest::mouseClick(find<QPushButton>("application-routing-choose-executable"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !dialog->picking(); }));
  EXPECT_EQ(dialog->error(), "Application selection failed");

  // Opened without a list at all: the error in place of the list.
  open();
  EXPECT_TRUE(shownRows().empty());
  EXPECT_EQ(find<QLabel>("application-routing-message")->text(), "Application list unavailable");
}

TEST(ApplicationIconView, TheRunnersIconOrTheGenericOne) {
  test::FakeRunner fakeRunner;
  auto service = std::make_shared<NativeWindowsApplicationService>(fakeRunner.appMessenger());
  auto cache = makeApplicationIconCache(service);
  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  // Whole icons for /usr/bin/a, one byte short for /usr/bin/b, no such method for the rest.
  fakeRunner.respond(test::FakeRunner::kApplications, "getApplicationIcon",
                     [](const MethodCall& call, PendingReply& reply) {
                       const std::string path = call.argument.asString();
                       if (path == "/usr/bin/a" || path == "/usr/bin/A") {
                         reply.success(ChannelBytes(4096, 200));
                       } else if (path == "/usr/bin/b") {
                         reply.success(ChannelBytes(4095, 200));
                       } else {
                         reply.notImplemented();
                       }
                     });
  ApplicationIcon own("/usr/bin/a", cache.get(), theme);
  ApplicationIcon same("/usr/bin/A", cache.get(), theme);
  ASSERT_TRUE(spinUntil([&] { return own.showsProgramIcon() && same.showsProgramIcon(); }));
  EXPECT_EQ(fakeRunner.callsTo("getApplicationIcon").size(), 1u);

  ApplicationIcon wrongSize("/usr/bin/b", cache.get(), theme);
  ApplicationIcon noMethod("/usr/bin/c", cache.get(), theme);
  ASSERT_TRUE(spinUntil([&] { return fakeRunner.callsTo("getApplicationIcon").size() == 3; }));
  drainEvents();
  EXPECT_FALSE(wrongSize.showsProgramIcon());
  EXPECT_FALSE(noMethod.showsProgramIcon());
}

class WebsiteIconTest : public ::testing::Test {
 protected:
  WebsiteIconTest() {
    backend.addHost("icons.a.test");
    WebsiteIconLoader::Options options;
    options.timers = &clock;
    options.serviceBase = "https://icons.a.test";
    options.makeClient = [this] {
      return std::make_shared<HttpClient>(backend.clientOptions(&clock));
    };
    options.maxBytes = 2048;
    loader = std::make_unique<WebsiteIconLoader>(std::move(options));
  }
  static std::string png(QColor color) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
  }

  test::VirtualClock clock;
  test::FakeBackend backend;
  std::unique_ptr<WebsiteIconLoader> loader;
  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
};

TEST_F(WebsiteIconTest, TheSiteIconOverHttpsOnceWithoutCredentials) {
  backend.on("GET", "icons.a.test", "/s2/favicons",
             test::FakeResponse::text(200, png(Qt::red), "image/png"));
  WebsiteIcon first(" Example.COM ", loader.get(), theme);
  WebsiteIcon second("example.com", loader.get(), theme);
  ASSERT_TRUE(spinUntil([&] { return first.showsSiteIcon() && second.showsSiteIcon(); }));
  ASSERT_EQ(backend.requests().size(), 1u);
  const auto& request = backend.requests()[0];
  EXPECT_EQ(request.target, "/s2/favicons?domain=example.com&sz=64");
  EXPECT_FALSE(request.header("cookie"));
  EXPECT_FALSE(request.header("authorization"));

  // No request for a name that is not public; the globe stays.
  WebsiteIcon local("printer.local", loader.get(), theme);
  EXPECT_FALSE(local.showsSiteIcon());
  EXPECT_EQ(loader->requestsMade(), 1u);
}

TEST_F(WebsiteIconTest, AFailedTooLargeOrSlowAnswerLeavesTheGlobe) {
  const std::string slowImage = png(Qt::blue);
  backend.onHandler(
      "GET", "icons.a.test", "/s2/favicons",
      [slowImage](const test::RecordedRequest& request,
                  std::shared_ptr<test::FakeExchange> exchange) {
        const std::string& target = request.target;
        if (target.find("missing.example") != std::string::npos) {
          exchange->respond(test::FakeResponse::text(404, "none"));
        } else if (target.find("huge.example") != std::string::npos) {
          exchange->respond(test::FakeResponse::text(200, std::string(4096, 'x'), "image/png"));
        } else if (target.find("garbled.example") != std::string::npos) {
          exchange->respond(test::FakeResponse::text(200, "not an image", "image/png"));
        }
        // The slow site never answers.
      });
  WebsiteIcon missing("missing.example", loader.get(), theme);
  WebsiteIcon huge("huge.example", loader.get(), theme);
  WebsiteIcon garbled("garbled.example", loader.get(), theme);
  auto waiting = loader->icon("slow.example");
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(spinUntil([&] { return backend.requests().size() == 4; }));
  clock.advance(Millis(8000));
  EXPECT_EQ(runTask(waiting->task()), std::nullopt);
  for (const char* domain : {"missing.example", "huge.example", "garbled.example"}) {
    EXPECT_EQ(runTask(loader->icon(domain)->task()), std::nullopt) << domain;
  }
  EXPECT_FALSE(missing.showsSiteIcon() || huge.showsSiteIcon() || garbled.showsSiteIcon());
  EXPECT_EQ(loader->requestsMade(), 4u);  // kept: nothing is asked again
}

}  // namespace
}  // namespace halvyn
