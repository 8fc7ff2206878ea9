#include <gtest/gtest.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>

#include "components/mono_toast.h"
#include "components/overlay_host.h"
#include "pages/account/share_link_dialogs.h"
#include "pages/package/redeem_code_panel.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn::test {
namespace {

class ToastTest : public ::testing::Test {
 protected:
  ToastTest()
      : overlay(
            new OverlayHost(&window, &clock, buildHalvynTheme(Brightness::light, kDefaultAccent))) {
    window.resize(800, 600);
    window.show();
  }

  MonoToastView* current() { return MonoToast::current(&window); }
  QString shown() { return current() ? current()->message() : QString(); }
  void show(const QString& message, const QString& key, const QString& tone = "info") {
    MonoToast::show(&window, message, key, tone);
  }

  VirtualClock clock;
  QWidget window;
  OverlayHost* overlay;
};

TEST(ToastTone, WordsNameTheirTones) {
  const std::pair<const char*, MonoToastTone> cases[] = {
      {"success", MonoToastTone::success}, {" OK ", MonoToastTone::success},
      {"Warning", MonoToastTone::warning}, {"warn", MonoToastTone::warning},
      {"ERROR", MonoToastTone::error},     {"err\n", MonoToastTone::error},
      {"info", MonoToastTone::info},       {"failure", MonoToastTone::info},
      {"", MonoToastTone::info},
  };
  for (const auto& [word, tone] : cases) EXPECT_EQ(monoToastToneFrom(word), tone) << word;
}

TEST(ToastTone, ColoursFollowToneAndBrightness) {
  const HalvynTheme light = buildHalvynTheme(Brightness::light, kDefaultAccent);
  const HalvynTheme dark = buildHalvynTheme(Brightness::dark, kDefaultAccent);
  const MonoToastColors info = monoToastColors(MonoToastTone::info, light);
  EXPECT_EQ(info.tone, light.colors.onSurface);
  EXPECT_EQ(info.background, light.colors.surface);
  const MonoToastColors lightError = monoToastColors(MonoToastTone::error, light);
  const MonoToastColors darkError = monoToastColors(MonoToastTone::error, dark);
  EXPECT_NEAR(lightError.border.alphaF(), 0.42, 0.01);
  EXPECT_NEAR(darkError.border.alphaF(), 0.72, 0.01);
  // 7 % red over white is a faint pink; 14 % over the dark surface a deep red.
  EXPECT_GT(lightError.background.red(), 250);
  EXPECT_LT(lightError.background.green(), 250);
  EXPECT_GT(darkError.background.red(), darkError.background.green() + 20);
  // Every message reads at 4.5:1 at least on its card and keeps its state's hue.
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  struct Case {
    MonoToastTone tone;
    QRgb state;
  };
  for (const HalvynTheme* theme : {&light, &dark}) {
    for (const Case& c :
         {Case{MonoToastTone::success, 0xFF16A34A}, Case{MonoToastTone::warning, 0xFFD97706},
          Case{MonoToastTone::error, 0xFFEF4444}}) {
      const MonoToastColors colors = monoToastColors(c.tone, *theme);
      const double x = luminance(colors.tone), y = luminance(colors.background);
      EXPECT_GE((std::max(x, y) + 0.05) / (std::min(x, y) + 0.05), 4.5)
          << colors.tone.name().toStdString() << " on " << colors.background.name().toStdString();
      EXPECT_NEAR(colors.tone.hslHueF(), QColor::fromRgba(c.state).hslHueF(), 0.03)
          << colors.tone.name().toStdString();
    }
  }
}

// A theme change while a toast is shown recolours its message with the card: the light theme's
// ink on the dark card (or the other way round) read at about 3:1.
TEST_F(ToastTest, TheMessageFollowsAChangeOfTheme) {
  show("Redeem failed", "redeem", "error");
  ASSERT_NE(current(), nullptr);
  auto* label = current()->findChild<QLabel*>("mono-toast-message");
  ASSERT_NE(label, nullptr);
  const auto inkDrawn = [&](const QColor& ink) {
    const QImage drawn = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < drawn.height(); ++y) {
      for (int x = 0; x < drawn.width(); ++x) {
        if ((drawn.pixel(x, y) & 0xFFFFFF) == (ink.rgb() & 0xFFFFFF)) return true;
      }
    }
    return false;
  };
  for (const Brightness brightness : {Brightness::light, Brightness::dark, Brightness::light}) {
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    overlay->setTheme(theme);
    drainEvents();
    const QColor ink = monoToastColors(MonoToastTone::error, theme).tone;
    EXPECT_TRUE(inkDrawn(ink)) << (brightness == Brightness::dark ? "dark " : "light ")
                               << ink.name().toStdString();
  }
}

