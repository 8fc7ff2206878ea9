// The logs page on the shell of a signed-in session (the real backend client on the fake
// backend): what its copy, clear and domain-rule controls reach.
#include "pages/logs/logs_page.h"

#include <QAbstractButton>
#include <QLabel>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "l10n/network_labels.h"
#include "pages/logs/logs_table.h"
#include "shell_session/session_fixture.h"
#include "support/keyed_widgets.h"

namespace halvyn::test {
namespace {

constexpr const char* kRules = "/api/v1/me/routing-rules";

NetworkLogEntry connectionTo(std::string host, std::string outbound, std::int64_t at) {
  NetworkLogEntry entry;
  entry.id = "net-" + host;
  entry.timestamp = 1'767'225'600'000 + at;
  entry.host = std::move(host);
  entry.outbound = std::move(outbound);
  entry.status = "success";
  entry.rule = "MATCH";
  if (entry.outbound == "proxy") entry.node = "Tokyo";
  return entry;
}

AccountRoutingSnapshot rulesWith(std::vector<AccountDomainRule> rules, std::int64_t revision) {
  AccountRoutingSnapshot snapshot;
  snapshot.revision = revision;
  snapshot.rules = std::move(rules);
  return snapshot;
}

class LogsPageTest : public SessionTest {
 protected:
  void SetUp() override {
    storeSession(session("a1", "r1"));
    validTokens = {"a1"};
    startSession();
    settleAll();
    ASSERT_EQ(accessToken(), "a1");
    ASSERT_EQ(state()._routingSyncStatus, "synced");
    auto& s = const_cast<DesktopShellState&>(state());
    s._networkLogs = {connectionTo("www.api.example.com", "proxy", 3000),
                      connectionTo("cdn.direct.net", "direct", 2000),
                      connectionTo("10.0.0.8", "direct", 1000)};
    shell->_addLog("Info", "Proxy is running");
    page = std::make_unique<LogsPage>(buildHalvynTheme(Brightness::light, kDefaultAccent));
    page->resize(1100, 800);
    page->show();
    rebuild();
    ui.toasts.clear();
    backend.clearLog();
  }
  void TearDown() override {
    page.reset();
    SessionTest::TearDown();
  }

  // The page gets the shell's next build, as the window hands it on every change.
  void rebuild() {
    page->setProps(shell->screen(CallerContext(page.get())).logs);
    drainEvents();
  }
  void click(const char* key) {
    QTest::mouseClick(keyed<QAbstractButton>(page.get(), key), Qt::LeftButton);
    drainEvents();
  }
  std::vector<std::string> shownTargets() const {
    std::vector<std::string> targets;
    for (const auto& row : page->visibleRows()) targets.push_back(row.primaryText);
    return targets;
  }
  int rowOf(const std::string& target) const {
    const auto& rows = page->table()->rows();
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
      if (rows[i].primaryText == target) return i;
    }
    ADD_FAILURE() << "no row " << target;
    return -1;
  }
  // The actions of the domain menu of the row of `target`, by key.
  std::map<std::string, QAction*> domainMenu(const std::string& target) {
    std::map<std::string, QAction*> actions;
    QMenu* menu = page->table()->openDomainMenu(rowOf(target));
    if (!menu) return actions;
    for (QAction* action : menu->actions()) actions[action->objectName().toStdString()] = action;
    return actions;
  }

