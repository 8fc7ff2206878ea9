// Where the keyboard goes when a modal sheet opens and when it closes: into the dialog (the control
// it chose, else its first field to type in, else the dialog itself, so that no button is pressed
// by a stray key), and back to the control that had it, or to the nearest stand-in when that
// control went while the dialog was open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <string_view>

#include "components/overlay_host.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

// A themed window with an overlay and a row of buttons, the middle one opening dialogs.
struct SheetFocusWindow {
  SheetFocusWindow() {
    applyHalvynTheme(&root, theme);
    root.resize(800, 600);
    auto* column = new QVBoxLayout(&root);
    row = new QWidget(&root);
    row->setObjectName(QStringLiteral("row"));
    auto* line = new QHBoxLayout(row);
    for (const char* name : {"before", "opener", "after"}) {
      auto* button = new QPushButton(QString::fromUtf8(name), row);
      button->setObjectName(QString::fromUtf8(name));
      button->setFocusPolicy(Qt::StrongFocus);
      if (std::string_view(name) == "after") line->addStretch(1);  // far from the opener
      line->addWidget(button);
    }
    column->addWidget(row);
    auto* far = new QPushButton(QStringLiteral("far"), &root);
    far->setObjectName(QStringLiteral("far"));
    column->addWidget(far);
    column->addStretch(1);
    new OverlayHost(&root, &clock, theme);
    root.show();
    QApplication::setActiveWindow(&root);
    drainEvents();
    opener()->setFocus(Qt::OtherFocusReason);
  }
  QPushButton* button(const char* name) const {
    return root.findChild<QPushButton*>(QString::fromUtf8(name));
  }
  QPushButton* opener() const { return button("opener"); }
  QWidget* focused() const { return root.focusWidget(); }

  VirtualClock clock;
  HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  QWidget root;
  QWidget* row = nullptr;
};

QPushButton* addButton(QWidget* content, const char* name) {
  auto* button = new QPushButton(QString::fromUtf8(name), content);
  button->setObjectName(QString::fromUtf8(name));
  button->setFocusPolicy(Qt::TabFocus);
  content->layout()->addWidget(button);
  return button;
}

QLineEdit* addField(QWidget* content, const char* name, bool readOnly = false) {
  auto* field = new QLineEdit(content);
  field->setObjectName(QString::fromUtf8(name));
  field->setReadOnly(readOnly);
  content->layout()->addWidget(field);
  return field;
}

TEST(ModalSheetFocus, OpeningPutsTheKeyboardIntoTheDialog) {
  struct SheetFocusCase {
    const char* name;
    std::function<void(QWidget* content)> build;
    const char* expected;  // null: the sheet itself
  };
  const SheetFocusCase cases[] = {
      {"a field after buttons and a read-only field",
       [](QWidget* c) {
         addButton(c, "close");
         addField(c, "link", true);
         addField(c, "search");
         addField(c, "second");
       },
       "search"},
      {"a text box",
       [](QWidget* c) {
         addButton(c, "close");
         auto* box = new QPlainTextEdit(c);
         box->setObjectName(QStringLiteral("box"));
         c->layout()->addWidget(box);
       },
       "box"},
      {"buttons only, the first disabled and the second hidden",
       [](QWidget* c) {
         addButton(c, "off")->setEnabled(false);
         addButton(c, "hidden")->hide();
         addButton(c, "cancel");
         addButton(c, "ok");
       },
       nullptr},
      {"a control the dialog chose before opening",
       [](QWidget* c) {
         addField(c, "name");
         addButton(c, "ok")->setFocus(Qt::OtherFocusReason);
       },
       "ok"},
      {"no control", [](QWidget* c) { c->layout()->addWidget(new QLabel("Note", c)); }, nullptr},
  };
  for (const SheetFocusCase& c : cases) {
    SCOPED_TRACE(c.name);
    SheetFocusWindow window;
    auto* content = new QFrame();
    new QVBoxLayout(content);
    c.build(content);
    QPointer<ModalSheet> sheet = ModalSheet::open(&window.root, content, true);
    ASSERT_TRUE(sheet);
    drainEvents();
    ASSERT_TRUE(window.focused());
    if (c.expected) {
      EXPECT_EQ(window.focused()->objectName(), QString::fromUtf8(c.expected));
    } else {
      EXPECT_EQ(window.focused(), sheet.data());
    }
    sheet->close();
    drainEvents();
    EXPECT_EQ(window.focused(), window.opener());
  }
}

// Typing right after opening goes into the field, also when the dialog gave the keyboard to its
// own frame once open (to hear Escape); a dialog that moves the keyboard to a control of its own
// once open (a button it wants pressed next) keeps that choice.
TEST(ModalSheetFocus, TypingAtOnceReachesTheFieldAndADialogsOwnChoiceStands) {
  SheetFocusWindow window;
  auto* content = new QFrame();
  content->setFocusPolicy(Qt::StrongFocus);
  new QVBoxLayout(content);
  addButton(content, "refresh");
  QLineEdit* search = addField(content, "search");
  QPushButton* ok = addButton(content, "ok");
  QPointer<ModalSheet> sheet = ModalSheet::open(&window.root, content, true);
  ASSERT_TRUE(sheet);
  content->setFocus(Qt::OtherFocusReason);
  drainEvents();
  QTest::keyClicks(window.focused(), QStringLiteral("pyth"));
  EXPECT_EQ(search->text(), QStringLiteral("pyth"));
  ok->setFocus(Qt::OtherFocusReason);
  drainEvents();
  EXPECT_EQ(window.focused(), ok);
  QTest::keyClick(window.focused(), Qt::Key_Escape);
  drainEvents();
  EXPECT_EQ(window.focused(), window.opener());
}

// When the control that had the keyboard is gone by the time the dialog closes, the keyboard goes
// to the nearest control that can take it rather than to nothing: the same control made again,
// else the nearest one in the nearest place still there.
TEST(ModalSheetFocus, ClosingGivesTheKeyboardToAStandInWhenItsControlWent) {
  struct StandInCase {
    const char* name;
    std::function<void(SheetFocusWindow&)> change;
    const char* expected;
  };
  const StandInCase cases[] = {
      {"the opener made again in its row",
       [](SheetFocusWindow& w) {
         delete w.opener();
         auto* again = new QPushButton(QStringLiteral("opener"), w.row);
         again->setObjectName(QStringLiteral("opener"));
         static_cast<QHBoxLayout*>(w.row->layout())->insertWidget(0, again);
         again->show();
       },
       "opener"},
      {"the opener deleted", [](SheetFocusWindow& w) { delete w.opener(); }, "before"},
      {"the opener disabled", [](SheetFocusWindow& w) { w.opener()->setEnabled(false); }, "before"},
      {"the opener's whole row deleted", [](SheetFocusWindow& w) { delete w.row; }, "far"},
  };
  for (const StandInCase& c : cases) {
    SCOPED_TRACE(c.name);
    SheetFocusWindow window;
    auto* content = new QFrame();
    new QVBoxLayout(content);
    addField(content, "field");
    QPointer<ModalSheet> sheet = ModalSheet::open(window.opener(), content, true);
    ASSERT_TRUE(sheet);
    drainEvents();
    c.change(window);
    drainEvents();
    sheet->close();
    drainEvents();
    ASSERT_TRUE(window.focused()) << "the keyboard went nowhere";
    EXPECT_EQ(window.focused()->objectName(), QString::fromUtf8(c.expected));
    EXPECT_EQ(window.focused(), window.button(c.expected));
  }
}

}  // namespace
}  // namespace halvyn::test
