#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QTextLayout>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "theme/halvyn_theme.h"

namespace halvyn {

// A text of the app's own (UTF-8) as Qt's.
QString qtext(const std::string& text);

// State colours: the same in both themes.
inline constexpr QRgb kStateGreen = 0xFF16A34A;
inline constexpr QRgb kStateAmber = 0xFFD97706;
inline constexpr QRgb kStateRed = 0xFFEF4444;
inline constexpr QRgb kStateOrange = 0xFFF97316;
inline constexpr QRgb kStateBlue = 0xFF2563EB;

// Font weights the components use.
inline constexpr int kWeightBold = 700;
inline constexpr int kWeightExtraBold = 800;
inline constexpr int kWeightHeaviest = 900;

inline bool isDark(const HalvynTheme& theme) { return theme.brightness == Brightness::dark; }
// The theme's roles under the names the components use.
inline QColor mutedText(const HalvynTheme& theme) { return theme.colors.secondaryText; }
inline QColor faintOutline(const HalvynTheme& theme) { return theme.colors.outline; }
inline QColor outlineColor(const HalvynTheme& theme) { return theme.colors.outlineVariant; }

// `color` with its opacity set to `opacity` (0..1).
QColor withOpacity(QColor color, double opacity);
// `top` laid over `bottom` (source-over), as one colour.
QColor over(const QColor& top, const QColor& bottom);
// `ink` taken towards black on a light background (towards white on a dark one) until it reads at
// 4.5:1 on `background` (WCAG's contrast for body text); `ink` itself when it already does.
QColor readableOn(const QColor& ink, const QColor& background, bool dark);
// The same over each of several grounds the text may stand on.
QColor readableOn(const QColor& ink, std::initializer_list<QColor> grounds, bool dark);
// The same on the theme's surface.
QColor readableOnSurface(const QColor& ink, const HalvynTheme& theme);
// "rgba(r, g, b, a)" for style sheets.
QString cssColor(const QColor& color);

// A font of the theme's families at `pixelSize` and `weight`.
QFont componentFont(const QWidget* widget, int pixelSize, int weight = 400);

// A label that shows its text as written: Qt would otherwise obey markup it finds in the text, and
// most labels show text from the backend, imported links or the core. A caller that wants markup
// sets Qt::RichText itself, with text it made itself.
QLabel* makePlainLabel(QWidget* parent);
QLabel* makePlainLabel(const QString& text, QWidget* parent);
// `text` as a tooltip that shows it as written (a tooltip obeys markup it finds in its text).
QString plainToolTip(const QString& text);

// An inline error line keeps the room of one line of its font while it shows nothing, so that
// an error coming and going does not push the controls below it (a submit button) down and up.
// Call it once the label has its font.
void reserveErrorLine(QLabel* label);

// A plain label whose colour, size and weight are its own, whatever the frame's style sheet says.
QLabel* makeTextLabel(const QString& text, const QColor& color, int pixelSize, int weight,
                      QWidget* parent);
void styleTextLabel(QLabel* label, const QColor& color, int pixelSize, int weight);

// A soft shadow under a rounded box: `blur` layers fading out, moved `dy` down.
void paintShadow(QPainter& painter, const QRectF& box, double radius, const QColor& color, int blur,
                 double dy = 1);
// A rounded box with a one-pixel border (a transparent border draws none).
void paintBox(QPainter& painter, const QRectF& box, double radius, const QBrush& fill,
              const QColor& border);
// A small picture of `size` logical pixels at `ratio` device pixels per pixel, painted once by
// `paint` (antialiased, on a transparent ground) and kept in QPixmapCache under `key`: for the
// little glyphs a list of tiles paints again and again in the same few looks.
QPixmap cachedPicture(const QString& key, const QSize& size, qreal ratio,
                      const std::function<void(QPainter&)>& paint);
// An app icon tinted `color`, `size` logical pixels square, for `widget`'s screen.
QPixmap iconPixmap(const QString& name, const QColor& color, int size, const QWidget* widget);

// One line of text laid out once and drawn from then on as drawText(rect, alignment, text)
// draws it, without shaping it again on every paint. It is laid out anew only when the text, the
// font or the width changes.
class TextLine {
 public:
  // Whether the last layout still holds for `text` in `font` cut to `width`.
  bool holds(const QString& text, const QFont& font, int width) const;
  // Lays `text` out in `font` for `device`, with an ellipsis where it is wider than `width`.
  void layOut(const QString& text, const QFont& font, int width, const QPaintDevice* device);
  // The text as laid out (with its ellipsis, if any).
  const QString& shown() const { return _shown; }
  // Draws the line aligned in `rect`; a widget painting it clips it to itself.
  void draw(QPainter& painter, const QRectF& rect, Qt::Alignment alignment) const;

 private:
  QString _text;
  QFont _font;
  int _width = -1;
  QString _shown;
  std::unique_ptr<QTextLayout> _layout;
};

// One line of text cut with an ellipsis when it does not fit.
class ElidedLabel final : public QWidget {
  Q_OBJECT

 public:
  ElidedLabel(const QString& text, const QColor& color, int pixelSize, int weight,
              QWidget* parent = nullptr);

  QString text() const { return _text; }
  void setText(const QString& text);
  QColor color() const { return _color; }
  void setAlignment(Qt::Alignment alignment);
  // The text as it fits the present width.
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont _font() const;

  QString _text;
  QColor _color;
  int _pixelSize;
  int _weight;
  Qt::Alignment _alignment = Qt::AlignLeft | Qt::AlignVCenter;
  mutable TextLine _line;
};

}  // namespace halvyn
