// Pictures of the routing rules view, the application picker and the website dialog with a
// refused domain for a look by eye: both themes, English and Chinese, at 1,100 and 660 pixels,
// with rules and without.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "base/async/shared.h"
#include "components/overlay_host.h"
#include "l10n/translations.h"
#include "pages/routing_rules/application_picker_dialog.h"
#include "pages/routing_rules/routing_domain_dialogs.h"
#include "pages/routing_rules/routing_rules_page.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::drainEvents;
using test::spinUntil;

// Draws the routing page, the application picker and the website dialog offscreen and saves each
// as a PNG for a person to look at. The tests check that the widgets reach the wanted state and
// that each save succeeds, not how the pictures look. Fixed data feeds them: the service here
// gives the picker its programs, `withRules` fills the page, and `refuse` turns down the dialog's
// text. Pages and the picker go through `shoot`, which frames them for one picture and hands them
// back. The website dialog needs an `OverlayHost`, so its test builds a whole window and grabs
// that.
class ListedApplications final : public WindowsApplicationService {
 public:
  QCoro::Task<std::vector<WindowsApplicationInfo>> listApplications() override {
    co_return std::vector<WindowsApplicationInfo>{
        {"Firefox Web Browser", "/usr/lib/firefox/firefox", "firefox", true},
        {"Steam", "/usr/games/steam", "steam", true},
        {"Terminal", "/usr/bin/gnome-terminal", "gnome-terminal", false},
        {"Visual Studio Code", "/usr/share/code/code", "code", false},
        {"VLC media player", "/usr/bin/vlc", "vlc", false}};
  }
  QCoro::Task<std::optional<WindowsApplicationInfo>> pickExecutable() override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<std::vector<std::uint8_t>>> applicationIcon(std::string) override {
    co_return std::nullopt;
  }
};

// An editable, synced page with rules under both actions, so neither list is empty. Each call
// returns a fresh value, which lets a caller clear parts of it for the empty pictures.
RoutingRulesPageProps withRules(const std::string& language) {
  RoutingRulesPageProps p;
  p.languageCode = language;
  p.routingStatus = "synced";
  p.routingEditable = true;
  p.routingSnapshot.revision = 7;
  p.routingSnapshot.defaultAction = RoutingAction::proxy;
  // Ids count up from 1 in list order: github.com gets 1, intranet.corp.example gets 4.
  std::int64_t id = 0;
  for (const auto& [domain, action] : std::vector<std::pair<std::string, RoutingAction>>{
           {"github.com", RoutingAction::proxy},
           {"docs.python.org", RoutingAction::proxy},
           {"bank.example.cn", RoutingAction::direct},
           {"intranet.corp.example", RoutingAction::direct}}) {
    AccountDomainRule rule;
    rule.id = ++id;
    rule.domain = rule.displayDomain = domain;
    rule.action = action;
    p.routingSnapshot.rules.push_back(rule);
  }
  p.applicationRules = {
      {"Firefox Web Browser", "/usr/lib/firefox/firefox", "firefox", RoutingAction::proxy},
      {"Steam", "/usr/games/steam", "steam", RoutingAction::direct}};
  // The loop goes over pointers because a list of the callbacks themselves would hold copies, and
  // the ones in `p` would stay unset.
  for (auto* callback : {&p.onSetRoutingDefault, &p.onAddWebsiteRule, &p.onAddApplicationRule}) {
    *callback = [](RoutingAction) {};
  }
  p.onMoveWebsiteRule = p.onDeleteWebsiteRule = [](AccountDomainRule) {};
  p.onMoveApplicationRule = p.onDeleteApplicationRule = [](ApplicationRoutingRule) {};
  return p;
}

// `mkpath` also makes missing parents and accepts a folder that is already there. Its result is
// not read here; a folder that could not be made shows up as a failed save in the tests.
QString folder() {
  const QString path = QStringLiteral(HALVYN_SCREENSHOT_DIR) + "/routing";
  QDir().mkpath(path);
  return path;
}

// The page in a themed frame of the given width, grown to its full height; `focus`, when given,
// gets the keyboard's focus first.
QImage shoot(QWidget* content, const HalvynTheme& theme, int width, QWidget* focus = nullptr) {
  QWidget frame;
  frame.setAutoFillBackground(true);
  applyHalvynTheme(&frame, theme);
  setThemedStyleSheet(&frame, theme);
  auto* column = new QVBoxLayout(&frame);
  column->setContentsMargins(24, 16, 24, 16);
  content->setParent(&frame);
  column->addWidget(content);
  frame.resize(width, 400);
  frame.show();
  drainEvents();
  // The height hint is read only after the first layout at this width, since wrapped text needs
  // more height in a narrow frame. A hint of 900 gives 900 pixels; a hint of 250 leaves the frame
  // at 400.
  frame.resize(width, std::max(400, frame.sizeHint().height()));
  drainEvents();
  // The condition never holds, so events run for the whole 50 ms.
  spinUntil([] { return false; }, std::chrono::milliseconds(50));  // late icon paints
  if (focus) {
    // A widget has the keyboard's focus only in the active window, so the frame is activated
    // first. The Tab reason stands for arrival by keyboard; the page shows no focus after a click.
    QApplication::setActiveWindow(&frame);
    focus->setFocus(Qt::TabFocusReason);
    drainEvents();
  }
  const QImage image = frame.grab().toImage();
  // The caller owns `content`. Left as a child, it would be deleted with `frame` here and a second
  // time by the caller's `unique_ptr`.
  content->setParent(nullptr);
  return image;
}

