// Where a modal sheet puts its content: a fixed-width card with a wrapped paragraph gets the
// height the paragraph needs at that width, is placed again when its text grows, and stays in
// the window when the window is smaller than the card.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "components/dialog_body_scroll.h"
#include "components/enter_presses_button.h"
#include "components/overlay_host.h"
#include "components/rebuild_focus.h"
#include "support/layout_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

const QString kParagraph = QStringLiteral(
    "A paragraph long enough to wrap onto several lines in a narrow card, so that the card's "
    "height depends on the width it is given: measured at a wider width it would come out "
    "shorter than the lines need, and the paragraph would be cut at its top and bottom.");

// A window that presses its focused button on Enter, as the app's window does.
class EnterWindow final : public QWidget {
 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (!pressFocusedButtonOnEnter(this, event)) QWidget::keyPressEvent(event);
  }
};

template <typename Root>
struct WindowOf {
  explicit WindowOf(QSize size) {
    applyHalvynTheme(&root, theme);
    root.resize(size);
    new OverlayHost(&root, &clock, theme);
    root.show();
  }
  VirtualClock clock;
  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  Root root;
};
using Window = WindowOf<QWidget>;

// A sheet's content of one field.
QFrame* oneFieldContent(QLineEdit** field) {
  auto* content = new QFrame();
  auto* column = new QVBoxLayout(content);
  *field = new QLineEdit(content);
  column->addWidget(*field);
  return content;
}

// A 320-wide card of a title, a wrapped paragraph and a short line; `scrolls` puts the
// paragraph in a dialog body that scrolls.
QWidget* card(QLabel** paragraph, bool scrolls) {
  auto* content = new QFrame();
  content->setFixedWidth(320);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 20, 20, 20);
  column->addWidget(new QLabel(QStringLiteral("Title"), content));
  QWidget* holder = content;
  QVBoxLayout* inner = column;
  if (scrolls) {
    holder = new QWidget();
    inner = new QVBoxLayout(holder);
    inner->setContentsMargins(0, 0, 0, 0);
  }
  *paragraph = new QLabel(kParagraph, holder);
  (*paragraph)->setWordWrap(true);
  inner->addWidget(*paragraph);
  if (scrolls) column->addWidget(new DialogBodyScroll(holder, content), 1);
  column->addWidget(new QLabel(QStringLiteral("Footer"), content));
  return content;
}

TEST(ModalSheetLayout, AWrappedParagraphGetsItsHeightAndGrowsWithItsText) {
  for (const bool scrolls : {false, true}) {
    SCOPED_TRACE(scrolls ? "in a scrolling body" : "in the card");
    Window window(QSize(660, 760));
    QLabel* paragraph = nullptr;
    QWidget* content = card(&paragraph, scrolls);
    QPointer<ModalSheet> sheet = ModalSheet::open(&window.root, content);
    ASSERT_TRUE(sheet);
    drainEvents();
    EXPECT_EQ(content->width(), 320);
    EXPECT_GE(paragraph->height(), paragraph->heightForWidth(paragraph->width()));
    EXPECT_EQ(content->height(), content->heightForWidth(320));

    EXPECT_NEAR(content->geometry().center().y(), window.root.rect().center().y(), 1);

    const int before = content->height();
    const int top = content->y();
    paragraph->setText(kParagraph + QStringLiteral(" ") + kParagraph);
    drainEvents();
    drainEvents();
    EXPECT_GT(content->height(), before);
    EXPECT_GE(paragraph->height(), paragraph->heightForWidth(paragraph->width()));
    EXPECT_EQ(content->height(), content->heightForWidth(320));
    // It grew downwards: its top edge (and what is under the pointer there) stays.
    EXPECT_EQ(content->y(), top);
    sheet->close();
  }
}

