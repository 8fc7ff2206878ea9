// Filled, outlined, text and chip push buttons of the dialogs and pages show the keyboard's focus
// as a ring that stands out from the surface behind them, and a click on them leaves none.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <optional>

#include "components/mono_buttons.h"
#include "components/overlay_host.h"
#include "pages/account/account_dialogs.h"
#include "pages/account/share_link_dialogs.h"
#include "pages/nodes/own_node_import_dialog.h"
#include "pages/package/redeem_code_panel.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

// Serves as the dialogs' submit callback, which has to return a task; it finishes without
// suspending.
QCoro::Task<void> doneAtOnce() { co_return; }

QCoro::Task<std::optional<PickedTextFile>> ringCaseNoFile(std::string, std::vector<std::string>,
                                                          std::size_t) {
  co_return std::nullopt;
}

// Drops the result so that dialogs with different result types fit the one task type in RingCase.
// The task is taken by value because it has to live in this coroutine's frame until the dialog
// closes.
template <typename T>
QCoro::Task<void> awaited(QCoro::Task<T> task) {
  co_await std::move(task);
}

// The order matters: members are destroyed in reverse, so the root, which owns the overlay as its
// child, goes before the clock whose address the overlay was given.
struct Surface {
  VirtualClock clock;
  QWidget root;
  OverlayHost* overlay = nullptr;
};

struct RingCase {
  const char* name;
  // Opens the dialog (a task that ends when it closes) or puts the page's part into the root.
  std::function<std::optional<QCoro::Task<void>>(Surface&, const HalvynTheme&)> open;
  // Object names of the buttons to check; each must be enabled once prepare has run.
  std::vector<const char*> buttons;
  // Fills what a button needs before it is enabled.
  std::function<void(QWidget* root)> prepare = {};
};

// The button's picture as the window shows it, with what is behind it (a text button has no fill
// of its own).
QImage shownOn(QPushButton* button) {
  // Grabs the button's area from the window and not the button alone, so the position is mapped to
  // window coordinates first.
  QWidget* window = button->window();
  return window->grab(QRect(button->mapTo(window, QPoint(0, 0)), button->size())).toImage();
}

// Real Tab presses are sent so that focus arrives the way a keyboard user brings it. Forty steps
// bound the search: an unreachable button returns another button or null and fails the caller's
// check. Something must already have focus, since the key goes to that widget.
QPushButton* focusByTab(QWidget* root, QPushButton* button) {
  for (int i = 0; i < 40 && root->focusWidget() != button; ++i) {
    QTest::keyClick(root->focusWidget(), Qt::Key_Tab);
    drainEvents();
  }
  return qobject_cast<QPushButton*>(root->focusWidget());
}

class PushButtonFocusTest : public ::testing::TestWithParam<RingCase> {};

