// The settings page offscreen: it opens on the custom rules, whose view it builds only while that
// tab is shown and hands the shell's rules and callbacks on every build; its rows show the shell's
// values and ask for every change, the port editor checks the port before it asks, the LAN
// password stays masked until revealed, and the language selector and the tabs do what they say.
#include "pages/settings/settings_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>

#include "components/component_style.h"
#include "components/settings_rows.h"
#include "support/frame_window.h"
#include "support/keyed_widgets.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

class PageUi final : public ShellUi {
 public:
  void showToast(const std::string& message, const std::string& key,
                 const std::string& tone) override {
    toasts.push_back(message + " | " + key + " | " + tone);
  }
  void copyToClipboard(const std::string& text) override { clipboard.push_back(text); }
  std::vector<std::string> toasts;
  std::vector<std::string> clipboard;
};

QCoro::Task<std::optional<std::string>> answerPort(std::optional<std::string> answer) {
  co_return answer;
}
QCoro::Task<void> nothing() { co_return; }
QCoro::Task<void> waitFor(Shared<void> gate) { co_await gate; }

class SettingsPageTest : public ::testing::Test {
 protected:
  SettingsPageTest() : page(&ui, buildHalvynTheme(Brightness::light, kDefaultAccent)) {
    page.resize(1100, 900);
    props.settings.mixedPort = 20260;
    props.onStartOnBootChanged = [this](bool on) {
      calls.push_back(std::string("start on boot ") + (on ? "on" : "off"));
      return nothing();
    };
    props.onAutoConnectChanged = [this](bool on) {
      calls.push_back(std::string("auto connect ") + (on ? "on" : "off"));
    };
    props.onLanSharingChanged = [this](bool on) {
      calls.push_back(std::string("lan ") + (on ? "on" : "off"));
    };
    props.onShowLogsChanged = [this](bool on) {
      calls.push_back(std::string("logs ") + (on ? "on" : "off"));
    };
    props.onLanguageChanged = [this](std::string code) { calls.push_back("language " + code); };
    props.onSaveMixedPort = [this](int port) {
      calls.push_back("port " + std::to_string(port));
      return answerPort(portAnswer);
    };
    props.lanPassword = [] { return std::string("AbCdEfGhIjKlMnOpQrStUvWxYz012345"); };
    page.setProps(props);
    page.show();
  }

  void openTab(const char* key) {
    QTest::mouseClick(keyed<QAbstractButton>(&page, key), Qt::LeftButton);
    drainEvents();  // the tab's rows are laid out; a view that was left is gone
  }

  QLineEdit* portField() { return keyed<QLineEdit>(&page, "settings-mixed-port-field"); }
  QAbstractButton* saveButton() {
    return keyed<QAbstractButton>(&page, "settings-mixed-port-save");
  }
  QString portMessage() { return keyed<QLabel>(&page, "settings-mixed-port-message")->text(); }
  void typePort(const QString& text) {
    portField()->selectAll();
    QTest::keyClicks(portField(), text);
  }
  QAbstractButton* switchOf(const char* row) {
    return keyed<QWidget>(&page, row)->findChild<SettingsSwitch*>();
  }

  std::string lastCall() const { return calls.empty() ? "<none>" : calls.back(); }

  PageUi ui;
  SettingsPage page;
  SettingsPageProps props;
  std::vector<std::string> calls;
  std::optional<std::string> portAnswer;
};

TEST_F(SettingsPageTest, ASwitchAsksForTheChangeAndKeepsShowingTheShellsValue) {
  openTab("settings-tab-connection");
  EXPECT_EQ(page.selectedTab(), SettingsPage::Tab::connection);
  QAbstractButton* startOnBoot = switchOf("setting-start-on-boot");
  ASSERT_TRUE(startOnBoot);
  QTest::mouseClick(startOnBoot, Qt::LeftButton);
  QTest::mouseClick(switchOf("setting-auto-connect"), Qt::LeftButton);
  runTask(page.tasks().idle());
  EXPECT_EQ(calls, (std::vector<std::string>{"start on boot on", "auto connect on"}));
  EXPECT_FALSE(startOnBoot->isChecked());

  props.settings.startOnBoot = true;
  page.setProps(props);
  EXPECT_TRUE(startOnBoot->isChecked());
}

