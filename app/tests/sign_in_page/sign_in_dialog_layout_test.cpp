// The password-reset and device-limit dialogs on screen: in every language, at a narrow and a wide
// window, through each step of the reset, the dialog shows its whole text (a wrapped line gets
// the height its lines need, nothing scrolls while the window has the room, and the dialog
// shrinks again when its form gives way to a shorter text) and its controls stay apart inside
// it. In a low window the body scrolls between the title and the buttons, which stay whole, and
// Tab brings the control it reaches into view.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <functional>

#include "base/async/task_tracker.h"
#include "components/overlay_host.h"
#include "pages/password_reset/password_reset_dialog.h"
#include "pages/sign_in/device_limit_dialog.h"
#include "scripted_auth_api.h"
#include "services/api/api_error.h"
#include "support/keyed_widgets.h"
#include "support/layout_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "theme/halvyn_theme.h"

namespace halvyn::test {
namespace {

constexpr const char* kLayoutPassword = "Correct-Horse-42";

template <typename T>
QCoro::Task<void> ignoring(QCoro::Task<T> task) {
  co_await std::move(task);
}

// A window of the given size with the app's overlay, and the reset dialog's scripted backend.
class DialogWindow {
 public:
  explicit DialogWindow(QSize size, Brightness brightness = Brightness::light)
      : theme(buildHalvynTheme(brightness, kDefaultAccent)) {
    applyHalvynTheme(&root, theme);
    root.resize(size);
    new OverlayHost(&root, &clock, theme);
    root.show();
  }
  ~DialogWindow() {
    api->sendCode.abandon();
    api->reset.abandon();
    for (auto* sheet : root.findChildren<ModalSheet*>()) sheet->close();
    runTask(tasks.idle());
  }

  QWidget* openReset(const std::string& language) {
    tasks.start(showPasswordResetDialog(&root, language, api, &clock), "reset");
    drainEvents();
    return keyed(&root, "password-reset-dialog");
  }
  QWidget* openDeviceLimit(const std::string& language, DeviceLimitChoice choice) {
    tasks.start(ignoring(showDeviceLimitDialog(&root, language, std::move(choice))), "limit");
    drainEvents();
    return keyed(&root, "device-limit-dialog");
  }

