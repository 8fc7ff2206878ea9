#include "theme/halvyn_theme.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "support/layout_checks.h"
#include "theme/halvyn_icons.h"

namespace halvyn {
namespace {

TEST(HalvynTheme, AccentIsPrimaryAndSecondaryLeansAway) {
  for (QRgb accent : kAccentPalette) {
    SCOPED_TRACE(QColor::fromRgba(accent).name().toStdString());
    const auto light = buildHalvynTheme(Brightness::light, accent);
    const auto dark = buildHalvynTheme(Brightness::dark, accent);
    for (const auto* theme : {&light, &dark}) {
      EXPECT_EQ(theme->colors.primary.rgba(), accent);
      EXPECT_EQ(theme->colors.onPrimary.rgba(), 0xFFFFFFFFu);
      EXPECT_EQ(theme->palette.color(QPalette::Active, QPalette::Highlight).rgba(), accent);
      EXPECT_TRUE(theme->styleSheet.contains(QColor::fromRgba(accent).name()));
    }
  }
  // 12 % of the way, channel by channel: 0x25 + (0xFF - 0x25) * 0.12 = 0x3F (dark), toward black
  // 0x25 * 0.88 = 0x21 (light).
  EXPECT_EQ(buildHalvynTheme(Brightness::dark, 0xFF2563EB).colors.secondary.rgba(), 0xFF3F76EDu);
  EXPECT_EQ(buildHalvynTheme(Brightness::light, 0xFF2563EB).colors.secondary.rgba(), 0xFF2157CFu);
}

TEST(HalvynTheme, NeutralsFollowTheBrightness) {
  struct Row {
    const char* role;
    QColor HalvynColorScheme::*field;
    QRgb light;
    QRgb dark;
  };
  const Row rows[] = {
      {"surface", &HalvynColorScheme::surface, 0xFFFFFFFF, 0xFF0F0F12},
      {"background", &HalvynColorScheme::background, 0xFFFFFFFF, 0xFF09090B},
      {"highest container", &HalvynColorScheme::surfaceContainerHighest, 0xFFFAFAFA, 0xFF161619},
      {"text", &HalvynColorScheme::onSurface, 0xFF09090B, 0xFFFAFAFA},
      {"secondary text", &HalvynColorScheme::secondaryText, 0xFF52525B, 0xFFA1A1AA},
      {"outline", &HalvynColorScheme::outline, 0xFFE6E6E9, 0xFF26262B},
      {"outline variant", &HalvynColorScheme::outlineVariant, 0xFFD4D4D8, 0xFF3A3A40},
      {"muted fill", &HalvynColorScheme::mutedFill, 0xFFF0F0F2, 0xFF1C1C20},
      {"disabled", &HalvynColorScheme::disabledText, 0xFFA1A1AA, 0xFF71717A},
  };
  const auto light = buildHalvynTheme(Brightness::light, kDefaultAccent);
  const auto dark = buildHalvynTheme(Brightness::dark, kDefaultAccent);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.role);
    EXPECT_EQ((light.colors.*row.field).rgba(), row.light);
    EXPECT_EQ((dark.colors.*row.field).rgba(), row.dark);
  }
  // Error text reads on the surface (4.5:1) in both themes.
  for (const auto* theme : {&light, &dark}) {
    EXPECT_GE(test::contrastRatio(theme->colors.error, theme->colors.surface), 4.5);
  }
  EXPECT_EQ(dark.palette.color(QPalette::Window).rgba(), 0xFF09090Bu);
  EXPECT_EQ(light.palette.color(QPalette::Text).rgba(), 0xFF09090Bu);
  EXPECT_EQ(light.fontFamilies.front(), "SF Pro Text");
  EXPECT_EQ(light.fontFamilies.back(), "sans-serif");
}

// The two ways a control gets the theme's rules: under a page that carries the whole sheet, or
// with its own rules in a window without one (the app's frame).
enum class Road { pageSheet, ownRules };

const char* roadName(Road road) { return road == Road::pageSheet ? "page sheet" : "own rules"; }

// At least 40 px high with its padding, and no more than its text needs beyond that.
TEST(HalvynTheme, FilledButtonIsFortyPixelsHighWithItsPadding) {
  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  for (Road road : {Road::pageSheet, Road::ownRules}) {
    SCOPED_TRACE(roadName(road));
    QWidget host;
    auto* button = new QPushButton(QStringLiteral("Dashboard"), &host);
    if (road == Road::pageSheet) {
      setThemedStyleSheet(&host, theme);
      button->setProperty("variant", "filled");
    } else {
      applyHalvynTheme(&host, theme);
      styleVariantButton(button, "filled", theme);
    }
    button->ensurePolished();
    const int height = button->sizeHint().height();
    EXPECT_GE(height, 40);
    EXPECT_LE(height, 24 + std::max(16, button->fontMetrics().height()));
  }
}

