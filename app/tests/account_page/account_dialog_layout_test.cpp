// The account's dialogs on screen: in every language, at a narrow and a wide window, each dialog
// shows its whole text (a wrapped paragraph gets the height its lines need, nothing scrolls
// while the window has the room) and its controls stay apart inside it. In a low window the
// dialog's body scrolls while the title and the buttons stay whole, and a refusal's error line
// still shows without scrolling.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <functional>
#include <stdexcept>

#include "components/overlay_host.h"
#include "pages/account/account_dialogs.h"
#include "pages/account/share_link_dialogs.h"
#include "share_link_editor_request.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

QCoro::Task<void> acceptedAtOnce() { co_return; }
QCoro::Task<void> refused() {
  throw std::runtime_error("The current password is incorrect.");
  co_return;
}

template <typename T>
QCoro::Task<void> ignoring(QCoro::Task<T> task) {
  co_await std::move(task);
}

SubscriptionLinkInfo livingRoomLink() {
  SubscriptionLinkInfo link;
  link.id = 1;
  link.shareAlias = "Living room TV";
  link.url = "https://demo.halvyn.test/s/1-20481";
  link.active = true;
  link.status = "active";
  link.trafficQuota.mode = TrafficMode::limited;
  link.trafficLimitBytes = 5LL * 1073741824;
  return link;
}

// One dialog of the account page: its key and how to open it over a window.
struct LayoutCase {
  const char* key;
  std::function<QCoro::Task<void>(QWidget*, const std::string&, TimerService*, const HalvynTheme&)>
      open;
};

const LayoutCase kDialogs[] = {
    {"delete-account-dialog",
     [](QWidget* root, const std::string& language, TimerService*, const HalvynTheme& theme) {
       return ignoring(showDeleteAccountDialog(
           root, language, [](std::string, std::string) { return acceptedAtOnce(); }, {}, theme));
     }},
    {"change-password-dialog",
     [](QWidget* root, const std::string& language, TimerService*, const HalvynTheme&) {
       return ignoring(showChangePasswordDialog(
           root, language, [](std::string, std::string) { return acceptedAtOnce(); }));
     }},
    {"share-link-editor",
     [](QWidget* root, const std::string& language, TimerService* timers,
        const HalvynTheme& theme) {
       return ignoring(
           showShareLinkEditorDialog(root, sampleShareLinkEditorRequest(language), timers, theme));
     }},
    {"share-link-reset-dialog",
     [](QWidget* root, const std::string& language, TimerService*, const HalvynTheme& theme) {
       return ignoring(showShareLinkResetDialog(root, language, "Living room TV", theme));
     }},
    {"share-link-qr-dialog",
     [](QWidget* root, const std::string& language, TimerService*, const HalvynTheme& theme) {
       ShareLinkQrRequest request;
       request.language = language;
       request.link = livingRoomLink();
       request.title = "Living room TV";
       request.valid = false;  // with its warning line
       return showShareLinkQrDialog(root, request, theme);
     }},
};

// A window of the given size with the app's overlay.
class DialogWindow {
 public:
  DialogWindow(QSize size, Brightness brightness = Brightness::light)
      : theme(buildHalvynTheme(brightness, kDefaultAccent)) {
    applyHalvynTheme(&root, theme);
    root.resize(size);
    new OverlayHost(&root, &clock, theme);
    root.show();
  }
  ~DialogWindow() {
    for (auto* sheet : root.findChildren<ModalSheet*>()) sheet->close();
    runTask(tasks.idle());
  }

  QWidget* open(const LayoutCase& dialog, const std::string& language) {
    tasks.start(dialog.open(&root, language, &clock, theme), dialog.key);
    drainEvents();
    return root.findChild<QWidget*>(QString::fromLatin1(dialog.key));
  }

  VirtualClock clock;
  HalvynTheme theme;
  QWidget root;
  TaskTracker tasks;
};

// The dialog's own controls and texts, outside and inside its scrolling body.
std::vector<QWidget*> shownParts(QWidget* dialog) {
  std::vector<QWidget*> parts;
  for (QWidget* w : dialog->findChildren<QWidget*>()) {
    if (qobject_cast<QLabel*>(w) || qobject_cast<QLineEdit*>(w) ||
        qobject_cast<QAbstractButton*>(w)) {
      if (w->isVisibleTo(dialog)) parts.push_back(w);
    }
  }
  return parts;
}

