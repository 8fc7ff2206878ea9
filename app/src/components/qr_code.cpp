/*
 * Turns a string into a grid of dark and light modules with libqrencode, once when the view is
 * made, and paints that grid as black squares centred on a white one.
 */
#include "components/qr_code.h"

#include <qrencode.h>

#include <QPainter>
#include <memory>

namespace halvyn {

QrMatrix encodeQr(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // Byte mode: a URL is sent as its exact bytes.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  QrMatrix matrix;
  // A text that cannot be encoded leaves size 0; paintEvent then stops after the white square.
  if (!code) return matrix;
  matrix.size = code->width;
  matrix.modules.resize(static_cast<std::size_t>(code->width) * code->width);
  for (std::size_t i = 0; i < matrix.modules.size(); ++i) {
    // Only the lowest bit of libqrencode's byte is the colour; the other bits describe the
    // module's role.
    matrix.modules[i] = (code->data[i] & 1) != 0;
  }
  return matrix;
}

QrCodeView::QrCodeView(const QString& text, QWidget* parent)
    : QWidget(parent), _matrix(encodeQr(text)) {
  setObjectName("share-link-qr-code");
  setMinimumSize(160, 160);
}

void QrCodeView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int side = std::min(width(), height());
  const QRect square((width() - side) / 2, (height() - side) / 2, side, side);
  painter.fillRect(square, Qt::white);
  if (_matrix.size == 0) return;
  // Four modules of quiet zone on every side; whole pixels per module keep the edges sharp.
  const int modules = _matrix.size + 8;
  // Rounded down: a side of 220 with 25 modules gives 220 / 33 = 6, so 150 px are drawn with 35 px
  // left on each side.
  const int unit = std::max(1, side / modules);
  const int drawn = unit * _matrix.size;
  const QPoint origin(square.x() + (side - drawn) / 2, square.y() + (side - drawn) / 2);
  for (int y = 0; y < _matrix.size; ++y) {
    for (int x = 0; x < _matrix.size; ++x) {
      if (_matrix.dark(x, y)) {
        painter.fillRect(origin.x() + x * unit, origin.y() + y * unit, unit, unit, Qt::black);
      }
    }
  }
}

}  // namespace halvyn