TEST(ModalSheetLayout, AWindowLowerThanTheCardKeepsItInsideAndTheBodyScrolls) {
  Window window(QSize(660, 200));
  QLabel* paragraph = nullptr;
  QWidget* content = card(&paragraph, true);
  QPointer<ModalSheet> sheet = ModalSheet::open(&window.root, content);
  ASSERT_TRUE(sheet);
  drainEvents();
  EXPECT_TRUE(window.root.rect().contains(content->geometry()));
  EXPECT_EQ(content->height(), 200 - 48);
  auto* scroll = content->findChild<DialogBodyScroll*>();
  ASSERT_TRUE(scroll);
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  // The paragraph keeps its whole height inside the view; the view scrolls over it.
  EXPECT_GE(paragraph->height(), paragraph->heightForWidth(paragraph->width()));

  // Once the window has the room again, the bar goes: the card shows the paragraph whole.
  window.root.resize(660, 760);
  drainEvents();
  EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
  EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
  EXPECT_EQ(paragraph->width(), 280);
  EXPECT_EQ(content->height(), content->heightForWidth(320));
  sheet->close();
}

// A card that grows keeps its top edge while it fits, moves up only as far as it must to keep the
// window's margin below it, goes back to its place when it shrinks again, and is centred anew
// in a window of another size.
TEST(ModalSheetLayout, AGrowingCardKeepsItsTopAndMovesUpOnlyAsFarAsItMust) {
  Window window(QSize(660, 520));
  QLabel* paragraph = nullptr;
  QWidget* content = card(&paragraph, false);
  QPointer<ModalSheet> sheet = ModalSheet::open(&window.root, content);
  ASSERT_TRUE(sheet);
  drainEvents();
  const int top = content->y();
  EXPECT_NEAR(content->geometry().center().y(), 260, 1);

  struct GrowCase {
    int copies;
    const char* name;
  };
  for (const GrowCase& grow : {GrowCase{2, "still fits below"}, GrowCase{4, "reaches the bottom"},
                               GrowCase{12, "taller than the window"}, GrowCase{1, "shrunk"}}) {
    SCOPED_TRACE(grow.name);
    QStringList text;
    for (int i = 0; i < grow.copies; ++i) text << kParagraph;
    paragraph->setText(text.join(QLatin1Char(' ')));
    drainEvents();
    drainEvents();
    const int height = content->height();
    EXPECT_EQ(content->y(), std::max(24, std::min(top, 520 - 24 - height)));
    EXPECT_LE(content->geometry().bottom(), 520 - 24);
  }
  ASSERT_EQ(content->y(), top);

  window.root.resize(660, 800);
  drainEvents();
  EXPECT_NEAR(content->geometry().center().y(), 400, 1);
  sheet->close();
}

// A switch drawn by the app: a checkable button that is neither a push nor a tool button.
class QAbstractButtonSwitch final : public QAbstractButton {
 public:
  using QAbstractButton::QAbstractButton;

 protected:
  void paintEvent(QPaintEvent*) override {}
};

