#include "components/blurred_backdrop.h"

#include <QEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <vector>

#include "components/overlay_host.h"

namespace halvyn {

namespace {

// The widths of three boxes whose repeated mean comes closest to a Gaussian of `sigma`.
std::vector<int> boxWidths(double sigma) {
  constexpr int n = 3;
  const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1.0);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  lower = std::max(lower, 1);
  const int upper = lower + 2;
  const double mIdeal =
      (12.0 * sigma * sigma - n * lower * lower - 4.0 * n * lower - 3.0 * n) / (-4.0 * lower - 4.0);
  const int m = static_cast<int>(std::lround(mIdeal));
  std::vector<int> widths;
  for (int i = 0; i < n; ++i) widths.push_back(i < m ? lower : upper);
  return widths;
}

// One pass of a running mean over every row (or column) of a premultiplied image; pixels past the
// edges repeat the edge's pixel.
void boxPass(QImage& image, int radius, bool horizontal) {
  if (radius <= 0) return;
  const int lines = horizontal ? image.height() : image.width();
  const int length = horizontal ? image.width() : image.height();
  const qsizetype rowStride = image.bytesPerLine() / 4;
  const qsizetype step = horizontal ? 1 : rowStride;
  auto* base = reinterpret_cast<QRgb*>(image.bits());
  const int window = 2 * radius + 1;
  std::vector<QRgb> line(static_cast<std::size_t>(length));
  for (int l = 0; l < lines; ++l) {
    QRgb* start = horizontal ? base + l * rowStride : base + l;
    for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = start[i * step];
    const auto at = [&](int i) {
      return line[static_cast<std::size_t>(std::clamp(i, 0, length - 1))];
    };
    int a = 0, r = 0, g = 0, b = 0;
    for (int i = -radius; i <= radius; ++i) {
      const QRgb p = at(i);
      a += qAlpha(p);
      r += qRed(p);
      g += qGreen(p);
      b += qBlue(p);
    }
    const int half = window / 2;
    for (int i = 0; i < length; ++i) {
      start[i * step] =
          qRgba((r + half) / window, (g + half) / window, (b + half) / window, (a + half) / window);
      const QRgb in = at(i + radius + 1);
      const QRgb out = at(i - radius);
      a += qAlpha(in) - qAlpha(out);
      r += qRed(in) - qRed(out);
      g += qGreen(in) - qGreen(out);
      b += qBlue(in) - qBlue(out);
    }
  }
}

}  // namespace

QImage blurredImage(const QImage& image, double sigma) {
  if (image.isNull() || sigma <= 0) return image;
  // At a sixth of the size a sigma of 18 becomes 3: the same picture once scaled back, for a
  // thirty-sixth of the work.
  const int factor = std::max(1, static_cast<int>(sigma / 3));
  const QSize small(std::max(1, image.width() / factor), std::max(1, image.height() / factor));
  QImage work = image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                    .scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  for (const int width : boxWidths(sigma / factor)) {
    boxPass(work, (width - 1) / 2, true);
    boxPass(work, (width - 1) / 2, false);
  }
  QImage out = work.scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  out.setDevicePixelRatio(image.devicePixelRatio());
  return out;
}

BlurredBackdrop::BlurredBackdrop(QWidget* sheet, QColor barrier, double sigma)
    : QWidget(sheet), _barrier(barrier), _sigma(sigma) {
  // Clicks go to the sheet, which closes on a click outside its content.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setGeometry(sheet->rect());
  lower();
  sheet->installEventFilter(this);
  refresh();
  show();
}

bool BlurredBackdrop::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    // Taken once the pages under the sheet have been laid out for the new size.
    if (!_refreshQueued) {
      _refreshQueued = true;
      QMetaObject::invokeMethod(
          this,
          [this] {
            _refreshQueued = false;
            refresh();
          },
          Qt::QueuedConnection);
    }
  }
  return QWidget::eventFilter(watched, event);
}

void BlurredBackdrop::refresh() {
  _picture = blurredImage(_window(), _sigma * devicePixelRatioF());
  update();
}

QImage BlurredBackdrop::_window() const {
  QWidget* sheet = parentWidget();
  QWidget* root = sheet ? sheet->parentWidget() : nullptr;
  if (!root || root->size().isEmpty()) return {};
  const qreal ratio = root->devicePixelRatioF();
  QImage image(root->size() * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  // The window's own fill and drawing, then its pages; the overlay's sheets and toast are left
  // out.
  image.fill(root->palette().color(root->backgroundRole()));
  QPainter painter(&image);
  root->render(&painter, QPoint(), QRegion(), {});
  const OverlayHost* host = OverlayHost::find(root);
  for (QObject* child : root->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    if (!widget || widget->isWindow() || !widget->isVisible()) continue;
    if (widget == sheet || (host && host->contains(widget))) continue;
    // As on screen: only what fills its own background does so in the picture.
    widget->render(&painter, widget->pos(), QRegion(), QWidget::DrawChildren);
  }
  return image;
}

void BlurredBackdrop::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!_picture.isNull()) painter.drawImage(QPointF(0, 0), _picture);
  painter.fillRect(rect(), _barrier);
}

}  // namespace halvyn