// A button's extra rules follow its variant's and win over them; a page's own rules likewise
// follow the theme's sheet on the page.
TEST(HalvynTheme, OwnRulesComeAfterTheThemes) {
  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  QWidget plain;
  applyHalvynTheme(&plain, theme);
  auto* roomy = new QPushButton(QStringLiteral("View all"), &plain);
  styleVariantButton(roomy, "outlined", theme);
  auto* tight = new QPushButton(QStringLiteral("View all"), &plain);
  styleVariantButton(tight, "outlined", theme,
                     QStringLiteral("QPushButton[variant=\"outlined\"] { padding: 6px 12px; }"));
  EXPECT_EQ(roomy->property("variant").toString(), "outlined");
  EXPECT_EQ(roomy->sizeHint().height() - tight->sizeHint().height(), 12);
  EXPECT_EQ(roomy->sizeHint().width() - tight->sizeHint().width(), 8);

  QWidget page;
  setThemedStyleSheet(&page, theme, QStringLiteral("QLineEdit { padding: 10px 12px; }"));
  EXPECT_TRUE(page.styleSheet().startsWith(theme.styleSheet));
  auto* field = new QLineEdit(&page);
  QWidget themed;
  setThemedStyleSheet(&themed, theme);
  auto* wide = new QLineEdit(&themed);
  EXPECT_EQ(wide->sizeHint().height() - field->sizeHint().height(), 6);
}

// Without any style sheet the theme reaches every child through the frame's font and palette.
TEST(HalvynTheme, AppliedThemeReachesChildrenWithoutASheet) {
  QWidget frame;
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    applyHalvynTheme(&frame, theme);
    auto* label = new QLabel(QStringLiteral("Tokyo 01"), &frame);
    EXPECT_TRUE(frame.styleSheet().isEmpty());
    EXPECT_EQ(label->font().families(), theme.fontFamilies);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), theme.colors.onSurface);
    EXPECT_EQ(label->palette().color(QPalette::Window), theme.colors.background);
  }
}

// A page's scroll bar is drawn in the theme's colours: on a dark page, no light groove or handle.
TEST(HalvynTheme, ScrollBarsTakeTheThemeColours) {
  for (Road road : {Road::pageSheet, Road::ownRules}) {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
      SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
      SCOPED_TRACE(roadName(road));
      const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
      QWidget host;
      host.setAutoFillBackground(true);
      applyHalvynTheme(&host, theme);
      host.resize(200, 200);
      auto* area = new QScrollArea(&host);
      area->setGeometry(0, 0, 200, 200);
      area->setFrameShape(QFrame::NoFrame);
      area->viewport()->setAutoFillBackground(false);
      if (road == Road::pageSheet) {
        setThemedStyleSheet(&host, theme);
      } else {
        styleScrollBars(area, theme);
      }
      auto* content = new QWidget();
      content->setMinimumSize(180, 1000);
      area->setWidget(content);
      host.show();
      QScrollBar* bar = area->verticalScrollBar();
      ASSERT_TRUE(bar->isVisible());
      EXPECT_EQ(bar->width(), 10);
      // The bar as it shows on the page: the host fills the window's background under it.
      const QRect rect(bar->mapTo(&host, QPoint(0, 0)), bar->size());
      const QImage image = host.grab(rect).toImage();
      ASSERT_FALSE(image.isNull());
      const double background = theme.colors.background.lightnessF();
      const double text = theme.colors.onSurface.lightnessF();
      for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); ++x) {
          // Every pixel is nearer the page's lightness than the text's: the groove and handle
          // blend with the page instead of standing out in the other brightness.
          const double lightness = QColor::fromRgba(image.pixel(x, y)).lightnessF();
          ASSERT_LT(std::abs(lightness - background), std::abs(lightness - text))
              << "pixel " << x << "," << y;
        }
      }
    }
  }
}

// The item of a menu that the keyboard (or the pointer) is on stands out from the others.
TEST(HalvynTheme, AMenusActiveItemStandsOut) {
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    // A page's menu: the page's sheet reaches it.
    QWidget page;
    setThemedStyleSheet(&page, theme);
    QMenu menu(&page);
    themePopup(&menu, theme);
    menu.addAction(QStringLiteral("Always Proxy"));
    QAction* active = menu.addAction(QStringLiteral("Always Direct"));
    menu.popup(QPoint(40, 40));
    menu.setActiveAction(active);
    const QImage shot = menu.grab().toImage();
    const auto fillOf = [&](QAction* action) {
      const QRect item = menu.actionGeometry(action);
      return shot.pixelColor(item.left() + 3, item.center().y());
    };
    EXPECT_GE(test::contrastRatio(fillOf(active), fillOf(menu.actions().front())), 1.15);
    menu.close();
  }
}

TEST(HalvynIcons, RenderInTheGivenColour) {
  // The pages' symbols among them: search, refresh, ticket, wallet, shield, payment, cancel,
  // group, flame, and the notice and error marks.
  for (const char* name : {"overview", "nodes", "package", "account", "logs", "test", "settings",
                           "power", "search", "refresh", "ticket", "wallet", "shield", "payment",
                           "cancel", "group", "flame", "info", "error"}) {
    SCOPED_TRACE(name);
    const QImage image = renderTintedIcon(name, QColor(0xEF, 0x44, 0x44), 48);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = QColor::fromRgba(image.pixel(x, y));
        if (pixel.alpha() != 255) continue;
        ++inked;
        // Overlapping anti-aliased edges may round one step off.
        EXPECT_NEAR(pixel.red(), 0xEF, 2);
        EXPECT_NEAR(pixel.green(), 0x44, 2);
        EXPECT_NEAR(pixel.blue(), 0x44, 2);
      }
    }
    EXPECT_GT(inked, 20);
  }
  const QImage logo = halvynLogo(QColor(0x10, 0xB9, 0x81), 64);
  EXPECT_EQ(QColor::fromRgba(logo.pixel(6, 32)).rgb(), qRgb(0x10, 0xB9, 0x81));
}

}  // namespace
}  // namespace halvyn
