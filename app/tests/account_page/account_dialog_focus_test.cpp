// The account's dialogs and the keyboard: an opened dialog takes the keyboard on its first field,
// Tab goes round its own controls and never reaches the page under the scrim, and Escape closes
// it and gives the keyboard back to the button that opened it.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <functional>

#include "base/async/shared.h"
#include "components/busy_spinner.h"
#include "components/overlay_host.h"
#include "pages/account/account_dialogs.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

QCoro::Task<void> doneAtOnce() { co_return; }

struct DialogCase {
  const char* name;
  const char* firstField;
  std::function<QCoro::Task<bool>(QPointer<QWidget>, const HalvynTheme&)> open;
};

class AccountDialogFocusTest : public ::testing::TestWithParam<DialogCase> {
 protected:
  AccountDialogFocusTest() {
    applyHalvynTheme(&root, theme);
    root.resize(660, 720);
    opener = new QPushButton(QStringLiteral("Open"), &root);
    opener->setObjectName("opener");
    opener->setGeometry(20, 20, 120, 32);
    behind = new QPushButton(QStringLiteral("Behind"), &root);
    behind->setObjectName("behind");
    behind->setGeometry(160, 20, 120, 32);
    overlay = new OverlayHost(&root, &clock, theme);
    root.show();
    opener->setFocus();
  }

  QWidget* focused() const { return root.focusWidget(); }
  QWidget* dialog() const { return root.findChild<QFrame*>(QString::fromLatin1(GetParam().name)); }

  VirtualClock clock;
  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  QWidget root;
  QPushButton* opener = nullptr;
  QPushButton* behind = nullptr;
  OverlayHost* overlay = nullptr;
};

TEST_P(AccountDialogFocusTest, KeepsTheKeyboardWhileOpenAndGivesItBack) {
  std::optional<bool> result;
  auto waiting = [](QCoro::Task<bool> task, std::optional<bool>* out) -> QCoro::Task<void> {
    *out = co_await std::move(task);
  }(GetParam().open(opener, theme), &result);
  drainEvents();
  ASSERT_TRUE(dialog());

  ASSERT_TRUE(focused());
  EXPECT_EQ(focused()->objectName(), GetParam().firstField);

  // Twice round the dialog, both ways: the keyboard stays in it.
  for (const auto key : {Qt::Key_Tab, Qt::Key_Backtab}) {
    for (int i = 0; i < 12; ++i) {
      QTest::keyClick(focused(), key);
      ASSERT_TRUE(focused());
      EXPECT_TRUE(dialog()->isAncestorOf(focused()))
          << "Tab left the dialog for " << focused()->objectName().toStdString();
    }
  }

  QTest::keyClick(focused(), Qt::Key_Escape);
  runTask(std::move(waiting));
  EXPECT_EQ(result, false);
  drainEvents();
  EXPECT_EQ(focused(), opener);
}

// A panel that a click outside closes (the notifications, a QR code): no button of it is pressed
// by a stray key, Tab reaches its buttons, and Escape closes it like a click outside.
TEST(DismissibleSheetFocus, EscapeClosesItAndNoButtonIsPreFocused) {
  VirtualClock clock;
  const HalvynTheme theme = buildHalvynTheme(Brightness::dark, kDefaultAccent);
  QWidget root;
  applyHalvynTheme(&root, theme);
  root.resize(660, 720);
  auto* opener = new QPushButton(QStringLiteral("Open"), &root);
  new OverlayHost(&root, &clock, theme);
  root.show();
  opener->setFocus();

  auto* panel = new QFrame();
  auto* markAll = new QPushButton(QStringLiteral("Mark all read"), panel);
  markAll->setGeometry(10, 10, 120, 32);
  QPointer<ModalSheet> sheet = ModalSheet::open(opener, panel, true);
  ASSERT_TRUE(sheet);
  std::optional<QVariant> result;
  QObject::connect(sheet, &ModalSheet::finished, [&](const QVariant& value) { result = value; });
  drainEvents();
  EXPECT_EQ(root.focusWidget(), sheet.data());

  QTest::keyClick(root.focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(root.focusWidget(), markAll);
  QTest::keyClick(root.focusWidget(), Qt::Key_Escape);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->isValid());
  drainEvents();
  EXPECT_FALSE(sheet && sheet->isVisible());
  EXPECT_EQ(root.focusWidget(), opener);
}

QCoro::Task<void> afterGate(Shared<void> gate, bool fail) {
  co_await gate;
  if (fail) throw std::runtime_error("refused");
}