TEST_P(PushButtonFocusTest, TabShowsARingAndAClickNone) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    Surface surface;
    applyHalvynTheme(&surface.root, theme);
    setThemedStyleSheet(&surface.root, theme);
    surface.root.resize(660, 760);
    // Gives the dialogs a widget to open from, found by its name, and gives the page cases a first
    // holder of the focus.
    auto* opener = new QLineEdit(&surface.root);
    opener->setObjectName("opener");
    opener->setGeometry(10, 10, 120, 30);
    surface.overlay = new OverlayHost(&surface.root, &surface.clock, theme);
    surface.root.show();
    // Widgets gain real focus only in the active window; without this, hasFocus() would be false
    // throughout.
    QApplication::setActiveWindow(&surface.root);
    opener->setFocus(Qt::OtherFocusReason);
    std::optional<QCoro::Task<void>> closing = GetParam().open(surface, theme);
    // Moves the virtual clock on by a second so that whatever the overlay times with it has passed
    // before pictures are taken.
    surface.clock.advance(Millis(1000));
    drainEvents();
    if (GetParam().prepare) GetParam().prepare(&surface.root);
    // Read after opening and filling, so for a dialog it is expected to be a widget inside it.
    // Focus returns here between steps, and again before Escape is sent.
    QWidget* start = surface.root.focusWidget();
    ASSERT_TRUE(start);

    for (const char* key : GetParam().buttons) {
      SCOPED_TRACE(key);
      auto* button = keyed<QPushButton>(&surface.root, key);
      ASSERT_TRUE(button);
      ASSERT_TRUE(button->isEnabled());
      // The reason is neither Tab nor a click, so the resting picture is taken after a plain move
      // of focus to the starting widget.
      start->setFocus(Qt::OtherFocusReason);
      drainEvents();
      const QImage resting = shownOn(button);

      ASSERT_EQ(focusByTab(&surface.root, button), button);
      const QImage focused = shownOn(button);
      ASSERT_EQ(focused.size(), resting.size());
      // Half height avoids the corners. The two leftmost columns and the last one must belong to
      // the ring, which has to stand out both from the surface and from what the same pixel showed
      // at rest; a border that was there all along would fail the second check.
      const int middle = focused.height() / 2;
      for (const int x : {0, 1, focused.width() - 1}) {
        SCOPED_TRACE(x);
        EXPECT_GE(contrastRatio(focused.pixelColor(x, middle), theme.colors.surface), 3.0);
        EXPECT_GE(contrastRatio(focused.pixelColor(x, middle), resting.pixelColor(x, middle)), 3.0);
      }

      start->setFocus(Qt::OtherFocusReason);
      drainEvents();
      // The click reaches no action; a chip's checked state goes back to what it was.
      const bool wasChecked = button->isChecked();
      // Signals are blocked before the click and released only after the checked state is
      // restored, so neither step can submit a form, close the dialog or switch a mode while later
      // buttons still need it.
      button->blockSignals(true);
      QTest::mouseClick(button, Qt::LeftButton);
      button->setChecked(wasChecked);
      button->blockSignals(false);
      drainEvents();
      EXPECT_FALSE(button->hasFocus());
      // An exact comparison of pictures: no trace of the ring or of a pressed state may remain.
      EXPECT_EQ(shownOn(button), resting);
    }

    // Page cases return no task and skip this. A dialog is closed with Escape, given its second on
    // the clock, and its task is then run to the end before the surface is destroyed at the end of
    // this pass.
    if (closing) {
      start->setFocus(Qt::OtherFocusReason);
      QTest::keyClick(start, Qt::Key_Escape);
      surface.clock.advance(Millis(1000));
      runTask(std::move(*closing));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    DialogsAndPages, PushButtonFocusTest,
    ::testing::Values(
        RingCase{"change-password",
                 [](Surface& s, const HalvynTheme&) -> std::optional<QCoro::Task<void>> {
                   return awaited(showChangePasswordDialog(
                       s.root.findChild<QWidget*>("opener"), "en",
                       [](std::string, std::string) { return doneAtOnce(); }));
                 },
                 {"change-password-cancel", "change-password-submit"}},
        RingCase{"delete-account",
                 [](Surface& s, const HalvynTheme& theme) -> std::optional<QCoro::Task<void>> {
                   return awaited(showDeleteAccountDialog(
                       s.root.findChild<QWidget*>("opener"), "en",
                       [](std::string, std::string) { return doneAtOnce(); }, {}, theme));
                 },
                 {"delete-account-info-link", "delete-account-cancel", "delete-account-submit"},
                 [](QWidget* root) {
                   // Both fields are needed, as the submit button is among those required to be
                   // enabled.
                   typeInto(root, "delete-account-password", "secret");
                   typeInto(root, "delete-account-confirmation", "DELETE");
                 }},
        RingCase{"share-link-reset",
                 [](Surface& s, const HalvynTheme& theme) -> std::optional<QCoro::Task<void>> {
                   return awaited(showShareLinkResetDialog(s.root.findChild<QWidget*>("opener"),
                                                           "zh", "Family", theme));
                 },
                 {"share-link-reset-cancel", "share-link-reset-confirm"}},
        RingCase{"own-nodes-remove",
                 [](Surface& s, const HalvynTheme&) -> std::optional<QCoro::Task<void>> {
                   return awaited(
                       confirmOwnNodeRemoval(s.root.findChild<QWidget*>("opener"), "en"));
                 },
                 {"own-nodes-remove-cancel", "own-nodes-remove-confirm"}},
        // The import dialog's choice of source: chips, the chosen one included.
        RingCase{"own-node-import",
                 [](Surface& s, const HalvynTheme&) -> std::optional<QCoro::Task<void>> {
                   return awaited(showOwnNodeImportDialog(s.root.findChild<QWidget*>("opener"),
                                                          "en", ringCaseNoFile));
                 },
                 {"own-node-import-mode-subscription", "own-node-import-mode-configuration",
                  "own-node-import-mode-file"}},
        RingCase{"outlined",
                 [](Surface& s, const HalvynTheme&) -> std::optional<QCoro::Task<void>> {
                   // The root is already visible, so a child added now stays hidden until show()
                   // is called. It is placed below the opener, which ends at y = 40.
                   auto* button = new QPushButton("Manual download", &s.root);
                   button->setObjectName("outlined-button");
                   markOutlinedButton(button);
                   button->setGeometry(10, 60, 220, 46);
                   button->show();
                   return std::nullopt;
                 },
                 {"outlined-button"}},
        RingCase{"redeem-code",
                 [](Surface& s, const HalvynTheme& theme) -> std::optional<QCoro::Task<void>> {
                   // The panel belongs to the root and is deleted with it. The empty handler is
                   // enough because the clicks are sent with signals blocked.
                   auto* panel = new RedeemCodePanel(
                       "en", theme, [](std::string) {}, &s.root);
                   panel->setGeometry(10, 60, 600, 320);
                   panel->show();
                   return std::nullopt;
                 },
                 {"package-redeem-code-submit"}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the hyphens are removed:
      // "share-link-reset" becomes "sharelinkreset". Names must still differ once that is done.
      std::string name = info.param.name;
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace halvyn::test