TEST_F(SettingsPageTest, ThePortEditorTakesDigitsOnlyAndSavesOnlyAChangedValidPort) {
  openTab("settings-tab-connection");
  EXPECT_EQ(portField()->text(), "20260");
  EXPECT_FALSE(saveButton()->isEnabled());
  EXPECT_EQ(portMessage(), "Restart proxy service to apply changes.");

  typePort("7a8b9c1");
  EXPECT_EQ(portField()->text(), "7891");
  EXPECT_TRUE(saveButton()->isEnabled());

  struct Case {
    const char* text;
    bool canSave;
    const char* message;
  };
  for (const Case& c :
       {Case{"70000", false, "Port must be 1-65535"}, Case{"0", false, "Port must be 1-65535"},
        Case{"20260", false, "Restart proxy service to apply changes."},
        Case{"", false, "Restart proxy service to apply changes."},
        Case{"65535", true, "Restart proxy service to apply changes."}}) {
    SCOPED_TRACE(c.text);
    portField()->clear();
    typePort(c.text);
    EXPECT_EQ(saveButton()->isEnabled(), c.canSave);
    EXPECT_EQ(portMessage(), c.message);
  }

  typePort("7891");
  QTest::mouseClick(saveButton(), Qt::LeftButton);
  runTask(page.tasks().idle());
  EXPECT_EQ(lastCall(), "port 7891");
  EXPECT_EQ(portMessage(), "Port saved. Restarting proxy core to apply changes.");
  EXPECT_FALSE(saveButton()->isEnabled());  // 7891 is the saved port now

  portAnswer = "Port save failed";
  typePort("7892");
  QTest::mouseClick(saveButton(), Qt::LeftButton);
  runTask(page.tasks().idle());
  EXPECT_EQ(portMessage(), "Port save failed");
  EXPECT_TRUE(saveButton()->isEnabled());  // the saved port stays 7891

  portAnswer = "Port {port} is already in use by another program";
  typePort("7893");
  QTest::mouseClick(saveButton(), Qt::LeftButton);
  runTask(page.tasks().idle());
  EXPECT_EQ(portMessage(), "Port 7893 is already in use by another program");
}

