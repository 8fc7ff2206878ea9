#include "theme/halvyn_theme.h"

#include <QAbstractScrollArea>
#include <QPushButton>
#include <QScrollBar>
#include <QWidget>
#include <QtMath>

namespace halvyn {

namespace {

struct Neutrals {
  QRgb surface, background, surfaceContainerHighest, onSurface, secondaryText, outline,
      outlineVariant, mutedFill, disabledText;
};

constexpr Neutrals kLight{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFAFAFA, 0xFF09090B, 0xFF52525B,
                          0xFFE6E6E9, 0xFFD4D4D8, 0xFFF0F0F2, 0xFFA1A1AA};
constexpr Neutrals kDark{0xFF0F0F12, 0xFF09090B, 0xFF161619, 0xFFFAFAFA, 0xFFA1A1AA,
                         0xFF26262B, 0xFF3A3A40, 0xFF1C1C20, 0xFF71717A};

QString css(const QColor& color) { return color.name(QColor::HexRgb); }

// The rules of one kind of push button, picked through its dynamic "variant" property. A style
// sheet's min-height leaves out the padding: 16 px of content and 12 px above and below make a
// filled button 40 px high at least.
//
// Filled and text buttons show the focus as a 2 px ring in the text's ink: at rest the fill sits
// 2 px in from the edge, and focused a border takes those 2 px, so the button keeps its size and
// its fill its place; the ring takes the place of the style's dotted focus frame. They take the
// focus from the keyboard only (markFilledButton and the like), so the ring is the keyboard's.
QString buttonRules(const HalvynColorScheme& c, QLatin1String variant) {
  if (variant == QLatin1String("filled")) {
    return QStringLiteral(
               "QPushButton[variant=\"filled\"] { background: %1; color: %2; border: none; "
               "min-height: 16px; margin: 2px; padding: 10px 16px; border-radius: 8px; "
               "outline: none; }\n"
               "QPushButton[variant=\"filled\"]:focus { border: 2px solid %5; margin: 0px; "
               "border-radius: 10px; }\n"
               "QPushButton[variant=\"filled\"]:disabled { background: %3; color: %4; }\n")
        .arg(css(c.primary), css(c.onPrimary), css(c.mutedFill), css(c.disabledText),
             css(c.onSurface));
  }
  if (variant == QLatin1String("outlined")) {
    return QStringLiteral(
               "QPushButton[variant=\"outlined\"] { background: transparent; color: %1; "
               "border: 1px solid %2; padding: 12px 16px; border-radius: 8px; outline: none; }\n"
               "QPushButton[variant=\"outlined\"]:focus { border: 2px solid %1; "
               "padding: 11px 15px; }\n")
        .arg(css(c.onSurface), css(c.outlineVariant));
  }
  if (variant == QLatin1String("text")) {
    return QStringLiteral(
               "QPushButton[variant=\"text\"] { background: transparent; color: %1; "
               "border: none; margin: 2px; padding: 6px 8px; outline: none; }\n"
               "QPushButton[variant=\"text\"]:focus { border: 2px solid %2; margin: 0px; "
               "border-radius: 8px; }\n"
               // A disabled one (a link counting down) stops looking like a link.
               "QPushButton[variant=\"text\"]:disabled { color: %3; }\n")
        .arg(css(c.primary), css(c.onSurface), css(c.disabledText));
  }
  if (variant == QLatin1String("chip")) {
    // A chip shows the focus as the others do, a 2 px ring in the text's ink (the accent on a
    // chosen chip) over the edge of its fill, the padding giving way so that it keeps its size;
    // no style's focus frame.
    return QStringLiteral(
               "QPushButton[variant=\"chip\"] { background: %1; color: %2; font-weight: 600; "
               "border: none; border-radius: 8px; padding: 6px 10px; outline: none; }\n"
               "QPushButton[variant=\"chip\"]:checked { color: %3; font-weight: 700; }\n"
               "QPushButton[variant=\"chip\"]:focus { border: 2px solid %4; "
               "padding: 4px 8px; }\n"
               "QPushButton[variant=\"chip\"]:checked:focus { border-color: %3; }\n")
        .arg(css(c.mutedFill), css(c.secondaryText), css(c.primary), css(c.onSurface));
  }
  return {};
}

// Scroll bars: a thin rounded handle on the page itself, in both brightnesses.
QString scrollBarRules(const HalvynColorScheme& c) {
  return QStringLiteral(
             "QScrollBar { background: transparent; border: none; margin: 0px; }\n"
             "QScrollBar:vertical { width: 10px; }\n"
             "QScrollBar:horizontal { height: 10px; }\n"
             "QScrollBar::handle { background: %1; border-radius: 3px; margin: 2px; }\n"
             "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %2; }\n"
             "QScrollBar::handle:vertical { min-height: 32px; }\n"
             "QScrollBar::handle:horizontal { min-width: 32px; }\n"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; "
             "background: transparent; }\n"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n")
      .arg(css(c.outlineVariant), css(c.disabledText));
}

// Pop-up lists, menus and tooltips are windows of their own: the sheet gives them the page's
// surface, ink and outline, as the in-window menus have. The item the pointer or the keyboard is
// on takes the accent's container tint, which stands out from the surface in both themes.
QString popupRules(const HalvynColorScheme& c) {
  return QStringLiteral(
             "QMenu { background: %1; color: %2; border: 1px solid %3; padding: 6px; }\n"
             "QMenu::item { background: transparent; color: %2; padding: 8px 16px 8px 10px; "
             "border-radius: 6px; }\n"
             "QMenu::item:selected { background: %6; }\n"
             "QMenu::item:disabled { color: %5; }\n"
             "QMenu::icon { padding-left: 10px; }\n"
             "QMenu::separator { height: 1px; background: %3; margin: 4px 6px; }\n"
             "QComboBox QAbstractItemView { background: %1; color: %2; border: 1px solid %3; "
             "outline: none; padding: 4px; selection-background-color: %6; "
             "selection-color: %2; }\n"
             "QToolTip { background: %4; color: %2; border: 1px solid %3; padding: 4px 6px; }\n")
      .arg(css(c.surface), css(c.onSurface), css(c.outline), css(c.surfaceContainerHighest),
           css(c.disabledText), css(c.primaryContainer));
}

QString styleSheetFor(const HalvynColorScheme& c, const QStringList& families) {
  QStringList quoted;
  for (const auto& family : families) {
    quoted << (family == QLatin1String("sans-serif") ? family : "\"" + family + "\"");
  }
  // Buttons and cards pick their look through a dynamic "variant" property, so a page asks for
  // a kind of control instead of styling each one.
  return QStringLiteral(
             "* { font-family: %1; }\n"
             "QWidget { color: %2; }\n")
             .arg(quoted.join(", "), css(c.onSurface)) +
         buttonRules(c, QLatin1String("filled")) + buttonRules(c, QLatin1String("outlined")) +
         buttonRules(c, QLatin1String("text")) +
         QStringLiteral(
             "QFrame[variant=\"card\"] { background: %1; border: 1px solid %2; "
             "border-radius: 10px; margin: 0px; }\n")
             .arg(css(c.surface), css(c.outline)) +
         buttonRules(c, QLatin1String("chip")) +
         QStringLiteral(
             "QLineEdit, QPlainTextEdit { background: %1; border: 1px solid %2; "
             "border-radius: 8px; padding: 13px 14px; }\n"
             "QLineEdit:focus, QPlainTextEdit:focus { border: 1px solid %3; }\n"
             "QLabel[variant=\"secondary\"] { color: %4; }\n")
             .arg(css(c.surface), css(c.outline), css(c.primary), css(c.secondaryText)) +
         popupRules(c) + scrollBarRules(c);
}

}  // namespace

QColor lerpColor(const QColor& from, const QColor& to, double t) {
  const auto mix = [t](int a, int b) { return qRound(a + (b - a) * t); };
  return QColor(mix(from.red(), to.red()), mix(from.green(), to.green()),
                mix(from.blue(), to.blue()), mix(from.alpha(), to.alpha()));
}

HalvynTheme buildHalvynTheme(Brightness brightness, QRgb accent) {
  const bool dark = brightness == Brightness::dark;
  const Neutrals& n = dark ? kDark : kLight;
  const QColor seed = QColor::fromRgba(accent);

  HalvynTheme theme;
  theme.brightness = brightness;
  HalvynColorScheme& c = theme.colors;
  c.primary = seed;
  c.onPrimary = Qt::white;
  c.secondary = lerpColor(seed, dark ? QColor(Qt::white) : QColor(Qt::black), 0.12);
  // Error text stands on the surface: the light theme takes a deeper red that reads there.
  c.error = QColor::fromRgba(dark ? 0xFFEF4444 : 0xFFDC2626);
  // The container roles come from the seed: a light tint of it on light pages, a deep shade of
  // it on dark ones.
  c.primaryContainer =
      dark ? lerpColor(seed, QColor(Qt::black), 0.6) : lerpColor(seed, QColor(Qt::white), 0.85);
  c.onPrimaryContainer =
      dark ? lerpColor(seed, QColor(Qt::white), 0.8) : lerpColor(seed, QColor(Qt::black), 0.6);
  c.surface = QColor::fromRgba(n.surface);
  c.background = QColor::fromRgba(n.background);
  c.surfaceContainerHighest = QColor::fromRgba(n.surfaceContainerHighest);
  c.onSurface = QColor::fromRgba(n.onSurface);
  c.secondaryText = QColor::fromRgba(n.secondaryText);
  c.outline = QColor::fromRgba(n.outline);
  c.outlineVariant = QColor::fromRgba(n.outlineVariant);
  c.mutedFill = QColor::fromRgba(n.mutedFill);
  c.disabledText = QColor::fromRgba(n.disabledText);

  QPalette& p = theme.palette;
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, c.background);
    p.setColor(group, QPalette::WindowText, c.onSurface);
    p.setColor(group, QPalette::Base, c.surface);
    p.setColor(group, QPalette::AlternateBase, c.surfaceContainerHighest);
    p.setColor(group, QPalette::Text, c.onSurface);
    p.setColor(group, QPalette::PlaceholderText, c.disabledText);
    p.setColor(group, QPalette::Button, c.surface);
    p.setColor(group, QPalette::ButtonText, c.onSurface);
    p.setColor(group, QPalette::Highlight, c.primary);
    p.setColor(group, QPalette::HighlightedText, c.onPrimary);
    p.setColor(group, QPalette::Link, c.primary);
    p.setColor(group, QPalette::ToolTipBase, c.surfaceContainerHighest);
    p.setColor(group, QPalette::ToolTipText, c.onSurface);
    p.setColor(group, QPalette::Mid, c.outline);
    p.setColor(group, QPalette::Midlight, c.outlineVariant);
  }
  p.setColor(QPalette::Disabled, QPalette::Window, c.background);
  p.setColor(QPalette::Disabled, QPalette::Base, c.mutedFill);
  p.setColor(QPalette::Disabled, QPalette::Button, c.mutedFill);
  p.setColor(QPalette::Disabled, QPalette::WindowText, c.disabledText);
  p.setColor(QPalette::Disabled, QPalette::Text, c.disabledText);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, c.disabledText);
  p.setColor(QPalette::Disabled, QPalette::Highlight, c.mutedFill);

  theme.fontFamilies = {"SF Pro Text", "Segoe UI Variable Text", "Segoe UI",  "Roboto",
                        "PingFang SC", "Microsoft YaHei UI",     "sans-serif"};
  theme.styleSheet = styleSheetFor(c, theme.fontFamilies);
  return theme;
}