void PrintTo(const LayoutCase& dialog, std::ostream* out) { *out << dialog.key; }

using LayoutParam = std::tuple<LayoutCase, std::string, int>;

class AccountDialogLayoutTest : public ::testing::TestWithParam<LayoutParam> {};

TEST_P(AccountDialogLayoutTest, ShowsItsWholeTextAndKeepsItsControlsApart) {
  const auto& [dialogCase, language, width] = GetParam();
  DialogWindow window(QSize(width, 760));
  QWidget* dialog = window.open(dialogCase, language);
  ASSERT_TRUE(dialog);

  EXPECT_TRUE(window.root.rect().contains(rectIn(dialog, &window.root)));
  expectWrappedTextsWhole(dialog);
  expectTextsFit(dialog);
  expectApartAndInside(shownParts(dialog), dialog, dialog->rect());
  // The window has the room: the body shows whole, with no scroll bar and no empty band.
  for (QScrollArea* scroll : dialog->findChildren<QScrollArea*>()) {
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << scroll->objectName().toStdString();
    EXPECT_EQ(scroll->widget()->height(), scroll->widget()->heightForWidth(scroll->width()))
        << scroll->objectName().toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Dialogs, AccountDialogLayoutTest,
                         ::testing::Combine(::testing::ValuesIn(kDialogs),
                                            ::testing::Values("en", "es", "pt", "id", "zh"),
                                            ::testing::Values(660, 1100)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).key;
                           std::erase(name, '-');
                           return name + "_" + std::get<1>(info.param) + "_" +
                                  std::to_string(std::get<2>(info.param));
                         });

// A refused deletion adds its error line under the fields: the dialog grows to show it whole.
TEST(DeleteAccountDialogLayout, TheErrorLineOfARefusalShowsWhole) {
  for (const char* language : {"en", "pt"}) {
    SCOPED_TRACE(language);
    DialogWindow window(QSize(660, 760), Brightness::dark);
    window.tasks.start(ignoring(showDeleteAccountDialog(
                           &window.root, language,
                           [](std::string, std::string) { return refused(); }, {}, window.theme)),
                       "delete");
    drainEvents();
    auto* dialog = keyed<QWidget>(&window.root, "delete-account-dialog");
    ASSERT_TRUE(dialog);
    const int before = dialog->height();
    QTest::keyClicks(keyed<QLineEdit>(dialog, "delete-account-password"), "secret");
    QTest::keyClicks(keyed<QLineEdit>(dialog, "delete-account-confirmation"), "DELETE");
    keyed<QPushButton>(dialog, "delete-account-submit")->click();
    drainEvents();
    drainEvents();

    auto* error = keyed<QLabel>(dialog, "delete-account-error");
    ASSERT_TRUE(error->isVisible());
    // A line's room is kept for it; a longer message makes the dialog grow.
    EXPECT_GE(dialog->height(), before);
    expectWrappedTextsWhole(dialog);
    expectApartAndInside(shownParts(dialog), dialog, dialog->rect());
    for (QScrollArea* scroll : dialog->findChildren<QScrollArea*>()) {
      EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    }
  }
}

// The leftmost column of `area` (in `picture`) that has ink on the colour most of it has, or -1.
int leftmostInk(const QImage& picture, QRect area) {
  area &= picture.rect();
  const QColor ground = dominantColor(picture, area);
  for (int x = area.left(); x <= area.right(); ++x) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
      if (contrastRatio(ground, picture.pixelColor(x, y)) >= 2.0) return x;
    }
  }
  return -1;
}

