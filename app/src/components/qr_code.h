#pragma once

#include <QString>
#include <QWidget>
#include <vector>

namespace halvyn {

// A QR code's modules: `size` rows of `size` modules, true for dark.
struct QrMatrix {
  int size = 0;
  std::vector<bool> modules;  // row by row

  bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y * size + x)]; }
  bool operator==(const QrMatrix&) const = default;
};

// The QR code of `text` as UTF-8 bytes (error correction M); empty when it cannot be encoded.
QrMatrix encodeQr(const QString& text);

// Paints a QR code dark on white with a quiet zone of four modules, as large as it fits.
class QrCodeView final : public QWidget {
  Q_OBJECT

 public:
  explicit QrCodeView(const QString& text, QWidget* parent = nullptr);

  const QrMatrix& matrix() const { return _matrix; }
  QSize sizeHint() const override { return {220, 220}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return width; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QrMatrix _matrix;
};

}  // namespace halvyn