TEST_F(ToastTest, BlankMessageShowsNothingAndKeepsTheShownToast) {
  show("   ", "blank");
  EXPECT_EQ(current(), nullptr);
  show("Saved", "saved", "success");
  show(" \t ", "other");
  EXPECT_EQ(shown(), "Saved");
}

TEST_F(ToastTest, RepeatWithinItsTimeChangesNothingAndItLeavesAfterTheFade) {
  show("  Node list refreshed  ", "own-nodes-refreshed", "success");
  EXPECT_EQ(shown(), "Node list refreshed");
  MonoToastView* first = current();
  clock.advance(Millis(3000));
  show("Node list refreshed", "own-nodes-refreshed", "success");
  EXPECT_EQ(current(), first);
  clock.advance(Millis(600));
  EXPECT_TRUE(first->hiding());
  // The same key during the fade-out is ignored too.
  show("Node list refreshed", "own-nodes-refreshed", "ok");
  EXPECT_EQ(current(), first);
  clock.advance(Millis(179));
  EXPECT_EQ(current(), first);
  clock.advance(Millis(1));
  EXPECT_EQ(current(), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.findChildren<MonoToastView*>().isEmpty());
}

TEST_F(ToastTest, AnotherKeyOrToneReplacesAtOnceAndTheOldTimersLeaveTheNewOneAlone) {
  show("Imported", "own-nodes-imported", "success");
  MonoToastView* first = current();
  clock.advance(Millis(3500));
  show("Imported", "own-nodes-imported", "error");  // same key, other tone
  ASSERT_NE(current(), first);
  EXPECT_EQ(current()->tone(), MonoToastTone::error);
  EXPECT_FALSE(first->isVisible());
  clock.advance(Millis(3000));
  show("Latency test failed", "latency:n1", "warning");
  MonoToastView* third = current();
  // The second toast's timer would have fired here; the third stays for its own 3.6 s.
  clock.advance(Millis(3599));
  EXPECT_EQ(current(), third);
  EXPECT_FALSE(third->hiding());
  clock.advance(Millis(181));
  EXPECT_EQ(current(), nullptr);
}