// A click outside closes either idle dialog without a result; while its request runs, neither a
// click outside nor Escape closes it, and once the request has failed a click outside does again.
TEST(AccountDialogSheet, AClickOutsideClosesItOnlyWhileIdle) {
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> typed;
    std::function<QCoro::Task<bool>(QWidget*, Shared<void>, const HalvynTheme&)> open;
  } dialogs[] = {
      {"change-password",
       {{"change-password-current", "old secret"},
        {"change-password-new", "Brand-new-pass1"},
        {"change-password-confirm", "Brand-new-pass1"}},
       [](QWidget* root, Shared<void> gate, const HalvynTheme&) {
         return showChangePasswordDialog(
             root, "en", [gate](std::string, std::string) { return afterGate(gate, true); });
       }},
      {"delete-account",
       {{"delete-account-password", "secret"}, {"delete-account-confirmation", "DELETE"}},
       [](QWidget* root, Shared<void> gate, const HalvynTheme& theme) {
         return showDeleteAccountDialog(
             root, "en", [gate](std::string, std::string) { return afterGate(gate, true); }, {},
             theme);
       }},
  };
  for (const auto& d : dialogs) {
    SCOPED_TRACE(d.name);
    VirtualClock clock;
    const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
    QWidget root;
    applyHalvynTheme(&root, theme);
    root.resize(660, 720);
    new OverlayHost(&root, &clock, theme);
    root.show();
    const auto closes = [&](bool busy) {
      Shared<void> gate;
      std::optional<bool> result;
      auto waiting = [](QCoro::Task<bool> task, std::optional<bool>* out) -> QCoro::Task<void> {
        *out = co_await std::move(task);
      }(d.open(&root, gate, theme), &result);
      drainEvents();
      QWidget* sheet = root.findChild<QWidget*>("modal-sheet");
      EXPECT_TRUE(sheet);
      if (!sheet) return false;
      if (busy) {
        for (const auto& [key, text] : d.typed) {
          QTest::keyClicks(root.findChild<QLineEdit*>(key), text);
        }
        QTest::keyClick(root.findChild<QLineEdit*>(d.typed.back().first), Qt::Key_Return);
        drainEvents();
      }
      QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, 5));
      QTest::keyClick(root.focusWidget() ? root.focusWidget() : sheet, Qt::Key_Escape);
      drainEvents();
      const bool closed = result.has_value();
      if (!closed) {
        // The request failed: idle again, and a click outside closes it.
        gate.setValue();
        drainEvents();
        QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, 5));
      }
      runTask(std::move(waiting));
      EXPECT_EQ(result, false);
      drainEvents();
      // The closed sheet and its dialog go now, so that the next opening finds only its own.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return closed;
    };
    EXPECT_TRUE(closes(false)) << "idle";
    EXPECT_FALSE(closes(true)) << "busy";
  }
}

// The deletion button carries its icon, and a spinner in its place while the deletion runs.
TEST(DeleteAccountDialogButton, ShowsItsIconAndASpinnerWhileDeleting) {
  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  Shared<void> gate;
  DeleteAccountDialog dialog(
      "en", [gate](std::string, std::string) { return afterGate(gate, true); }, {}, theme);
  dialog.show();
  auto* submit = dialog.findChild<QPushButton*>("delete-account-submit");
  auto* spinner = submit->findChild<ButtonSpinner*>();
  ASSERT_TRUE(spinner);
  EXPECT_FALSE(submit->icon().isNull());
  EXPECT_FALSE(spinner->spinning());
  QTest::keyClicks(dialog.findChild<QLineEdit*>("delete-account-password"), "secret");
  QTest::keyClicks(dialog.findChild<QLineEdit*>("delete-account-confirmation"), "DELETE");
  const qint64 idleIcon = submit->icon().cacheKey();
  dialog.submit();
  EXPECT_TRUE(spinner->spinning());
  EXPECT_EQ(submit->text(), "Deleting account...");
  EXPECT_NE(submit->icon().cacheKey(), idleIcon);
  gate.setValue();
  drainEvents();
  EXPECT_FALSE(spinner->spinning());
  EXPECT_EQ(submit->icon().cacheKey(), idleIcon);
  EXPECT_EQ(submit->text(), "Delete account permanently");
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, AccountDialogFocusTest,
    ::testing::Values(DialogCase{"change-password-dialog", "change-password-current",
                                 [](QPointer<QWidget> anchor, const HalvynTheme&) {
                                   return showChangePasswordDialog(
                                       anchor, "en",
                                       [](std::string, std::string) { return doneAtOnce(); });
                                 }},
                      DialogCase{"delete-account-dialog", "delete-account-password",
                                 [](QPointer<QWidget> anchor, const HalvynTheme& theme) {
                                   return showDeleteAccountDialog(
                                       anchor, "en",
                                       [](std::string, std::string) { return doneAtOnce(); }, {},
                                       theme);
                                 }}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace halvyn::test