// Each theme, language and width gives six page pictures: two views with and without rules, and
// two with focus. That is 48 over the eight combinations, and the picker adds one per theme and
// language, 52 in all.
TEST(RoutingShots, ViewsAndPicker) {
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    const std::string shade = brightness == Brightness::light ? "light" : "dark";
    for (const std::string language : {"en", "zh"}) {
      for (int width : {1100, 660}) {
        // The tag keeps file names apart, as in "websites_empty_dark_zh_660.png"; without it a
        // later round would overwrite an earlier one.
        const std::string tag = shade + "_" + language + "_" + std::to_string(width);
        for (bool empty : {false, true}) {
          RoutingRulesPageProps props = withRules(language);
          if (empty) {
            // Only the rules and the snapshot go back to their defaults; the language, the synced
            // status and the editable flag stay.
            props.routingSnapshot = AccountRoutingSnapshot();
            props.applicationRules.clear();
          }
          for (RoutingRulesView view :
               {RoutingRulesView::websites, RoutingRulesView::applications}) {
            auto page = std::make_unique<RoutingRulesPage>(props, RoutingRuleIcons{}, theme);
            page->setView(view);
            const QImage image = shoot(page.get(), theme, width);
            const std::string name =
                std::string(view == RoutingRulesView::websites ? "websites" : "applications") +
                (empty ? "_empty_" : "_") + tag + ".png";
            EXPECT_TRUE(image.save(folder() + "/" + QString::fromStdString(name)));
          }
        }
        // The keyboard's focus on a row's delete button and on an add button.
        for (const char* key : {"routing-rule-delete", "routing-add-direct"}) {
          auto page =
              std::make_unique<RoutingRulesPage>(withRules(language), RoutingRuleIcons{}, theme);
          // Every rule row has a delete button under the same key, and `findChild` returns just
          // one of them.
          const QImage image = shoot(page.get(), theme, width, page->findChild<QWidget*>(key));
          const std::string name = "websites_focus_" + std::string(key) + "_" + tag + ".png";
          EXPECT_TRUE(image.save(folder() + "/" + QString::fromStdString(name)));
        }
      }
      auto service = std::make_shared<ListedApplications>();
      auto dialog = std::make_unique<ApplicationRoutingPickerDialog>(language, RoutingAction::proxy,
                                                                     service, nullptr, theme);
      // The list arrives through a coroutine. The wait comes before `applications()[1]`, which
      // needs at least two loaded entries.
      ASSERT_TRUE(spinUntil([&] { return !dialog->loading(); }));
      dialog->select(dialog->applications()[1]);
      const QImage image = shoot(dialog.get(), theme, 780);
      EXPECT_TRUE(image.save(folder() + "/" +
                             QString::fromStdString("picker_" + shade + "_" + language + ".png")));
    }
  }
}

// A check that refuses whatever it is given: a returned text is the reason to show, while
// `nullopt` would let the domain through. The language comes by value so that the coroutine's
// frame holds its own copy.
QCoro::Task<std::optional<std::string>> refuse(std::string language) {
  co_return t(language, "This is not a valid domain. Enter one like example.com");
}

TEST(RoutingShots, WebsiteDialogWithARefusedDomain) {
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    const std::string shade = brightness == Brightness::light ? "light" : "dark";
    for (const std::string language : {"en", "zh"}) {
      for (int width : {1100, 660}) {
        // Declared before the window so that it is destroyed after it; the overlay host in the
        // window holds a pointer to this clock.
        test::VirtualClock clock;
        QWidget window;
        window.setAutoFillBackground(true);
        applyHalvynTheme(&window, theme);
        window.resize(width, 520);
        new OverlayHost(&window, &clock, theme);
        window.show();
        Shared<std::optional<std::string>> result;
        auto dialog = completeShared(
            askRoutingDomainDialog(&window, language, RoutingAction::proxy,
                                   [language](std::string) { return refuse(language); }),
            result);
        drainEvents();
        auto* field = window.findChild<QLineEdit*>("routing-domain-input");
        ASSERT_TRUE(field);
        QTest::keyClicks(field, "not a domain");
        QTest::keyClick(field, Qt::Key_Return);
        auto* error = window.findChild<QWidget*>("routing-domain-input-error");
        // The answer comes back through coroutines, so the picture waits until the reason is
        // visible. A failed ASSERT ends the whole test, while a failed save below lets the other
        // combinations go on.
        ASSERT_TRUE(spinUntil([&] { return error->isVisible(); }));
        drainEvents();
        const std::string name =
            "domain_refused_" + shade + "_" + language + "_" + std::to_string(width) + ".png";
        EXPECT_TRUE(window.grab().toImage().save(folder() + "/" + QString::fromStdString(name)));
        QApplication::setActiveWindow(&window);
        // The second picture differs by the focus on Continue, set with the Tab reason, and by the
        // "focus_continue_" prefix on its name.
        window.findChild<QPushButton*>("routing-domain-continue")->setFocus(Qt::TabFocusReason);
        drainEvents();
        EXPECT_TRUE(window.grab().toImage().save(folder() + "/" +
                                                 QString::fromStdString("focus_continue_" + name)));
        // Cancel ends the dialog inside this round, while the window and the clock it works with
        // still exist.
        QTest::mouseClick(window.findChild<QPushButton*>("routing-domain-cancel"), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return result.isDone(); }));
      }
    }
  }
}

}  // namespace
}  // namespace halvyn