TEST_F(ToastTest, ActionButtonOnlyWithLabelAndAction) {
  struct Case {
    std::optional<QString> label;
    bool withAction;
    bool button;
    bool catchesClicks;
  };
  const Case cases[] = {
      {QString("Retry"), true, true, true},
      {QString("  "), true, false, true},
      {QString("Retry"), false, false, false},
      {std::nullopt, false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    MonoToast::show(&window, "Update failed", QString::number(n++), "error", c.label,
                    c.withAction ? std::function<void()>([] {}) : nullptr);
    ASSERT_NE(current(), nullptr);
    EXPECT_EQ(current()->findChild<QPushButton*>("mono-toast-action") != nullptr, c.button);
    EXPECT_EQ(!current()->testAttribute(Qt::WA_TransparentForMouseEvents), c.catchesClicks);
  }
}

TEST_F(ToastTest, PressingTheActionRemovesTheToastBeforeTheActionRuns) {
  bool sawToastGone = false;
  MonoToast::show(&window, "Update ready", "update", "info", QString(" Restart "), [&] {
    sawToastGone = current() == nullptr;
    show("Restarting", "restart");
  });
  auto* button = current()->findChild<QPushButton*>("mono-toast-action");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Restart");
  button->click();
  EXPECT_TRUE(sawToastGone);
  EXPECT_EQ(shown(), "Restarting");
  clock.advance(Millis(1000));
  EXPECT_EQ(shown(), "Restarting");
}

TEST_F(ToastTest, WidthIsLimitedByTheWindowAndPlacedBottomRight) {
  const QString longText = QString("A long message that does not fit on one line. ").repeated(6);
  show(longText, "long");
  clock.advance(Millis(200));
  const QRect card = current()->placementFor(QSize(1000, 700)).adjusted(8, 8, -8, -8);
  EXPECT_EQ(card.width(), 440);
  EXPECT_EQ(card.right() + 1, 1000 - 26);
  EXPECT_EQ(card.bottom() + 1, 700 - 24);
  EXPECT_GT(card.height(), 60);  // wrapped over several lines
  EXPECT_EQ(current()->placementFor(QSize(40, 700)).width() - 16, 0);
  EXPECT_EQ(current()->placementFor(QSize(300, 700)).width() - 16, 252);
  // A short message is only as wide as it needs.
  show("Copied", "copied");
  clock.advance(Millis(200));
  EXPECT_LT(current()->placementFor(QSize(1000, 700)).width(), 200);
}

TEST_F(ToastTest, ShowsAboveAnOpenSheet) {
  auto* content = new QWidget();
  content->setFixedSize(400, 300);
  QPointer<ModalSheet> sheet = ModalSheet::open(&window, content);
  ASSERT_TRUE(sheet);
  show("Saved", "saved", "success");
  clock.advance(Millis(200));
  // Children later in the list are drawn above earlier ones.
  const QObjectList& children = window.children();
  EXPECT_GT(children.indexOf(current()), children.indexOf(sheet.data()));
  EXPECT_TRUE(current()->isVisible());
  // The toast lets clicks through to the sheet, which takes them all.
  EXPECT_EQ(window.childAt(current()->geometry().center()), sheet.data());
  EXPECT_EQ(window.childAt(QPoint(5, 5)), sheet.data());
  // A sheet opened later stays below the toast as well.
  QPointer<ModalSheet> second = ModalSheet::open(&window, new QWidget());
  EXPECT_GT(window.children().indexOf(current()), window.children().indexOf(second.data()));
}

// A dialog's card of `size` as the app's dialogs are built: a title band `titleHeight` high, a
// field (one line, or a text box taking the height left), and Cancel and OK at the bottom right.
QFrame* toastClearanceCard(QSize size, int titleHeight, bool fieldFills) {
  auto* card = new QFrame();
  card->setFixedSize(size);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(24, 22, 24, 18);
  auto* title = new QLabel("Import nodes", card);
  title->setFixedHeight(titleHeight);
  column->addWidget(title);
  QWidget* field =
      fieldFills ? static_cast<QWidget*>(new QPlainTextEdit(card)) : new QLineEdit(card);
  field->setObjectName("clearance-field");
  column->addWidget(field, fieldFills ? 1 : 0);
  if (!fieldFills) column->addStretch(1);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  for (const char* key : {"clearance-cancel", "clearance-ok"}) {
    auto* button = new QPushButton(key, card);
    button->setObjectName(key);
    row->addWidget(button);
  }
  column->addLayout(row);
  return card;
}

// A toast over an open dialog moves up out of the way of the dialog's controls (to the window's
// top, where a dialog has its title) and goes back to its corner once the dialog closes; it keeps
// its corner where the dialog does not reach it. The same holds for a toast
// that comes while the dialog is open. A dialog as tall as the window with a field just under
// its top has the toast in a gap between its controls; with no gap, the toast takes the window's
// top, where it hides part of a field but never the dialog's buttons.
TEST_F(ToastTest, MakesWayForTheControlsOfAnOpenDialog) {
  enum class Where { corner, windowTop, betweenControls, overTheField };
  struct Case {
    const char* name;
    QSize window;
    QSize card;
    int titleHeight;
    bool fieldFills;
    Where where;
  };
  const Case cases[] = {
      {"low window, short dialog", QSize(660, 480), QSize(608, 240), 20, false, Where::corner},
      {"as tall as the window", QSize(660, 480), QSize(608, 432), 100, false, Where::windowTop},
      {"wide window, small dialog", QSize(1100, 760), QSize(420, 240), 20, false, Where::corner},
      {"wide window, tall dialog", QSize(1100, 760), QSize(608, 712), 100, true, Where::windowTop},
      {"a field under the top", QSize(660, 480), QSize(608, 432), 0, false, Where::betweenControls},
      {"no gap anywhere", QSize(660, 480), QSize(608, 432), 0, true, Where::overTheField},
  };
  const QString text = "Import failed: Subscription request failed with HTTP 404";
  for (const Case& c : cases) {
    for (const bool toastFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (toastFirst ? ", toast first" : ", dialog first"));
      window.resize(c.window);
      drainEvents();
      if (toastFirst) show(text, "failed", "error");
      QFrame* card = toastClearanceCard(c.card, c.titleHeight, c.fieldFills);
      QPointer<ModalSheet> sheet = ModalSheet::open(&window, card);
      ASSERT_TRUE(sheet);
      if (!toastFirst) show(text, "failed", "error");
      clock.advance(Millis(200));
      drainEvents();
      ASSERT_NE(current(), nullptr);
      const QRect toast = current()->geometry();
      // The toast's widget has 8 px of room for its shadow round its card.
      const QRect corner(QPoint(c.window.width() - 26 + 8 - toast.width(),
                                c.window.height() - 24 + 8 - toast.height()),
                         toast.size());
      const auto inWindow = [this](QWidget* w) {
        return QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
      };
      EXPECT_TRUE(window.rect().contains(toast));
      EXPECT_EQ(toast.right(), corner.right());
      for (const char* key : {"clearance-cancel", "clearance-ok", "clearance-field"}) {
        if (c.where == Where::overTheField && key == std::string("clearance-field")) continue;
        EXPECT_FALSE(toast.intersects(inWindow(card->findChild<QWidget*>(key)))) << key;
      }
      switch (c.where) {
        case Where::corner:
          EXPECT_EQ(toast, corner);
          break;
        case Where::windowTop:
        case Where::overTheField:
          // Its card as far from the top as it was from the bottom.
          EXPECT_EQ(toast.top(), 24 - 8);
          break;
        case Where::betweenControls:
          EXPECT_GT(toast.top(), inWindow(card->findChild<QWidget*>("clearance-field")).bottom());
          EXPECT_LT(toast.top(), corner.top());
          break;
      }
      sheet->close();
      EXPECT_EQ(current()->geometry(), corner);
      MonoToast::removeImmediately(overlay);
    }
  }
}