  VirtualClock clock;
  HalvynTheme theme;
  QWidget root;
  std::shared_ptr<ScriptedAuthApi> api = std::make_shared<ScriptedAuthApi>();
  TaskTracker tasks;
};

// One state of the reset dialog, reached from a fresh one, and the control only it shows.
struct ResetStep {
  const char* name;
  std::function<void(QWidget* dialog, ScriptedAuthApi& api)> reach;
  const char* shows;
};

void fillForm(QWidget* dialog, const char* password) {
  typeInto(dialog, "password-reset-email", "someone@example.com");
  typeInto(dialog, "password-reset-code", "123456");
  typeInto(dialog, "password-reset-password", password);
}

const ResetStep kResetSteps[] = {
    {"email", [](QWidget*, ScriptedAuthApi&) {}, "password-reset-send-code"},
    {"cooldown",
     [](QWidget* dialog, ScriptedAuthApi& api) {
       typeInto(dialog, "password-reset-email", "someone@example.com");
       clickKey(dialog, "password-reset-send-code");
       api.sendCode.succeed();
     },
     "password-reset-send-code"},
    {"busy",
     [](QWidget* dialog, ScriptedAuthApi&) {
       fillForm(dialog, kLayoutPassword);
       clickKey(dialog, "password-reset-submit");
     },
     "password-reset-progress"},
    // The backend's own words, long enough to wrap onto a second line.
    {"refused",
     [](QWidget* dialog, ScriptedAuthApi& api) {
       fillForm(dialog, kLayoutPassword);
       clickKey(dialog, "password-reset-submit");
       api.reset.fail(std::make_exception_ptr(
           HALVYNApiError("AUTH_CODE_INVALID",
                          "The verification code is wrong or has expired. Request a new code "
                          "and try again.",
                          "", 400)));
     },
     "password-reset-error"},
    {"form_error",
     [](QWidget* dialog, ScriptedAuthApi&) {
       fillForm(dialog, "short");
       clickKey(dialog, "password-reset-submit");
     },
     "password-reset-error"},
    {"done",
     [](QWidget* dialog, ScriptedAuthApi& api) {
       fillForm(dialog, kLayoutPassword);
       clickKey(dialog, "password-reset-submit");
       api.reset.succeed();
     },
     "password-reset-done"},
};

DeviceLimitChoice deviceChoice(int count, std::string message = {}) {
  DeviceLimitChoice choice;
  choice.message = std::move(message);
  choice.deviceLimit = count;
  for (int i = 0; i < count; ++i) {
    DeviceSessionInfo device;
    device.id = i + 1;
    device.deviceId = "dev-" + std::to_string(i);
    device.deviceName = "Demo device " + std::to_string(i + 1);
    device.platform = i % 2 ? "android" : "windows";
    device.lastSeenAt = "2026-05-01T08:04:00Z";
    choice.activeDevices.push_back(device);
  }
  return choice;
}

// The dialog's own controls and texts, outside and inside its scrolling body; the controls laid
// inside a device's button are part of that button.
std::vector<QWidget*> shownParts(QWidget* dialog) {
  std::vector<QWidget*> parts;
  for (QWidget* w : dialog->findChildren<QWidget*>()) {
    if (qobject_cast<QAbstractButton*>(w->parentWidget())) continue;
    if (qobject_cast<QLabel*>(w) || qobject_cast<QLineEdit*>(w) ||
        qobject_cast<QAbstractButton*>(w) || qobject_cast<QProgressBar*>(w)) {
      if (w->isVisibleTo(dialog)) parts.push_back(w);
    }
  }
  return parts;
}

// The height the body of `scroll` needs at the view's width.
int neededHeight(QScrollArea* scroll) {
  QWidget* body = scroll->widget();
  return body->hasHeightForWidth() ? body->heightForWidth(scroll->viewport()->width())
                                   : body->sizeHint().height();
}

// The window has the room: the dialog shows whole, each text whole, its parts apart, and its
// body (if it has one) with no scroll bar and no empty band.
void expectWholeWithRoom(QWidget* dialog, QWidget* root) {
  EXPECT_TRUE(root->rect().contains(rectIn(dialog, root)));
  expectWrappedTextsWhole(dialog);
  expectTextsFit(dialog);
  expectApartAndInside(shownParts(dialog), dialog, dialog->rect());
  for (QScrollArea* scroll : dialog->findChildren<QScrollArea*>()) {
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << scroll->objectName().toStdString();
    EXPECT_EQ(scroll->widget()->height(), neededHeight(scroll))
        << scroll->objectName().toStdString();
  }
}

void PrintTo(const ResetStep& step, std::ostream* out) { *out << step.name; }

using ResetParam = std::tuple<ResetStep, std::string, int>;

class PasswordResetDialogLayoutTest : public ::testing::TestWithParam<ResetParam> {};

TEST_P(PasswordResetDialogLayoutTest, ShowsItsWholeTextAndKeepsItsControlsApart) {
  const auto& [step, language, width] = GetParam();
  DialogWindow window(QSize(width, 760), width > 1000 ? Brightness::dark : Brightness::light);
  QWidget* dialog = window.openReset(language);
  ASSERT_TRUE(dialog);
  step.reach(dialog, *window.api);
  drainEvents();
  drainEvents();
  ASSERT_TRUE(keyShown(dialog, step.shows));
  expectWholeWithRoom(dialog, &window.root);
}

INSTANTIATE_TEST_SUITE_P(Steps, PasswordResetDialogLayoutTest,
                         ::testing::Combine(::testing::ValuesIn(kResetSteps),
                                            ::testing::Values("en", "es", "pt", "id", "zh"),
                                            ::testing::Values(660, 1100)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param) + "_" +
                                  std::to_string(std::get<2>(info.param));
                         });

// The dialog follows its form as it changes: an error line grows it, the success text shrinks it.
TEST(PasswordResetDialogLayout, GrowsForTheErrorLineAndShrinksToTheSuccessText) {
  DialogWindow window(QSize(660, 760));
  QWidget* dialog = window.openReset("pt");
  ASSERT_TRUE(dialog);
  const int fresh = dialog->height();
  kResetSteps[3].reach(dialog, *window.api);
  drainEvents();
  EXPECT_GT(dialog->height(), fresh);
  expectWholeWithRoom(dialog, &window.root);
  fillForm(dialog, kLayoutPassword);
  clickKey(dialog, "password-reset-submit");
  window.api->reset.succeed();
  drainEvents();
  EXPECT_LT(dialog->height(), fresh);
  expectWholeWithRoom(dialog, &window.root);
}

TEST(DeviceLimitDialogLayout, ShowsItsWholeTextAndKeepsItsDevicesApart) {
  const std::string longMessage =
      "Your plan allows 4 devices at the same time and all of them are signed in. Sign out one "
      "of them to sign in on this computer.";
  for (const char* language : {"en", "pt", "zh"}) {
    for (int width : {660, 1100}) {
      for (const std::string& message : {std::string(), longMessage}) {
        SCOPED_TRACE(std::string(language) + " " + std::to_string(width) + " " +
                     message.substr(0, 10));
        DialogWindow window(QSize(width, 760));
        QWidget* dialog = window.openDeviceLimit(language, deviceChoice(4, message));
        ASSERT_TRUE(dialog);
        expectWholeWithRoom(dialog, &window.root);
      }
    }
  }
}

// In a low window the fields scroll, but a refusal's error line (of the form, or the backend's
// longer one) shows whole between them and the buttons: the pressed button visibly answers.
TEST(PasswordResetDialogLayout, ARefusalInALowWindowShowsItsErrorLineWithoutScrolling) {
  for (const int step : {3, 4}) {
    for (const char* language : {"en", "pt", "zh"}) {
      SCOPED_TRACE(std::string(kResetSteps[step].name) + " " + language);
      DialogWindow window(QSize(660, 420));
      QWidget* dialog = window.openReset(language);
      ASSERT_TRUE(dialog);
      kResetSteps[step].reach(dialog, *window.api);
      auto* scroll = keyed<QScrollArea>(dialog, "password-reset-scroll");
      scroll->verticalScrollBar()->setValue(0);
      drainEvents();
      auto* error = keyed<QLabel>(dialog, "password-reset-error");
      ASSERT_TRUE(error->isVisible());
      EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
      expectWrappedTextsWhole(dialog);
      expectApartAndInside({scroll, error, keyed(dialog, "password-reset-submit")}, dialog,
                           dialog->rect());
    }
  }
}

// Each device's icon is drawn in the theme's text colour, readable on its button in both themes.
TEST(DeviceLimitDialogLayout, EachDeviceIconStandsOutInBothThemes) {
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::light ? "light" : "dark");
    DialogWindow window(QSize(660, 760), brightness);
    QWidget* dialog = window.openDeviceLimit("en", deviceChoice(2));
    ASSERT_TRUE(dialog);
    const auto glyphs = dialog->findChildren<QWidget*>("device-limit-glyph");
    ASSERT_EQ(glyphs.size(), 2);
    const QImage picture = window.root.grab().toImage();
    const qreal ratio = picture.devicePixelRatio();
    for (QWidget* glyph : glyphs) {
      const QRect area(glyph->mapTo(&window.root, QPoint(0, 0)) * ratio, glyph->size() * ratio);
      EXPECT_GE(inkContrast(picture, area), 3.0);
    }
  }
}