// A paste keeps every digit it holds: the digits are picked out before the five-character limit
// applies, and only what does not fit is refused.
TEST_F(SettingsPageTest, APastedPortKeepsAllItsDigits) {
  openTab("settings-tab-connection");
  struct Case {
    const char* before;
    bool selectAll;  // else the caret is at the end
    const char* pasted;
    const char* after;
  };
  const Case cases[] = {
      {"20260", true, "port: 8080", "8080"}, {"20260", true, "a1b2c3d4", "1234"},
      {"", false, "  65535 ", "65535"},      {"20260", true, "a1b2c3d4e5f6", "12345"},
      {"808", false, "port 01:23", "80801"}, {"8080", false, "x", "8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " + \"" + c.pasted + "\"");
    portField()->setText(c.before);
    portField()->setFocus();
    if (c.selectAll) {
      portField()->selectAll();
    } else {
      portField()->end(false);
    }
    QGuiApplication::clipboard()->setText(c.pasted);
    QTest::keyClick(portField(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(portField()->text(), c.after);
  }
}

// A paste right after the shell set the port (which the page puts in the field with its signals
// blocked) is judged against the port the field shows, not against the text it showed before.
TEST_F(SettingsPageTest, APasteAfterTheShellSetThePortKeepsWhatTheFieldShows) {
  openTab("settings-tab-connection");
  struct Case {
    int port;  // set by the shell just before the paste
    int start;
    int selected;  // digits selected from `start` on (none: the caret at `start`)
    const char* pasted;
    const char* after;
  };
  const Case cases[] = {
      {20261, 0, 0, "1", "20261"},
      {20260, 1, 2, "9999", "29960"},
      {8080, 4, 0, "80", "80808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " + \"" + c.pasted + "\"");
    // Back to the saved port, so that the field follows the shell's next one.
    portField()->setText(QString::number(props.settings.mixedPort));
    props.settings.mixedPort = c.port;
    page.setProps(props);
    ASSERT_EQ(portField()->text(), QString::number(c.port));
    portField()->setFocus();
    portField()->setSelection(c.start, c.selected);
    if (c.selected == 0) portField()->setCursorPosition(c.start);
    QGuiApplication::clipboard()->setText(c.pasted);
    QTest::keyClick(portField(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(portField()->text(), c.after);
  }
}

// A port that reaches the page after its first build (stored settings loaded later, a change from
// elsewhere) shows in the field, unless the user has typed a port of their own there.
TEST_F(SettingsPageTest, TheFieldFollowsALatePortChangeUnlessTheUserIsEditingIt) {
  openTab("settings-tab-connection");
  props.settings.mixedPort = 18080;
  page.setProps(props);
  EXPECT_EQ(portField()->text(), "18080");
  EXPECT_FALSE(saveButton()->isEnabled());

  typePort("7891");
  props.settings.mixedPort = 18081;
  page.setProps(props);
  EXPECT_EQ(portField()->text(), "7891");
  EXPECT_TRUE(saveButton()->isEnabled());
  typePort("18081");  // the port the shell holds now: nothing to save
  EXPECT_FALSE(saveButton()->isEnabled());

  // A saved port is already in the field when the shell reports it.
  typePort("7892");
  QTest::mouseClick(saveButton(), Qt::LeftButton);
  runTask(page.tasks().idle());
  props.settings.mixedPort = 7892;
  page.setProps(props);
  EXPECT_EQ(portField()->text(), "7892");
  EXPECT_EQ(portMessage(), "Port saved. Restarting proxy core to apply changes.");
}

// The tab strip: each tab's surface carries its key and slides with it; unselected, the outer
// tabs sink further than the middle one. The page opens with its tabs at rest.
TEST_F(SettingsPageTest, TheTabSurfacesSlideByTheirPlaceInTheStrip) {
  const char* ids[] = {"rules", "connection", "general"};
  const auto tab = [this](const char* id) {
    return keyed<FoldedSettingsTab>(&page, (std::string("settings-tab-") + id).c_str());
  };
  // Every tab at its own rest: the selected one raised by 9 %, the middle one sunk by 2 % and
  // the outer ones by 7 %.
  const auto resting = [&] {
    for (int i = 0; i < 3; ++i) {
      const double rest = tab(ids[i])->selected() ? -0.09 : i == 1 ? 0.02 : 0.07;
      if (std::abs(tab(ids[i])->slide() - rest) > 1e-9) return false;
    }
    return true;
  };
  EXPECT_TRUE(resting());
  const auto top = [this](const char* id) {
    const QString key = QStringLiteral("settings-tab-surface-") + id;
    auto* surface = page.findChild<QWidget*>(key);
    EXPECT_TRUE(surface) << key.toStdString();
    return surface ? surface->geometry().top() : 0;
  };
  // Selected "rules" is raised; "connection" in the middle sinks less than the outer "general".
  EXPECT_LT(top("rules"), top("connection"));
  EXPECT_LT(top("connection"), top("general"));
  openTab("settings-tab-general");
  for (int i = 0; i < 500 && !resting(); ++i) QTest::qWait(10);
  ASSERT_TRUE(resting());
  EXPECT_LT(top("general"), top("connection"));
  EXPECT_LT(top("connection"), top("rules"));
}

// Every tab's icon and label stay whole on its surface in every language, in a wide and in the
// narrowest window: a label too long to stand beside its icon ("Reglas personalizadas" at 660 px)
// goes under it instead of running off the tab's sides.
TEST_F(SettingsPageTest, TabLabelsStayOnTheirSurfacesInEveryLanguage) {
  for (const char* language : {"en", "es", "pt", "id", "zh"}) {
    for (const int width : {1100, 660}) {
      SCOPED_TRACE(std::string(language) + " " + std::to_string(width));
      props.languageCode = language;
      page.setProps(props);
      // The page inside the frame's margins of a window that wide.
      page.resize(width - 48, 900);
      drainEvents();
      for (auto* tab : keyed<QWidget>(&page, "settings-tabs")->findChildren<FoldedSettingsTab*>()) {
        SCOPED_TRACE(tab->objectName().toStdString());
        QImage image(tab->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        tab->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        const QRect surface = tab->findChild<QWidget*>()->geometry();
        // The ink: the label's and icon's colour on the tab's fill.
        const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
        const QColor ink = tab->selected() ? theme.colors.onPrimary : theme.colors.secondaryText;
        int left = image.width(), right = -1;
        for (int y = surface.top(); y <= surface.bottom() && y < image.height(); ++y) {
          for (int x = 0; x < image.width(); ++x) {
            const QColor seen = image.pixelColor(x, y);
            if (std::abs(seen.red() - ink.red()) + std::abs(seen.green() - ink.green()) +
                    std::abs(seen.blue() - ink.blue()) <
                40) {
              left = std::min(left, x);
              right = std::max(right, x);
            }
          }
        }
        ASSERT_GE(right, 0) << "no label drawn";
        // Clear of the slanted sides (at most 12 px each) on both ends.
        EXPECT_GE(left, surface.left() + 8);
        EXPECT_LE(right, surface.right() - 8);
      }
    }
  }
}

// A tab paints nothing beside its surface (its outline runs inside it), so neighbours stay 4 px
// apart; with the keyboard's wider outline too.
TEST_F(SettingsPageTest, ATabPaintsNothingBesideItsSurface) {
  QApplication::setActiveWindow(&page);
  for (const char* id : {"rules", "connection", "general"}) {
    auto* tab = keyed<FoldedSettingsTab>(&page, (std::string("settings-tab-") + id).c_str());
    for (const bool focused : {false, true}) {
      if (focused) {
        tab->setFocus(Qt::TabFocusReason);
      } else {
        page.setFocus(Qt::OtherFocusReason);
      }
      drainEvents();
      ASSERT_EQ(tab->hasFocus(), focused) << id;
      QImage image(tab->size(), QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      tab->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
      const QRect surface = tab->findChild<QWidget*>()->geometry();
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          if (x >= surface.left() && x <= surface.right()) continue;
          ASSERT_EQ(qAlpha(image.pixel(x, y)), 0)
              << id << (focused ? " focused" : "") << " at " << x << "," << y
              << " beside the surface " << surface.left() << ".." << surface.right();
        }
      }
    }
  }
}

// Enter in the port field does what Save does, with the same checks; it has nothing to save
// while the field holds the saved port.
TEST_F(SettingsPageTest, EnterInThePortFieldSavesWithSavesChecks) {
  openTab("settings-tab-connection");
  struct Case {
    const char* text;
    const char* call;  // the save asked for, or "<none>"
    const char* message;
  };
  const Case cases[] = {
      {"7891", "port 7891", "Port saved. Restarting proxy core to apply changes."},
      {"7891", "<none>", "Port saved. Restarting proxy core to apply changes."},  // saved now
      {"70000", "<none>", "Port must be 1-65535"},
      {"", "<none>", "Port must be 1-65535"},
      {"8080", "port 8080", "Port saved. Restarting proxy core to apply changes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    calls.clear();
    portField()->clear();
    typePort(c.text);
    QTest::keyClick(portField(), Qt::Key_Return);
    runTask(page.tasks().idle());
    EXPECT_EQ(lastCall(), c.call);
    EXPECT_EQ(portMessage(), c.message);
  }
  // A refused save keeps the text and shows the shell's reason.
  portAnswer = "Port save failed";
  typePort("8081");
  QTest::keyClick(portField(), Qt::Key_Enter);
  runTask(page.tasks().idle());
  EXPECT_EQ(lastCall(), "port 8081");
  EXPECT_EQ(portMessage(), "Port save failed");
  EXPECT_EQ(portField()->text(), "8081");
}

// The password's buttons stay where they are whether the password is masked, shown, or replaced
// by one of wider or narrower letters; at the narrowest window too.
TEST_F(SettingsPageTest, TheLanPasswordButtonsKeepTheirPlace) {
  openTab("settings-tab-connection");
  props.settings.lanSharing = true;
  std::string password = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  props.lanPassword = [&password] { return password; };
  page.setProps(props);
  for (const int width : {1100, 660}) {
    SCOPED_TRACE(width);
    page.resize(width, 900);
    drainEvents();
    const auto places = [this] {
      std::vector<int> xs;
      for (const char* key : {"settings-lan-password-visibility", "settings-lan-password-copy",
                              "settings-lan-password-reset"}) {
        xs.push_back(keyed<QWidget>(&page, key)->mapTo(&page, QPoint(0, 0)).x());
      }
      return xs;
    };
    const std::vector<int> masked = places();
    auto* visibility = keyed<QAbstractButton>(&page, "settings-lan-password-visibility");
    auto* label = keyed<QLabel>(&page, "settings-lan-password");
    QTest::mouseClick(visibility, Qt::LeftButton);
    for (const char* shown :
         {"AbCdEfGhIjKlMnOpQrStUvWxYz012345", "WWWWMMMMWWWWMMMM-WWWWMMMMWWWWMMM",
          "iiiilllliiiillll_iiiilllliiiilll", "mmmmwwwwmmmmwwww_mmmmwwwwmmmmwww"}) {
      SCOPED_TRACE(shown);
      password = shown;
      page.setProps(props);
      drainEvents();
      EXPECT_EQ(label->text().toStdString(), shown);
      EXPECT_EQ(places(), masked);
      // Shown whole, and the last button inside the page.
      EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
      auto* reset = keyed<QWidget>(&page, "settings-lan-password-reset");
      EXPECT_LE(reset->mapTo(&page, QPoint(reset->width(), 0)).x(), page.width());
    }
    QTest::mouseClick(visibility, Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(places(), masked);
  }
}

TEST_F(SettingsPageTest, TheLanPasswordIsMaskedUntilRevealedAndCopiedWithoutAToast) {
  openTab("settings-tab-connection");
  EXPECT_FALSE(keyShown(&page, "settings-lan-credentials"));
  props.settings.lanSharing = true;
  page.setProps(props);
  ASSERT_TRUE(keyShown(&page, "settings-lan-credentials"));
  auto* password = keyed<QLabel>(&page, "settings-lan-password");
  EXPECT_EQ(password->text(), QString(32, QLatin1Char('*')));

  QTest::mouseClick(keyed<QAbstractButton>(&page, "settings-lan-password-visibility"),
                    Qt::LeftButton);
  EXPECT_EQ(password->text(), "AbCdEfGhIjKlMnOpQrStUvWxYz012345");
  QTest::mouseClick(keyed<QAbstractButton>(&page, "settings-lan-password-copy"), Qt::LeftButton);
  EXPECT_EQ(ui.clipboard, (std::vector<std::string>{"AbCdEfGhIjKlMnOpQrStUvWxYz012345"}));
  EXPECT_TRUE(ui.toasts.empty());

  // The reset button is off while a rotation runs and back once it ended.
  Shared<void> gate;
  props.onRotateLanSharingPassword = [gate] { return waitFor(gate); };
  page.setProps(props);
  auto* reset = keyed<QAbstractButton>(&page, "settings-lan-password-reset");
  QTest::mouseClick(reset, Qt::LeftButton);
  EXPECT_FALSE(reset->isEnabled());
  gate.setValue();
  runTask(page.tasks().idle());
  EXPECT_TRUE(reset->isEnabled());
  // The keyboard is where the user left it, not on the port field.
  EXPECT_EQ(page.focusWidget(), reset);
  EXPECT_FALSE(portField()->hasFocus());

  // A revealed password stays on one line, also where it has a '-' and wide letters.
  const QString wide = QStringLiteral("WWWWMMMMWWWWMMMM-WWWWMMMMWWWWMMM");
  props.lanPassword = [wide] { return wide.toStdString(); };
  page.setProps(props);
  drainEvents();
  EXPECT_EQ(password->text(), wide);
  EXPECT_FALSE(password->wordWrap());
  EXPECT_GE(password->width(), password->fontMetrics().horizontalAdvance(wide));

  // Turned off: the password leaves the page.
  props.settings.lanSharing = false;
  page.setProps(props);
  EXPECT_TRUE(password->text().isEmpty());
}

TEST_F(SettingsPageTest, TheGeneralTabOffersTheLanguagesAndCopiesTheVersion) {
  openTab("settings-tab-general");
  EXPECT_EQ(page.selectedTab(), SettingsPage::Tab::general);
  ASSERT_TRUE(keyShown(&page, "settings-language-selector"));
  for (const char* key : {"settings-language-en", "settings-language-es", "settings-language-pt",
                          "settings-language-id", "settings-language-zh"}) {
    EXPECT_TRUE(keyShown(&page, key)) << key;
  }
  QTest::mouseClick(keyed<QAbstractButton>(&page, "settings-language-zh"), Qt::LeftButton);
  EXPECT_EQ(lastCall(), "language zh");

  props.languageCode = "zh";
  page.setProps(props);
  drainEvents();
  EXPECT_EQ(keyed<QAbstractButton>(&page, "settings-tab-general")->text(), "通用");
  QTest::mouseClick(keyed<QAbstractButton>(&page, "settings-language-en"), Qt::LeftButton);
  EXPECT_EQ(lastCall(), "language en");

  QTest::mouseClick(switchOf("setting-show-logs"), Qt::LeftButton);
  EXPECT_EQ(lastCall(), "logs on");
  QTest::mouseClick(keyed<QAbstractButton>(&page, "settings-copy-version"), Qt::LeftButton);
  EXPECT_EQ(ui.clipboard, (std::vector<std::string>{"v" HALVYN_VERSION}));
  ASSERT_EQ(ui.toasts.size(), 1u);
  EXPECT_EQ(ui.toasts[0].substr(ui.toasts[0].find(" | ")), " | version-copied | success");
}

// The switch's off state reads against the dark card: the knob stands out from the track and
// the card, the track's rim from the card. The light theme keeps its look.
TEST(SettingsSwitchLook, OffIsReadableOnTheDarkCardAndLightKeepsItsLook) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const auto contrast = [&](const QColor& a, const QColor& b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
  };
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    SettingsSwitch toggle(theme);
    const SettingsSwitch::Look off = toggle.look();
    if (brightness == Brightness::dark) {
      EXPECT_GE(contrast(off.knob, off.track), 3);
      EXPECT_GE(contrast(off.knob, theme.colors.surface), 4.5);
      EXPECT_GE(contrast(off.border, theme.colors.surface), 2.5);
    } else {
      EXPECT_EQ(off.track, theme.colors.mutedFill);
      EXPECT_EQ(off.border, theme.colors.outlineVariant);
      EXPECT_EQ(off.knob, theme.colors.surface);
    }
    toggle.setChecked(true);
    EXPECT_EQ(toggle.look().track, theme.colors.primary);
    EXPECT_EQ(toggle.look().knob, theme.colors.onPrimary);
  }
}

// A switch reached by the keyboard shows a ring in the accent colour with a gap of the
// background between it and the track, so it reads beside an "on" track of the same colour; a
// click shows none.
TEST(SettingsSwitchLook, TheKeyboardFocusRingStandsApartFromTheTrack) {
  const auto distance = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
  };
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    for (const bool on : {true, false}) {
      SCOPED_TRACE(std::string(brightness == Brightness::dark ? "dark" : "light") +
                   (on ? " on" : " off"));
      const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
      QWidget card;
      card.setAutoFillBackground(true);
      QPalette palette = card.palette();
      palette.setColor(QPalette::Window, theme.colors.surface);
      card.setPalette(palette);
      auto* away = new QLineEdit(&card);
      away->setGeometry(0, 40, 60, 20);
      auto* toggle = new SettingsSwitch(theme, &card);
      toggle->resize(toggle->sizeHint());
      toggle->setChecked(on);
      card.resize(100, 60);
      card.show();
      QApplication::setActiveWindow(&card);
      ASSERT_TRUE(QTest::qWaitForWindowActive(&card));
      away->setFocus(Qt::OtherFocusReason);
      drainEvents();

      const int middle = toggle->width() / 2;
      // Just inside the ring's stroke, and between the ring and the track.
      const auto sample = [&] {
        const QImage image = card.grab(toggle->geometry()).toImage();
        return std::pair{image.pixelColor(middle, 1), image.pixelColor(middle, 3)};
      };
      toggle->setFocus(Qt::TabFocusReason);
      drainEvents();
      ASSERT_TRUE(toggle->hasFocus());
      auto [ring, gap] = sample();
      EXPECT_LE(distance(ring, theme.colors.primary), 60) << ring.name().toStdString();
      EXPECT_GE(distance(gap, theme.colors.primary), 150) << gap.name().toStdString();

      away->setFocus(Qt::OtherFocusReason);
      toggle->setFocus(Qt::MouseFocusReason);
      drainEvents();
      std::tie(ring, gap) = sample();
      EXPECT_GE(distance(ring, theme.colors.primary), 150) << ring.name().toStdString();
    }
  }
}

AccountDomainRule websiteRule(std::int64_t id, const std::string& domain, RoutingAction action) {
  AccountDomainRule rule;
  rule.id = id;
  rule.domain = rule.displayDomain = domain;
  rule.action = action;
  return rule;
}

// The rule titles of one of the view's lists, in order.
std::vector<std::string> listed(QWidget* root, const char* list) {
  std::vector<std::string> titles;
  for (auto* title : keyed<QWidget>(root, list)->findChildren<ElidedLabel*>("routing-rule-title")) {
    titles.push_back(title->text().toStdString());
  }
  return titles;
}

TEST_F(SettingsPageTest, OpensOnTheCustomRulesWithTheShellsRulesAndCallbacks) {
  // The strip: the rules first, then connection and general.
  std::vector<std::string> strip;
  for (auto* tab : keyed<QWidget>(&page, "settings-tabs")->findChildren<FoldedSettingsTab*>()) {
    strip.push_back(tab->objectName().toStdString() + " " + tab->text().toStdString());
  }
  EXPECT_EQ(strip, (std::vector<std::string>{"settings-tab-rules Custom Rules",
                                             "settings-tab-connection Connection",
                                             "settings-tab-general General"}));
  EXPECT_EQ(page.selectedTab(), SettingsPage::Tab::rules);
  EXPECT_FALSE(keyed<QWidget>(&page, "settings-tab-rules")->accessibleDescription().isEmpty());
  ASSERT_TRUE(keyShown(&page, "routing-rules-page"));
  EXPECT_FALSE(keyShown(&page, "settings-connection-card"));
  // Read-only until the shell says otherwise.
  EXPECT_FALSE(keyed<QWidget>(&page, "routing-add-proxy")->isEnabled());

  props.routingStatus = "synced";
  props.routingEditable = true;
  props.routingSnapshot.revision = 3;
  props.routingSnapshot.rules = {websiteRule(1, "example.org", RoutingAction::proxy)};
  props.onAddWebsiteRule = [this](RoutingAction action) {
    calls.push_back("add " + std::string(apiValue(action)));
  };
  props.onDeleteWebsiteRule = [this](AccountDomainRule rule) {
    calls.push_back("delete " + rule.domain);
  };
  page.setProps(props);
  drainEvents();
  EXPECT_EQ(keyed<QLabel>(&page, "routing-status")->text(), "Rules synced");
  EXPECT_EQ(listed(&page, "routing-websites-proxy"), std::vector<std::string>{"example.org"});
  QTest::mouseClick(keyed<QAbstractButton>(&page, "routing-add-direct"), Qt::LeftButton);
  EXPECT_EQ(lastCall(), "add DIRECT");

  // A build that changes nothing the view shows (a traffic tick) keeps its widgets, and a press
  // reaches the newest callback.
  QWidget* row = keyed<QWidget>(&page, "routing-websites-proxy");
  props.onDeleteWebsiteRule = [this](AccountDomainRule rule) {
    calls.push_back("delete (newest) " + rule.domain);
  };
  page.setProps(props);
  drainEvents();
  EXPECT_EQ(keyed<QWidget>(&page, "routing-websites-proxy"), row);
  auto* remove = row->findChild<QAbstractButton*>("routing-rule-delete");
  ASSERT_TRUE(remove);
  QTest::mouseClick(remove, Qt::LeftButton);
  EXPECT_EQ(lastCall(), "delete (newest) example.org");

  // The shell's answer: the rule moved to the direct list.
  props.routingSnapshot.revision = 4;
  props.routingSnapshot.rules = {websiteRule(1, "example.org", RoutingAction::direct)};
  page.setProps(props);
  drainEvents();
  EXPECT_TRUE(listed(&page, "routing-websites-proxy").empty());
  EXPECT_EQ(listed(&page, "routing-websites-direct"), std::vector<std::string>{"example.org"});
}

// The tabs show the keyboard's focus, the selected one too; a click leaves none behind.
TEST_F(SettingsPageTest, TheTabsShowTheKeyboardFocus) {
  QApplication::setActiveWindow(&page);
  for (const char* key : {"settings-tab-rules", "settings-tab-general"}) {
    SCOPED_TRACE(key);
    auto* tab = keyed<QAbstractButton>(&page, key);
    expectKeyboardFocusShows(&page, tab);
  }
  page.setFocus(Qt::OtherFocusReason);
  openTab("settings-tab-connection");
  EXPECT_FALSE(keyed<QAbstractButton>(&page, "settings-tab-connection")->hasFocus());
}

// In a low window the page scrolls with the app's slim scroll bar (no arrows), in both themes.
TEST_F(SettingsPageTest, ALowWindowScrollsWithTheSlimScrollBar) {
  page.resize(660, 480);
  openTab("settings-tab-general");
  auto* frame = page.findChild<QScrollArea*>();
  ASSERT_NE(frame, nullptr);
  for (Brightness brightness : {Brightness::dark, Brightness::light}) {
    page.setTheme(buildHalvynTheme(brightness, kDefaultAccent));
    drainEvents();
    QScrollBar* bar = frame->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->width(), 10);
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = Qt::Vertical;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.pageStep = bar->pageStep();
    const QRect arrow = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option,
                                                     QStyle::SC_ScrollBarAddLine, bar);
    EXPECT_TRUE(arrow.isEmpty());
  }
}

