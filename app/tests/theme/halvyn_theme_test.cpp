#include "theme/halvyn_theme.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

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
      EXPECT_EQ(theme->colors.error.rgba(), 0xFFEF4444u);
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
  EXPECT_EQ(dark.palette.color(QPalette::Window).rgba(), 0xFF09090Bu);
  EXPECT_EQ(light.palette.color(QPalette::Text).rgba(), 0xFF09090Bu);
  EXPECT_EQ(light.fontFamilies.front(), "SF Pro Text");
  EXPECT_EQ(light.fontFamilies.back(), "sans-serif");
}

// At least 40 px high with its padding, and no more than its text needs beyond that.
TEST(HalvynTheme, FilledButtonIsFortyPixelsHighWithItsPadding) {
  QWidget host;
  host.setStyleSheet(buildHalvynTheme(Brightness::light, kDefaultAccent).styleSheet);
  auto* button = new QPushButton(QStringLiteral("Dashboard"), &host);
  button->setProperty("variant", "filled");
  button->ensurePolished();
  const int height = button->sizeHint().height();
  EXPECT_GE(height, 40);
  EXPECT_LE(height, 24 + std::max(16, button->fontMetrics().height()));
}

// A page's scroll bar is drawn in the theme's colours: on a dark page, no light groove or handle.
TEST(HalvynTheme, ScrollBarsTakeTheThemeColours) {
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    const HalvynTheme theme = buildHalvynTheme(brightness, kDefaultAccent);
    QWidget host;
    host.setPalette(theme.palette);
    host.setStyleSheet(theme.styleSheet);
    host.resize(200, 200);
    auto* area = new QScrollArea(&host);
    area->setGeometry(0, 0, 200, 200);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto* content = new QWidget();
    content->setMinimumSize(180, 1000);
    area->setWidget(content);
    host.show();
    QScrollBar* bar = area->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    // The bar as it shows on the page: the host fills the window's background under it.
    const QRect rect(bar->mapTo(&host, QPoint(0, 0)), bar->size());
    const QImage image = host.grab(rect).toImage();
    ASSERT_FALSE(image.isNull());
    const double background = theme.colors.background.lightnessF();
    const double text = theme.colors.onSurface.lightnessF();
    for (int y = 0; y < image.height(); y += 4) {
      for (int x = 0; x < image.width(); ++x) {
        // Every pixel is nearer the page's lightness than the text's: the groove and handle blend
        // with the page instead of standing out in the other brightness.
        const double lightness = QColor::fromRgba(image.pixel(x, y)).lightnessF();
        ASSERT_LT(std::abs(lightness - background), std::abs(lightness - text))
            << "pixel " << x << "," << y;
      }
    }
  }
}

TEST(HalvynIcons, RenderInTheGivenColour) {
  for (const char* name :
       {"overview", "nodes", "package", "account", "logs", "test", "settings", "power"}) {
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