// The link under the deletion warning starts where the warning's text starts, not at its text
// button's inner padding; with the keyboard on it, its focus ring shows whole beside that edge.
TEST(DeleteAccountDialogLayout, TheInfoLinkLinesUpWithTheWarningAndShowsItsFocusRing) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    for (const char* language : {"en", "zh"}) {
      SCOPED_TRACE(std::string(language) + (brightness == Brightness::dark ? " dark" : " light"));
      DialogWindow window(QSize(660, 760), brightness);
      QWidget* dialog = window.open(kDialogs[0], language);
      ASSERT_TRUE(dialog);
      auto* warning = keyed<QLabel>(dialog, "delete-account-warning");
      auto* link = keyed<QPushButton>(dialog, "delete-account-info-link");
      const auto areaOf = [dialog](QWidget* w) {
        return QRect(w->mapTo(dialog, QPoint()), w->size());
      };
      const QImage resting = dialog->grab().toImage();
      const int paragraph = leftmostInk(resting, areaOf(warning));
      const int text = leftmostInk(resting, areaOf(link));
      ASSERT_GE(paragraph, 0);
      EXPECT_LE(std::abs(text - paragraph), 2)
          << "link text at " << text << ", warning at " << paragraph;

      link->setFocus(Qt::TabFocusReason);
      drainEvents();
      const QImage focused = dialog->grab().toImage();
      const int ring = leftmostInk(focused, areaOf(link));
      EXPECT_LE(ring, text - 4) << "no ring left of the link's text";
      // The ring is not cut by the edge of the scrolling body.
      const QWidget* viewport = dialog->findChild<QScrollArea*>()->viewport();
      EXPECT_GE(link->mapTo(viewport, QPoint()).x(), 0);
      EXPECT_TRUE(viewport->rect().contains(QRect(link->mapTo(viewport, QPoint()), link->size())));
    }
  }
}

// A window too low for the dialog: the body scrolls between the title and the buttons, which
// stay whole and clear of it, and Tab scrolls the field it reaches into view.
TEST(AccountDialogLowWindow, TheBodyScrollsAndTheButtonsStayWhole) {
  struct LowCase {
    const LayoutCase& dialog;
    const char* cancel;
    const char* confirm;
    const char* lastField;  // reached by Tab from the first; none for a dialog without fields
  };
  const LowCase cases[] = {
      {kDialogs[0], "delete-account-cancel", "delete-account-submit",
       "delete-account-confirmation"},
      {kDialogs[2], "share-link-cancel", "share-link-save", "share-link-traffic-field"},
      {kDialogs[4], "share-link-qr-close", "share-link-qr-copy", nullptr},
  };
  for (const LowCase& c : cases) {
    for (const char* language : {"en", "es"}) {
      SCOPED_TRACE(std::string(c.dialog.key) + " " + language);
      DialogWindow window(QSize(660, 420));
      QWidget* dialog = window.open(c.dialog, language);
      ASSERT_TRUE(dialog);
      EXPECT_TRUE(window.root.rect().contains(rectIn(dialog, &window.root)));
      auto* scroll = dialog->findChild<QScrollArea*>();
      ASSERT_TRUE(scroll);
      EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
      expectWrappedTextsWhole(dialog);
      auto* cancel = keyed<QPushButton>(dialog, c.cancel);
      auto* confirm = keyed<QPushButton>(dialog, c.confirm);
      ASSERT_TRUE(cancel && confirm);
      expectApartAndInside({scroll, cancel, confirm}, dialog, dialog->rect());
      EXPECT_GE(cancel->height(), cancel->sizeHint().height());
      EXPECT_GE(confirm->height(), confirm->sizeHint().height());

      if (!c.lastField) continue;
      auto* last = keyed<QLineEdit>(dialog, c.lastField);
      ASSERT_TRUE(last);
      for (int i = 0; i < 20 && window.root.focusWidget() != last; ++i) {
        QTest::keyClick(window.root.focusWidget(), Qt::Key_Tab);
      }
      ASSERT_EQ(window.root.focusWidget(), last);
      EXPECT_TRUE(scroll->viewport()->rect().contains(rectIn(last, scroll->viewport())));
    }
  }
}

// A refused action and the error line it shows. Before the action the view is scrolled to its
// top, away from where that line would sit at the foot of the body or of a field's section.
struct RefusalCase {
  const char* name;
  const char* dialog;
  const char* error;
  const char* cancel;
  const char* confirm;
  std::function<void(DialogWindow&, const std::string&)> open;
  std::function<void(QWidget* dialog, QScrollArea* scroll)> refuse;
};

