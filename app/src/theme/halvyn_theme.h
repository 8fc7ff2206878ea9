#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class QAbstractScrollArea;
class QPushButton;
class QWidget;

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

// The application's font with the theme's families.
QFont halvynFont(const HalvynTheme& theme);

// Themes `widget` and everything under it through its palette and font, which Qt hands down to
// the children, without a style sheet: widgets under a sheet are drawn through the style-sheet
// style, which keeps rule and render caches for every one of them. The window does this; the
// controls that need the sheet's borders and radii carry their own small sheets, and pages and
// dialogs built on the sheet's rules set it on their own roots (setThemedStyleSheet).
void applyHalvynTheme(QWidget* widget, const HalvynTheme& theme);

// A pop-up list or menu is a window of its own, which takes neither palette nor font from the
// widget that opens it: `popup` (and the window that holds it, for a drop-down's list) gets the
// theme's palette and font here. The sheet's rules for menus and lists reach it from its page.
void themePopup(QWidget* popup, const HalvynTheme& theme);

// The theme's style sheet followed by `own` rules on the root of a page or dialog whose controls
// are styled by the sheet. Left alone when unchanged.
void setThemedStyleSheet(QWidget* root, const HalvynTheme& theme, const QString& own = {});

// A push button of one of the sheet's variants ("filled", "outlined", "text", "chip") outside
// any sheet: the variant's rules, then `extra`, on the button itself.
void styleVariantButton(QPushButton* button, const char* variant, const HalvynTheme& theme,
                        const QString& extra = {});

// The sheet's scroll bar rules on the scroll bars of `area` themselves.
void styleScrollBars(QAbstractScrollArea* area, const HalvynTheme& theme);

}  // namespace halvyn