  std::unique_ptr<LogsPage> page;
};

TEST_F(LogsPageTest, CopyPutsTheShownLinesOnTheClipboard) {
  EXPECT_EQ(keyed<QLabel>(page.get(), "logs-current-mode")->text(), "Current mode: Rule");
  EXPECT_EQ(shownTargets(), (std::vector<std::string>{"www.api.example.com", "cdn.direct.net",
                                                      "10.0.0.8", "Proxy is running"}));

  // The Direct filter and a search: only the row left is copied.
  click("logs-filter-Direct");
  typeInto(page.get(), "logs-search-field", "CDN");
  ASSERT_EQ(shownTargets(), std::vector<std::string>{"cdn.direct.net"});
  click("logs-copy");
  ASSERT_EQ(ui.clipboard.size(), 1u);
  EXPECT_EQ(ui.clipboard.back(), networkLogLine("en", state()._networkLogs[1]));
  EXPECT_EQ(ui.toasts.back().message, "Logs copied");

  // A row's own copy button copies that row alone.
  keyed<QLineEdit>(page.get(), "logs-search-field")->clear();
  click("logs-filter-All");
  LogsTable* table = page->table();
  const QRect button = table->buttonRect(rowOf("Proxy is running"), LogsTable::Button::copy);
  QTest::mouseClick(table, Qt::LeftButton, {}, button.center());
  drainEvents();
  EXPECT_EQ(ui.clipboard.back(), page->visibleRows().back().copyText);
  EXPECT_TRUE(QString::fromStdString(ui.clipboard.back()).endsWith("] Info: Proxy is running"));
}

// A row's menu button stands at the row's right end: its menu opens leftwards, inside the window
// (a window smaller than the screen, where the screen alone would let it run past the window).
TEST_F(LogsPageTest, ARowsMenuOpensInsideTheWindow) {
  page->move(40, 40);
  page->resize(700, 500);
  drainEvents();
  QMenu* menu = page->table()->openDomainMenu(rowOf("www.api.example.com"));
  ASSERT_TRUE(menu);
  drainEvents();
  const QRect window(page->mapToGlobal(QPoint(0, 0)), page->size());
  EXPECT_TRUE(window.contains(menu->geometry()))
      << menu->geometry().x() << "," << menu->geometry().y() << " " << menu->width() << "x"
      << menu->height();
  // Its end in line with the button's end, just below it.
  const QRect button(page->table()->mapToGlobal(
                         page->table()
                             ->buttonRect(rowOf("www.api.example.com"), LogsTable::Button::domain)
                             .topLeft()),
                     QSize(1, 1));
  EXPECT_LE(menu->geometry().right(), window.right());
  EXPECT_GT(menu->geometry().top(), button.top());
  menu->close();
}

TEST_F(LogsPageTest, ClearEmptiesTheViewAndTheShellsLogs) {
  click("logs-clear");
  EXPECT_TRUE(state()._runtimeLogs.empty());
  EXPECT_TRUE(state()._networkLogs.empty());
  EXPECT_EQ(ui.toasts.back().message, "Logs cleared");
  rebuild();
  EXPECT_TRUE(page->visibleRows().empty());
  EXPECT_TRUE(keyShown(page.get(), "logs-empty"));
  EXPECT_EQ(keyed<QLabel>(page.get(), "logs-empty")->text(), "No logs");
  {
    // With room around it: 24 between the table's top and the text.
    auto* empty = keyed<QLabel>(page.get(), "logs-empty");
    EXPECT_GE(empty->mapTo(page.get(), empty->contentsRect().topLeft()).y() -
                  keyed<QWidget>(page.get(), "logs-table")->mapTo(page.get(), QPoint(0, 0)).y(),
              24);
  }
  EXPECT_FALSE(keyShown(page.get(), "logs-rows"));
  // Everything was in view: nothing more to say than the toast.
  EXPECT_FALSE(keyShown(page.get(), "logs-cleared-note"));
}

// Clearing with a search that shows one row clears every entry of both logs, as the button
// always does, and the view says how many it took that it did not show.
TEST_F(LogsPageTest, ClearDuringASearchSaysItClearedTheHiddenRowsToo) {
  typeInto(page.get(), "logs-search-field", "CDN");
  ASSERT_EQ(shownTargets(), std::vector<std::string>{"cdn.direct.net"});
  click("logs-clear");
  EXPECT_TRUE(state()._runtimeLogs.empty());
  EXPECT_TRUE(state()._networkLogs.empty());
  EXPECT_EQ(ui.toasts.back().message, "Logs cleared");
  rebuild();
  EXPECT_EQ(keyed<QLabel>(page.get(), "logs-empty")->text(), "No logs");
  ASSERT_TRUE(keyShown(page.get(), "logs-cleared-note"));
  EXPECT_EQ(keyed<QLabel>(page.get(), "logs-cleared-note")->text(),
            "All 4 entries were cleared, including 3 the current view did not show");
  // Another search is another view: the note has said its piece.
  typeInto(page.get(), "logs-search-field", "CD");
  EXPECT_FALSE(keyShown(page.get(), "logs-cleared-note"));
}

TEST_F(LogsPageTest, ARuleAddedFromALogLineReachesTheRoutingRules) {
  AccountDomainRule rule;
  rule.id = 7;
  rule.domain = rule.displayDomain = "api.example.com";
  rule.action = RoutingAction::proxy;
  backend.on("POST", "*", std::string(kRules) + "/rules",
             FakeResponse::envelope(rulesWith({rule}, 1).toJson()));
  backend.on("DELETE", "*", std::string(kRules) + "/rules/7",
             FakeResponse::envelope(rulesWith({}, 2).toJson()));

  // Addresses offer no menu; a domain offers proxy and direct, and nothing to delete yet.
  EXPECT_FALSE(page->table()->offersDomainMenu(rowOf("10.0.0.8")));
  auto menu = domainMenu("cdn.direct.net");
  EXPECT_TRUE(menu.count("logs-rule-always-proxy"));
  EXPECT_TRUE(menu.count("logs-rule-always-direct"));
  EXPECT_FALSE(menu.count("logs-rule-delete"));

  menu = domainMenu("www.api.example.com");
  menu.at("logs-rule-always-proxy")->trigger();
  ASSERT_TRUE(spinUntil([&] { return !state()._routingSnapshot.rules.empty(); }));
  settleAll();
  const auto sent = requestsTo("/me/routing-rules/rules");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["domain"], "www.api.example.com");
  EXPECT_EQ(sent[0].json()["action"], "PROXY");
  EXPECT_EQ(state()._routingSnapshot.rules, std::vector<AccountDomainRule>{rule});