// Scrolls `scroll` back to its top, above the fields' ends where the refusals' lines show.
void refusalScrollToTop(QScrollArea* scroll) {
  scroll->verticalScrollBar()->setValue(0);
  drainEvents();
}

void refusalTypeOver(QWidget* dialog, const char* key, const char* text) {
  auto* field = keyed<QLineEdit>(dialog, key);
  ASSERT_TRUE(field);
  field->selectAll();
  QTest::keyClicks(field, text);
}

void openRefusalEditor(DialogWindow& window, ShareLinkEditorRequest request) {
  window.tasks.start(ignoring(showShareLinkEditorDialog(&window.root, std::move(request),
                                                        &window.clock, window.theme)),
                     "editor");
  drainEvents();
}

const RefusalCase kRefusals[] = {
    {"wrong password on deletion", "delete-account-dialog", "delete-account-error",
     "delete-account-cancel", "delete-account-submit",
     [](DialogWindow& window, const std::string& language) {
       window.tasks.start(
           ignoring(showDeleteAccountDialog(
               &window.root, language, [](std::string, std::string) { return refused(); }, {},
               window.theme)),
           "delete");
       drainEvents();
     },
     [](QWidget* dialog, QScrollArea* scroll) {
       refusalTypeOver(dialog, "delete-account-password", "secret");
       refusalTypeOver(dialog, "delete-account-confirmation", "DELETE");
       refusalScrollToTop(scroll);
       keyed<QPushButton>(dialog, "delete-account-submit")->click();
     }},
    {"share link without time", "share-link-editor", "share-link-time-error", "share-link-cancel",
     "share-link-save",
     [](DialogWindow& window, const std::string& language) {
       openRefusalEditor(window, sampleShareLinkEditorRequest(language));
     },
     [](QWidget* dialog, QScrollArea* scroll) {
       refusalTypeOver(dialog, "share-link-time-field", "0");
       refusalScrollToTop(scroll);
       keyed<QPushButton>(dialog, "share-link-save")->click();
     }},
    {"share link over the plan's traffic", "share-link-editor", "share-link-traffic-error",
     "share-link-cancel", "share-link-save",
     [](DialogWindow& window, const std::string& language) {
       openRefusalEditor(window, sampleShareLinkEditorRequest(language));
     },
     [](QWidget* dialog, QScrollArea* scroll) {
       refusalTypeOver(dialog, "share-link-traffic-field", "9999");
       refusalScrollToTop(scroll);
       keyed<QPushButton>(dialog, "share-link-save")->click();
     }},
    {"share link with the plan's traffic used up", "share-link-editor", "share-link-plan-warning",
     "share-link-cancel", "share-link-save",
     [](DialogWindow& window, const std::string& language) {
       ShareLinkEditorRequest request = sampleShareLinkEditorRequest(language);
       request.user->usedTrafficBytes = request.user->totalTrafficBytes;
       openRefusalEditor(window, std::move(request));
     },
     [](QWidget*, QScrollArea* scroll) { refusalScrollToTop(scroll); }},
};

// `widget` is whole in sight: inside every widget it is drawn in, up to `dialog`, so no scroll
// view clips it.
void expectWhollyInSight(QWidget* widget, QWidget* dialog) {
  for (QWidget* around = widget->parentWidget(); around; around = around->parentWidget()) {
    EXPECT_TRUE(around->rect().contains(rectIn(widget, around)))
        << widget->objectName().toStdString() << " outside " << around->metaObject()->className()
        << " " << around->objectName().toStdString();
    if (around == dialog) break;
  }
}