QFont halvynFont(const HalvynTheme& theme) {
  // Only the families are set: size and weight stay the application's, as under the sheet.
  QFont font;
  font.setFamilies(theme.fontFamilies);
  return font;
}

void applyHalvynTheme(QWidget* widget, const HalvynTheme& theme) {
  // Either set again unchanged still walks every child; the window is themed on every update.
  if (!widget->testAttribute(Qt::WA_SetPalette) || widget->palette() != theme.palette) {
    widget->setPalette(theme.palette);
  }
  if (!widget->testAttribute(Qt::WA_SetFont) || widget->font().families() != theme.fontFamilies) {
    widget->setFont(halvynFont(theme));
  }
}

void themePopup(QWidget* popup, const HalvynTheme& theme) {
  if (QWidget* window = popup->window(); window != popup) applyHalvynTheme(window, theme);
  applyHalvynTheme(popup, theme);
}

void setThemedStyleSheet(QWidget* root, const HalvynTheme& theme, const QString& own) {
  const QString sheet = theme.styleSheet + own;
  // A sheet set again re-polishes the whole subtree even when nothing changed.
  if (root->styleSheet() != sheet) root->setStyleSheet(sheet);
}

void styleVariantButton(QPushButton* button, const char* variant, const HalvynTheme& theme,
                        const QString& extra) {
  if (button->property("variant").toString() != QLatin1String(variant)) {
    button->setProperty("variant", QString::fromLatin1(variant));
  }
  const QString sheet = buttonRules(theme.colors, QLatin1String(variant)) + extra;
  if (button->styleSheet() != sheet) button->setStyleSheet(sheet);
}

void styleScrollBars(QAbstractScrollArea* area, const HalvynTheme& theme) {
  const QString sheet = scrollBarRules(theme.colors);
  for (QScrollBar* bar : {area->verticalScrollBar(), area->horizontalScrollBar()}) {
    if (bar->styleSheet() != sheet) bar->setStyleSheet(sheet);
  }
}

}  // namespace halvyn