  // The rule of the parent domain now matches the host: the menu deletes that rule.
  rebuild();
  menu = domainMenu("www.api.example.com");
  ASSERT_TRUE(menu.count("logs-rule-delete"));
  menu.at("logs-rule-delete")->trigger();
  ASSERT_TRUE(spinUntil([&] { return state()._routingSnapshot.rules.empty(); }));
  settleAll();
  EXPECT_EQ(requestsTo("/me/routing-rules/rules/7").size(), 1u);
}

// The rows' buttons from the keyboard: the table is one Tab stop, the arrows go from button to
// button, Enter presses the copy button or opens the row's menu on its first choice, and the
// keyboard comes back to the table when the menu closes; the row it is on scrolls into view.
TEST_F(LogsPageTest, TheRowsButtonsAnswerTheKeyboard) {
  auto& s = const_cast<DesktopShellState&>(state());
  for (int i = 0; i < 30; ++i) {
    s._networkLogs.push_back(
        connectionTo("host" + std::to_string(i) + ".example.org", "proxy", -i));
  }
  page->resize(1100, 500);
  rebuild();
  QApplication::setActiveWindow(page.get());
  LogsTable* table = page->table();
  const auto& rows = table->rows();
  ASSERT_GT(rows.size(), 30u);
  QScrollArea* scroll = nullptr;
  for (QWidget* up = table->parentWidget(); up && !scroll; up = up->parentWidget()) {
    scroll = qobject_cast<QScrollArea*>(up);
  }
  ASSERT_TRUE(scroll);
  const auto inView = [&](int row) {
    const QRect box = table->rowRect(row);
    return scroll->viewport()->rect().contains(
        QRect(table->mapTo(scroll->viewport(), box.topLeft()), box.size()));
  };
  // Tab from the last control of the toolbar, the page scrolled down: the first row comes into
  // view with the keyboard on it (not the table's middle).
  keyed<QAbstractButton>(page.get(), "logs-clear")->setFocus(Qt::TabFocusReason);
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  drainEvents();
  ASSERT_EQ(QApplication::focusWidget(), table);
  EXPECT_EQ(table->keySpot().row, 0);
  EXPECT_EQ(table->keySpot().button, LogsTable::Button::copy);
  EXPECT_TRUE(inView(0));

  // The ring stands round the button the keyboard is on, and on no other.
  const auto ringAt = [table](int row, LogsTable::Button button) {
    const QRect box = table->buttonRect(row, button);
    const QImage shot = table->grab(box).toImage();
    return shot.pixelColor(1, shot.height() / 2);
  };
  const QColor accent = buildHalvynTheme(Brightness::light, kDefaultAccent).colors.primary;
  const auto near = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
               std::abs(a.blue() - b.blue()) < 60;
  };
  EXPECT_TRUE(near(ringAt(0, LogsTable::Button::copy), accent));
  EXPECT_FALSE(near(ringAt(1, LogsTable::Button::copy), accent));

  QTest::keyClick(table, Qt::Key_Return);
  ASSERT_FALSE(ui.clipboard.empty());
  EXPECT_EQ(ui.clipboard.back(), rows[0].copyText);

  // Down to a domain's row, right to its menu button: Enter opens the menu on its first choice.
  QTest::keyClick(table, Qt::Key_Down);
  QTest::keyClick(table, Qt::Key_Right);
  EXPECT_EQ(table->keySpot().row, 1);
  ASSERT_EQ(table->keySpot().button, LogsTable::Button::domain);
  QTest::keyPress(table, Qt::Key_Return);
  drainEvents();
  QPointer<QMenu> menu = page->findChild<QMenu*>("logs-domain-menu");
  ASSERT_TRUE(menu && menu->isVisible());
  ASSERT_TRUE(menu->activeAction());
  EXPECT_EQ(menu->activeAction()->objectName(), "logs-rule-always-proxy");
  // The Enter that opened it, held down: its repeats choose nothing in the menu.
  for (int i = 0; i < 3; ++i) {
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString("\r"), true);
    QApplication::sendEvent(menu, &repeat);
  }
  drainEvents();
  ASSERT_TRUE(menu && menu->isVisible());
  EXPECT_TRUE(requestsTo("/me/routing-rules/rules").empty());
  QTest::keyClick(menu, Qt::Key_Escape);
  drainEvents();
  EXPECT_EQ(QApplication::focusWidget(), table);
  EXPECT_TRUE(near(ringAt(1, LogsTable::Button::domain), accent));
  // The menu key opens the row's menu from its copy button too, the ring going to "…".
  QTest::keyClick(table, Qt::Key_Left);
  QTest::keyClick(table, Qt::Key_Menu);
  drainEvents();
  menu = page->findChild<QMenu*>("logs-domain-menu");
  ASSERT_TRUE(menu && menu->isVisible());
  EXPECT_EQ(table->keySpot().button, LogsTable::Button::domain);
  QTest::keyClick(menu, Qt::Key_Escape);
  drainEvents();

  // A row without a menu (an address) keeps the keyboard on its copy button.
  const int address = rowOf("10.0.0.8");
  while (table->keySpot().row < address) QTest::keyClick(table, Qt::Key_Down);
  EXPECT_EQ(table->keySpot().button, LogsTable::Button::copy);
  QTest::keyClick(table, Qt::Key_Right);
  EXPECT_EQ(table->keySpot().button, LogsTable::Button::copy);

  // End goes to the last row, which the page scrolls into view.
  QTest::keyClick(table, Qt::Key_End);
  drainEvents();
  const int last = static_cast<int>(rows.size()) - 1;
  EXPECT_EQ(table->keySpot().row, last);
  EXPECT_TRUE(inView(last));
  QTest::keyClick(table, Qt::Key_Space);
  EXPECT_EQ(ui.clipboard.back(), rows[last].copyText);

  // New rows above keep the keyboard on its row.
  const std::string kept = rows[last].copyText;
  s._networkLogs.insert(s._networkLogs.begin(), connectionTo("new.example.net", "proxy", 9000));
  rebuild();
  EXPECT_EQ(table->rows()[table->keySpot().row].copyText, kept);
  // A narrower window stacks the rows: the keyboard's row is brought back into view.
  page->resize(660, 500);
  drainEvents();
  EXPECT_TRUE(inView(table->keySpot().row));
}

TEST_F(LogsPageTest, WithoutUsableRulesNoRowOffersTheMenu) {
  const_cast<DesktopShellState&>(state())._routingSyncStatus = "syncing";
  rebuild();
  for (int i = 0; i < static_cast<int>(page->table()->rows().size()); ++i) {
    EXPECT_FALSE(page->table()->offersDomainMenu(i)) << i;
    EXPECT_TRUE(page->table()->buttonRect(i, LogsTable::Button::domain).isEmpty()) << i;
  }
}

}  // namespace
}  // namespace halvyn::test
