#pragma once

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QWidget>

namespace halvyn {

// A Gaussian blur of `image` with `sigma` in the image's own pixels, in both directions. Made
// from three box blurs at a reduced size, which is close to the true curve for the large radii
// a dialog's backdrop uses and cheap enough for a whole window.
QImage blurredImage(const QImage& image, double sigma);

// What lies under a modal sheet: a still, blurred picture of the window (its pages, not the
// sheets and toast above them) with a tinted barrier over it. It covers its parent (the sheet)
// and stays below the sheet's content; the picture is taken again when the window is resized.
class BlurredBackdrop final : public QWidget {
  Q_OBJECT

 public:
  // `sigma` is in logical pixels.
  BlurredBackdrop(QWidget* sheet, QColor barrier, double sigma);

  QColor barrier() const { return _barrier; }
  // Takes the window's picture again.
  void refresh();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage _window() const;

  QColor _barrier;
  double _sigma;
  QImage _picture;
  bool _refreshQueued = false;
};

}  // namespace halvyn