// The refusal's error line shows whole beside the buttons in a window too low for the fields,
// wherever the fields were scrolled: the pressed button visibly answers.
TEST(AccountDialogLowWindow, ARefusalShowsItsErrorLineWithoutScrolling) {
  for (const RefusalCase& c : kRefusals) {
    for (const char* language : {"en", "es", "pt"}) {
      SCOPED_TRACE(std::string(c.name) + " " + language);
      DialogWindow window(QSize(660, 420));
      c.open(window, language);
      auto* dialog = keyed<QWidget>(&window.root, c.dialog);
      ASSERT_TRUE(dialog);
      auto* scroll = dialog->findChild<QScrollArea*>();
      ASSERT_TRUE(scroll);
      c.refuse(dialog, scroll);
      drainEvents();
      drainEvents();

      EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
      auto* error = keyed<QLabel>(dialog, c.error);
      ASSERT_TRUE(error && error->isVisible());
      EXPECT_FALSE(error->text().isEmpty());
      expectWhollyInSight(error, dialog);
      expectWrappedTextsWhole(dialog);
      auto* cancel = keyed<QPushButton>(dialog, c.cancel);
      auto* confirm = keyed<QPushButton>(dialog, c.confirm);
      ASSERT_TRUE(cancel && confirm);
      EXPECT_TRUE(window.root.rect().contains(rectIn(dialog, &window.root)));
      EXPECT_GE(cancel->height(), cancel->sizeHint().height());
      EXPECT_GE(confirm->height(), confirm->sizeHint().height());
      // Beside the buttons the line takes its own room; inside the body the view clips it.
      std::vector<QWidget*> apart{scroll, cancel, confirm};
      if (!scroll->isAncestorOf(error)) apart.push_back(error);
      expectApartAndInside(apart, dialog, dialog->rect());
    }
  }
}

// Save pressed again with the error already shown (the body keeps its height) brings the field
// and its error back into view after the user scrolled away from them.
TEST(AccountDialogLowWindow, ASecondRefusedSaveShowsTheErrorAgain) {
  for (const RefusalCase* c : {&kRefusals[1], &kRefusals[2]}) {
    SCOPED_TRACE(c->name);
    DialogWindow window(QSize(660, 420));
    c->open(window, "en");
    auto* dialog = keyed<QWidget>(&window.root, c->dialog);
    ASSERT_TRUE(dialog);
    auto* scroll = dialog->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    c->refuse(dialog, scroll);
    drainEvents();
    refusalScrollToTop(scroll);
    auto* error = keyed<QLabel>(dialog, c->error);
    ASSERT_FALSE(scroll->viewport()->rect().contains(rectIn(error, scroll->viewport())));

    keyed<QPushButton>(dialog, c->confirm)->click();
    drainEvents();
    ASSERT_TRUE(error->isVisible());
    expectWhollyInSight(error, dialog);
  }
}

// With room to spare the refusal's line shows whole in every language, and nothing scrolls.
TEST(AccountDialogRoomyWindow, ARefusalShowsItsWholeErrorLine) {
  for (const RefusalCase& c : kRefusals) {
    for (const char* language : {"en", "es", "pt", "id", "zh"}) {
      for (const int width : {660, 1100}) {
        SCOPED_TRACE(std::string(c.name) + " " + language + " " + std::to_string(width));
        DialogWindow window(QSize(width, 760), Brightness::dark);
        c.open(window, language);
        auto* dialog = keyed<QWidget>(&window.root, c.dialog);
        ASSERT_TRUE(dialog);
        auto* scroll = dialog->findChild<QScrollArea*>();
        ASSERT_TRUE(scroll);
        const QPoint confirmBefore = rectIn(keyed(dialog, c.confirm), dialog).topLeft();
        c.refuse(dialog, scroll);
        drainEvents();
        drainEvents();

        auto* error = keyed<QLabel>(dialog, c.error);
        ASSERT_TRUE(error && error->isVisible());
        EXPECT_GE(error->height(), error->heightForWidth(error->width()));
        // A one-line message takes the room kept for it: the buttons stay where they were.
        const int oneLine = error->fontMetrics().lineSpacing() + error->contentsMargins().top() +
                            error->contentsMargins().bottom();
        if (error->heightForWidth(error->width()) <= oneLine) {
          EXPECT_EQ(rectIn(keyed(dialog, c.confirm), dialog).topLeft(), confirmBefore);
        }
        expectWhollyInSight(error, dialog);
        expectWrappedTextsWhole(dialog);
        expectApartAndInside(shownParts(dialog), dialog, dialog->rect());
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
      }
    }
  }
}

}  // namespace
}  // namespace halvyn::test