// The share link's QR dialog: "Copy link" shows a toast while the dialog stays open, and the
// toast lies over neither of the dialog's buttons, in a low window and a wide one.
TEST_F(ToastTest, ACopiedLinksToastLeavesTheQrDialogsButtonsFree) {
  for (const QSize size : {QSize(660, 480), QSize(1100, 760)}) {
    SCOPED_TRACE(size.width());
    window.resize(size);
    drainEvents();
    ShareLinkQrRequest request;
    request.link.url = "https://demo.halvyn.test/s/1-20481";
    request.title = "Living room TV";
    request.onCopy = [this] {
      show("Share link copied. Paste it into the device you want to connect.", "copied", "success");
    };
    const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
    auto showing = showShareLinkQrDialog(&window, request, theme);
    drainEvents();
    auto* copy = window.findChild<QPushButton*>("share-link-qr-copy");
    auto* close = window.findChild<QPushButton*>("share-link-qr-close");
    ASSERT_TRUE(copy && close);
    copy->click();
    clock.advance(Millis(200));
    drainEvents();
    ASSERT_NE(current(), nullptr);
    const QRect toast = current()->geometry().adjusted(8, 8, -8, -8);
    for (QPushButton* button : {copy, close}) {
      EXPECT_FALSE(toast.intersects(QRect(button->mapTo(&window, QPoint(0, 0)), button->size())))
          << button->objectName().toStdString();
    }
    close->click();
    runTask(std::move(showing));
    MonoToast::removeImmediately(overlay);
    drainEvents();
  }
}

// Any entry of the sheets' layer counts, not only a modal sheet: over a panel along the bottom
// the toast moves up just above it.
TEST_F(ToastTest, MakesWayAboveAPanelAlongTheBottom) {
  auto* panel = toastClearanceCard(QSize(700, 160), 20, false);
  overlay->insert(panel, OverlayHost::Layer::sheet,
                  [](const QSize& size) { return QRect(50, size.height() - 180, 700, 160); });
  show("Saved", "saved", "success");
  clock.advance(Millis(200));
  const QRect toast = current()->geometry();
  // 8 px between the toast's card and the panel: the room round the card for its shadow.
  EXPECT_EQ(toast.bottom() + 1, 600 - 180);
  EXPECT_EQ(toast.right() + 1, 800 - 26 + 8);
}

