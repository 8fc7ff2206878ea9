#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace halvyn {

enum class Brightness { light, dark };

// The colour roles every page paints with, for one brightness.
struct HalvynColorScheme {
  QColor primary;    // the accent
  QColor onPrimary;  // white
  QColor secondary;  // the accent moved 12 % toward white (dark) or black (light)
  QColor error;
  QColor primaryContainer;  // a soft accent fill for selected rows and badges
  QColor onPrimaryContainer;
  QColor surface;     // cards and filled inputs
  QColor background;  // the page
  QColor surfaceContainerHighest;
  QColor onSurface;       // body and display text
  QColor secondaryText;   // labels, chip labels
  QColor outline;         // card and input borders, dividers
  QColor outlineVariant;  // outlined-button border
  QColor mutedFill;       // disabled filled buttons, chips, switch track when off
  QColor disabledText;    // disabled text and input hints
};

// The app's visual theme for one brightness, made from the accent colour: colours, the Qt
// palette, the font families and the style sheet of the common controls.
struct HalvynTheme {
  Brightness brightness = Brightness::light;
  HalvynColorScheme colors;
  QPalette palette;
  QStringList fontFamilies;
  QString styleSheet;
};

// The accent colours the user may have chosen; the second is the default.
inline constexpr QRgb kAccentPalette[] = {0xFF0EA5E9, 0xFF2563EB, 0xFF10B981,
                                          0xFF7C3AED, 0xFFEF4444, 0xFFF59E0B};
inline constexpr QRgb kDefaultAccent = 0xFF2563EB;

// Each channel of `from` moved `t` of the way toward `to`.
QColor lerpColor(const QColor& from, const QColor& to, double t);

HalvynTheme buildHalvynTheme(Brightness brightness, QRgb accent);

}  // namespace halvyn