TEST_F(SettingsPageTest, TheRulesViewLivesOnlyWhileItsTabIsShown) {
  ASSERT_TRUE(page.routingRulesPage());
  page.routingRulesPage()->setView(RoutingRulesView::applications);
  openTab("settings-tab-connection");
  EXPECT_FALSE(page.routingRulesPage());
  EXPECT_FALSE(page.findChild<QWidget*>("routing-rules-page"));
  EXPECT_TRUE(keyShown(&page, "settings-connection-card"));

  // Built again on return, starting on the websites, with the page's theme.
  page.setTheme(buildHalvynTheme(Brightness::dark, kDefaultAccent));
  openTab("settings-tab-rules");
  ASSERT_TRUE(page.routingRulesPage());
  EXPECT_EQ(page.routingRulesPage()->view(), RoutingRulesView::websites);
  EXPECT_TRUE(keyShown(&page, "routing-websites"));
  EXPECT_FALSE(keyShown(&page, "settings-connection-card"));
  EXPECT_FALSE(page.findChild<QWidget*>("release-update-details"));
}

// Both themes, every language, at the window's widest and narrowest: the page fits the width it
// is given. HALVYN_SETTINGS_SHOTS names a folder to keep the pictures in.
TEST(SettingsPageLook, FitsEveryWidthThemeAndLanguage) {
  const QString shots = qEnvironmentVariable("HALVYN_SETTINGS_SHOTS");
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    for (const char* language : {"en", "zh", "es", "pt", "id"}) {
      for (const int width : {1100, 660}) {
        for (const auto tab : {SettingsPage::Tab::rules, SettingsPage::Tab::connection,
                               SettingsPage::Tab::general}) {
          const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
          QWidget frame;
          styleAsAppFrame(frame, theme);
          auto* column = new QVBoxLayout(&frame);
          column->setContentsMargins(24, 16, 24, 0);
          PageUi ui;
          auto* page = new SettingsPage(&ui, theme, &frame);
          column->addWidget(page);
          SettingsPageProps props;
          props.languageCode = language;
          props.settings.lanSharing = true;
          props.settings.autoConnect = true;
          props.lanPassword = [] { return std::string("AbCdEfGhIjKlMnOpQrStUvWxYz012345"); };
          props.routingStatus = "synced";
          props.routingEditable = true;
          props.routingSnapshot.rules = {
              websiteRule(1, "news.example.org", RoutingAction::proxy),
              websiteRule(2, "a-rather-long-subdomain.bank.example", RoutingAction::direct)};
          ReleaseUpdateInfo release;
          release.hasUpdate = true;
          release.latestVersion = "1.7.0";
          release.latestBuild = 2026121001;
          release.downloadUrl = "https://download.example.net/halvyn-1.7.0.exe";
          release.updateLevel = "recommended";
          release.releaseNotes =
              "Faster connections on congested networks, a clearer node list and fixes for the "
              "system proxy after sleep.";
          props.releaseUpdate = release;
          props.onInstallRelease = [](ReleaseUpdateInfo) -> QCoro::Task<void> { co_return; };
          props.onOpenDownloadCenter = [] {};
          page->setProps(props);
          page->selectTab(tab);
          frame.resize(width, 760);
          frame.show();
          drainEvents();
          const std::string name = std::string(brightness == Brightness::dark ? "dark" : "light") +
                                   "_" + language + "_" + std::to_string(width) +
                                   (tab == SettingsPage::Tab::rules        ? "_rules"
                                    : tab == SettingsPage::Tab::connection ? "_connection"
                                                                           : "_general");
          SCOPED_TRACE(name);
          EXPECT_LE(page->minimumSizeHint().width(), width - 48);
          // The tab strip and the rows' controls at the right end stay inside the page.
          for (const char* key : {"settings-lan-password-reset", "settings-mixed-port-save",
                                  "settings-tab-general", "routing-websites-proxy"}) {
            auto* control = page->findChild<QWidget*>(key);
            if (!control || !control->isVisibleTo(page)) continue;
            EXPECT_LE(control->mapTo(page, QPoint(control->width(), 0)).x(), page->width()) << key;
          }
          if (!shots.isEmpty()) {
            QDir().mkpath(shots);
            EXPECT_TRUE(
                frame.grab().save(QDir(shots).filePath(QString::fromStdString(name) + ".png")));
          }
        }
      }
    }
  }
}

// A window narrowed from the rule lists side by side to one above the other: the page follows it
// down, its tabs and lists inside the window.
TEST(SettingsPageLook, TheRulesTabFollowsAWindowNarrowedPastTheListsSideBySide) {
  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  QWidget frame;
  auto* column = new QVBoxLayout(&frame);
  column->setContentsMargins(24, 16, 24, 0);
  PageUi ui;
  auto* page = new SettingsPage(&ui, theme, &frame);
  column->addWidget(page);
  SettingsPageProps props;
  props.routingStatus = "synced";
  props.routingEditable = true;
  props.routingSnapshot.rules = {websiteRule(1, "news.example.org", RoutingAction::proxy)};
  page->setProps(props);
  frame.show();
  for (const int width : {1100, 900, 660}) {
    SCOPED_TRACE(width);
    frame.resize(width, 760);
    drainEvents();
    for (const char* key : {"settings-tab-general", "routing-websites-proxy"}) {
      auto* control = keyed<QWidget>(page, key);
      EXPECT_LE(control->mapTo(page, QPoint(control->width(), 0)).x(), page->width()) << key;
    }
  }
}

}  // namespace
}  // namespace halvyn::test
