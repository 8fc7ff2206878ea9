#pragma once

// Checks of what a widget test sees on screen: whether text stands out from what it is drawn
// on, whether controls overlap or leave their window, whether anything scrolls sideways.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QRect>
#include <QScrollBar>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace halvyn::test {

// The contrast ratio of two colours as the accessibility guidelines define it (1 to 21).
inline double contrastRatio(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The colour most pixels of `area` have: what the text there is drawn on.
inline QColor dominantColor(const QImage& image, QRect area = {}) {
  if (area.isNull()) area = image.rect();
  area &= image.rect();
  std::map<QRgb, int> counts;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y) | 0xFF000000u];
  }
  QRgb best = 0;
  int most = -1;
  for (const auto& [rgb, count] : counts) {
    if (count > most) best = rgb, most = count;
  }
  return QColor::fromRgb(best);
}

// How far the ink of `area` stands out: the highest contrast of any pixel against the dominant
// colour. Text that is readable reaches well above 3; dark text on dark stays near 1.
inline double inkContrast(const QImage& image, QRect area = {}) {
  if (area.isNull()) area = image.rect();
  area &= image.rect();
  const QColor ground = dominantColor(image, area);
  double best = 1;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      best = std::max(best, contrastRatio(ground, image.pixelColor(x, y)));
    }
  }
  return best;
}

// Each visible label with text under `root` is readable in `picture` (a grab of `root`).
inline void expectLabelsReadable(QWidget* root, const QImage& picture, double least = 3.0) {
  const qreal ratio = picture.devicePixelRatio();
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(root) || label->text().isEmpty()) continue;
    const QRect area(label->mapTo(root, QPoint(0, 0)) * ratio, label->size() * ratio);
    EXPECT_GE(inkContrast(picture, area), least) << label->text().toStdString();
  }
}

// Every shown wrapped text under `root` has at least the height its lines need at its width.
inline void expectWrappedTextsWhole(QWidget* root) {
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(root) || !label->wordWrap() || label->text().isEmpty()) continue;
    EXPECT_GE(label->height(), label->heightForWidth(label->width()))
        << label->objectName().toStdString() << ": " << label->text().left(40).toStdString();
  }
}

// Where `widget` lies within `root`.
inline QRect rectIn(const QWidget* widget, const QWidget* root) {
  return QRect(widget->mapTo(root, QPoint(0, 0)), widget->size());
}

// No two of `widgets` that are shown overlap, and each lies wholly inside `bounds` of `root`.
inline void expectApartAndInside(const std::vector<QWidget*>& widgets, const QWidget* root,
                                 const QRect& bounds) {
  std::vector<QWidget*> shown;
  for (QWidget* w : widgets) {
    if (w && w->isVisibleTo(root)) shown.push_back(w);
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const QRect a = rectIn(shown[i], root);
    EXPECT_TRUE(bounds.contains(a)) << shown[i]->objectName().toStdString() << " at " << a.x()
                                    << "," << a.y() << " " << a.width() << "x" << a.height();
    for (std::size_t j = i + 1; j < shown.size(); ++j) {
      EXPECT_FALSE(a.intersects(rectIn(shown[j], root)))
          << shown[i]->objectName().toStdString() << " overlaps "
          << shown[j]->objectName().toStdString();
    }
  }
}

// Nothing under `root` can be scrolled sideways.
inline void expectNoSidewaysScroll(QWidget* root) {
  for (QScrollBar* bar : root->findChildren<QScrollBar*>()) {
    if (bar->orientation() != Qt::Horizontal) continue;
    EXPECT_EQ(bar->maximum(), 0) << bar->parentWidget()->objectName().toStdString();
  }
}

// Each shown button or label with text under `root` has the room its text needs.
inline void expectTextsFit(QWidget* root) {
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
    if (!button->isVisibleTo(root) || button->text().isEmpty()) continue;
    EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
  }
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(root) || label->text().isEmpty() || label->wordWrap()) continue;
    if (label->textFormat() == Qt::RichText) continue;
    EXPECT_GE(label->contentsRect().width(),
              label->fontMetrics().horizontalAdvance(label->text()) - 1)
        << label->text().toStdString();
  }
}

}  // namespace halvyn::test