// Tabs from the focused control until `target` has the keyboard.
void tabTo(QWidget* root, QWidget* target) {
  for (int i = 0; i < 30 && root->focusWidget() != target; ++i) {
    QTest::keyClick(root->focusWidget() ? root->focusWidget() : root, Qt::Key_Tab);
  }
  ASSERT_EQ(root->focusWidget(), target);
}

// A window too low for the dialog: the body scrolls between the title and the buttons, which
// stay whole and clear of it, and Tab scrolls the control it reaches into view.
TEST(SignInDialogLowWindow, TheBodyScrollsAndTheButtonsStayWhole) {
  struct LowCase {
    const char* name;
    std::function<QWidget*(DialogWindow&, const std::string&)> open;
    std::vector<const char*> buttons;
    const char* last;  // the body's last control, reached by Tab
  };
  const LowCase cases[] = {
      {"reset",
       [](DialogWindow& w, const std::string& language) {
         QWidget* dialog = w.openReset(language);
         kResetSteps[3].reach(dialog, *w.api);
         drainEvents();
         keyed(dialog, "password-reset-email")->setFocus();
         return dialog;
       },
       {"password-reset-close", "password-reset-submit"},
       "password-reset-password"},
      {"device limit",
       [](DialogWindow& w, const std::string& language) {
         return w.openDeviceLimit(language, deviceChoice(6));
       },
       {"device-limit-cancel"},
       "device-limit-device-dev-5"},
  };
  for (const LowCase& c : cases) {
    for (const char* language : {"en", "zh", "pt"}) {
      SCOPED_TRACE(std::string(c.name) + " " + language);
      DialogWindow window(QSize(660, 420), Brightness::dark);
      QWidget* dialog = c.open(window, language);
      ASSERT_TRUE(dialog);
      drainEvents();
      EXPECT_TRUE(window.root.rect().contains(rectIn(dialog, &window.root)));
      auto* scroll = dialog->findChild<QScrollArea*>();
      ASSERT_TRUE(scroll);
      EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
      expectNoSidewaysScroll(dialog);
      expectWrappedTextsWhole(dialog);
      std::vector<QWidget*> apart = {scroll};
      for (const char* key : c.buttons) {
        auto* button = keyed<QPushButton>(dialog, key);
        ASSERT_TRUE(button);
        EXPECT_GE(button->height(), button->sizeHint().height()) << key;
        apart.push_back(button);
      }
      expectApartAndInside(apart, dialog, dialog->rect());

      QWidget* last = keyed(dialog, c.last);
      ASSERT_TRUE(last);
      tabTo(&window.root, last);
      EXPECT_TRUE(scroll->viewport()->rect().contains(rectIn(last, scroll->viewport())));
    }
  }
}

}  // namespace
}  // namespace halvyn::test