// The plans page's redeem panel stands where the toast goes in a wide window: the redeem's
// outcome shows just above it, not over the code and the button just used; a panel scrolled out
// of sight or away from the corner leaves the toast in its corner.
TEST_F(ToastTest, ShowsAboveTheRedeemPanel) {
  auto* area = new QScrollArea(&window);
  area->setGeometry(0, 0, 800, 600);
  auto* page = new QWidget();
  page->resize(780, 1200);
  auto* panel = new RedeemCodePanel(
      "en", buildHalvynTheme(Brightness::light, kDefaultAccent), [](std::string) {}, page);
  area->setWidget(page);
  area->show();
  struct Case {
    const char* name;
    int panelTop;  // in the page
    int scrolled;
    bool inTheWay;
  };
  for (const Case& c : {Case{"at the bottom", 460, 0, true}, Case{"at the top", 20, 0, false},
                        Case{"scrolled out of sight", 460, 700, false}}) {
    SCOPED_TRACE(c.name);
    panel->setGeometry(20, c.panelTop, 760, 110);
    area->verticalScrollBar()->setValue(c.scrolled);
    drainEvents();
    show("Redeem failed: This code is not valid", "redeem", "error");
    clock.advance(Millis(200));
    drainEvents();
    ASSERT_NE(current(), nullptr);
    const QRect card = current()->geometry().adjusted(8, 8, -8, -8);
    const QRect shown(panel->mapTo(&window, QPoint(0, 0)), panel->size());
    EXPECT_EQ(card.right() + 1, 800 - 26);
    if (c.inTheWay) {
      for (QWidget* control :
           {static_cast<QWidget*>(panel->field()), static_cast<QWidget*>(panel->button())}) {
        EXPECT_FALSE(
            card.intersects(QRect(control->mapTo(&window, QPoint(0, 0)), control->size())));
      }
      EXPECT_EQ(card.bottom() + 1, shown.top() - 8);  // 8 px above the panel
    } else {
      EXPECT_EQ(card.bottom() + 1, 600 - 24);
    }
    MonoToast::removeImmediately(overlay);
    drainEvents();
  }
}

// The window carries no style sheet; each entry of its overlay carries the theme's, before its
// own rules, and takes the new one when the theme changes.
TEST_F(ToastTest, EntriesCarryTheThemesSheetBeforeTheirOwnRules) {
  const QString own = QStringLiteral("QLabel { color: #EF4444; }");
  auto* entry = new QWidget();
  entry->setStyleSheet(own);
  overlay->insert(entry, OverlayHost::Layer::sheet, nullptr);
  QPointer<ModalSheet> sheet = ModalSheet::open(&window, new QWidget());
  ASSERT_TRUE(sheet);
  const HalvynTheme light = buildHalvynTheme(Brightness::light, kDefaultAccent);
  EXPECT_EQ(entry->styleSheet(), light.styleSheet + own);
  EXPECT_EQ(sheet->styleSheet(), light.styleSheet);
  const HalvynTheme dark = buildHalvynTheme(Brightness::dark, kDefaultAccent);
  overlay->setTheme(dark);
  EXPECT_EQ(entry->styleSheet(), dark.styleSheet + own);
  EXPECT_EQ(sheet->styleSheet(), dark.styleSheet);
  EXPECT_TRUE(window.styleSheet().isEmpty());
}

TEST_F(ToastTest, SheetResultReachesItsAwaiterWithoutANestedLoop) {
  auto* content = new QWidget();
  QPointer<ModalSheet> sheet = ModalSheet::open(&window, content, true);
  std::optional<QVariant> result;
  auto waiter = [](QPointer<ModalSheet> s, std::optional<QVariant>* out) -> QCoro::Task<void> {
    *out = co_await awaitSheet(s);
  }(sheet, &result);
  EXPECT_FALSE(result);
  // A click outside the content closes a sheet that allows it, with no result.
  QTest::mouseClick(sheet.data(), Qt::LeftButton, {}, QPoint(2, 2));
  ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(result->isNull());

  QPointer<ModalSheet> kept = ModalSheet::open(&window, new QWidget(), false);
  QTest::mouseClick(kept.data(), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_TRUE(overlay->contains(kept));
  std::optional<QVariant> chosen;
  auto second = [](QPointer<ModalSheet> s, std::optional<QVariant>* out) -> QCoro::Task<void> {
    *out = co_await awaitSheet(s);
  }(kept, &chosen);
  kept->close(QString("paid"));
  ASSERT_TRUE(spinUntil([&] { return chosen.has_value(); }));
  EXPECT_EQ(chosen->toString(), "paid");
  EXPECT_FALSE(overlay->contains(kept));
}

}  // namespace
}  // namespace halvyn::test