// Enter or Return on a focused push or tool button of a sheet presses it, as Space does; on a
// field, a check box or a switch it presses nothing.
TEST(ModalSheetKeys, EnterPressesTheFocusedButton) {
  Window window(QSize(800, 600));
  window.root.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window.root));
  auto* content = new QFrame();
  auto* column = new QVBoxLayout(content);
  auto* field = new QLineEdit(content);
  auto* check = new QCheckBox(QStringLiteral("Remember"), content);
  auto* more = new QToolButton(content);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), content);
  for (QWidget* w : std::initializer_list<QWidget*>{field, check, more, cancel}) {
    w->setFocusPolicy(Qt::StrongFocus);
    column->addWidget(w);
  }
  int cancels = 0;
  int mores = 0;
  QObject::connect(cancel, &QPushButton::clicked, [&] { ++cancels; });
  QObject::connect(more, &QToolButton::clicked, [&] { ++mores; });
  QPointer<ModalSheet> sheet = ModalSheet::open(&window.root, content);
  ASSERT_TRUE(sheet);
  drainEvents();

  cancel->setFocus();
  QTest::keyClick(cancel, Qt::Key_Return);
  QTest::keyClick(cancel, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(cancels, 2);
  more->setFocus();
  QTest::keyClick(more, Qt::Key_Return);
  EXPECT_EQ(mores, 1);
  // With a modifier it is another shortcut, not a press.
  QTest::keyClick(more, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(mores, 1);
  check->setFocus();
  QTest::keyClick(check, Qt::Key_Return);
  EXPECT_FALSE(check->isChecked());
  // A switch of our own (a checkable button that is no push button) keeps Space for itself.
  auto* toggle = new QAbstractButtonSwitch(content);
  toggle->setCheckable(true);
  toggle->setFocusPolicy(Qt::StrongFocus);
  column->addWidget(toggle);
  toggle->show();
  toggle->setFocus();
  QTest::keyClick(toggle, Qt::Key_Return);
  EXPECT_FALSE(toggle->isChecked());
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(cancels, 2);
  EXPECT_EQ(mores, 1);
  EXPECT_TRUE(sheet);
}

// A sheet opened by Enter held down on a button: the key's repeats reach none of the sheet's
// controls (its field would take them as its own Enter), until the key is let go; the focus goes
// back to the button, shown as the keyboard's, when the sheet closes.
TEST(ModalSheetKeys, AHeldEnterThatOpenedASheetDoesNothingInIt) {
  Window window(QSize(800, 600));
  window.root.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window.root));
  auto* opener = new QPushButton(QStringLiteral("Add"), &window.root);
  opener->show();
  opener->setFocus(Qt::TabFocusReason);
  drainEvents();
  QLineEdit* field = nullptr;
  QFrame* content = oneFieldContent(&field);
  int entered = 0;
  QObject::connect(field, &QLineEdit::returnPressed, [&] { ++entered; });
  QPointer<ModalSheet> sheet = ModalSheet::open(&window.root, content);
  ASSERT_TRUE(sheet);
  drainEvents();
  field->setFocus();
  const auto send = [&](QEvent::Type type, bool repeat, quint64 time = 0) {
    QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), repeat);
    key.setTimestamp(time);
    QApplication::sendEvent(field, &key);
  };
  for (int i = 0; i < 3; ++i) {
    send(QEvent::KeyRelease, true);
    send(QEvent::KeyPress, true);
  }
  EXPECT_EQ(entered, 0);
  // Repeats the toolkit failed to mark (as on a busy X connection): a release and a press at
  // one time. Neither the release nor the press ends the guard.
  for (quint64 time : {5000, 5040, 5080}) {
    send(QEvent::KeyRelease, false, time);
    send(QEvent::KeyPress, false, time);
  }
  EXPECT_EQ(entered, 0);
  send(QEvent::KeyRelease, false, 5100);
  drainEvents();
  send(QEvent::KeyPress, false, 5400);
  EXPECT_EQ(entered, 1);

  sheet->close();
  drainEvents();
  EXPECT_TRUE(opener->hasFocus());
  EXPECT_TRUE(isKeyboardFocusReason(focusReasonOf(opener)));
}

// Enter in a sheet's field that ends the sheet (a field whose Enter saves) is the sheet's: the
// button under it, which has the keyboard back by then, is not pressed by the same key.
TEST(ModalSheetKeys, AnEnterThatClosedASheetPressesNothingUnderIt) {
  WindowOf<EnterWindow> window(QSize(800, 600));
  auto* opener = new QPushButton(QStringLiteral("Add"), &window.root);
  opener->show();
  int opened = 0;
  QObject::connect(opener, &QPushButton::clicked, [&] { ++opened; });
  window.root.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window.root));
  opener->setFocus(Qt::TabFocusReason);
  drainEvents();

  QLineEdit* field = nullptr;
  QFrame* content = oneFieldContent(&field);
  QPointer<ModalSheet> sheet = ModalSheet::open(&window.root, content);
  ASSERT_TRUE(sheet);
  QObject::connect(field, &QLineEdit::returnPressed, [&] { sheet->close(); });
  drainEvents();
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Return);
  drainEvents();
  EXPECT_TRUE(opener->hasFocus());
  EXPECT_EQ(opened, 0);
  // The window's own Enter still presses it.
  QTest::keyClick(opener, Qt::Key_Return);
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace halvyn::test
