/*
 * Turns a program's raw icon pixels into PNG bytes, caches them per executable path and paints
 * them in a small widget. The cache calls loadIcon, which asks the application service and encodes
 * the answer. The widget waits for the shared result, decodes it and repaints. A missing service,
 * wrong pixel data or a failed load all end the same way, with the generic icon still showing.
 */
#include "pages/routing_rules/application_icon.h"

#include <QBuffer>
#include <QPainter>

#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

constexpr int kSide = 32;
// 32 * 32 * 4 = 4096 bytes, the one length that is accepted, so the loops below stay inside the
// vector.
constexpr std::size_t kPixelBytes = kSide * kSide * 4;

QCoro::Task<ApplicationIconCache::Icon> loadIcon(
    std::shared_ptr<WindowsApplicationService> applications, std::string executablePath) {
  auto asking = applications->applicationIcon(std::move(executablePath));
  const std::optional<std::vector<std::uint8_t>> pixels = co_await std::move(asking);
  if (!pixels) co_return std::nullopt;
  co_return applicationIconPng(*pixels);
}

}  // namespace

std::optional<std::string> applicationIconPng(const std::vector<std::uint8_t>& pixels) {
  if (pixels.size() != kPixelBytes) return std::nullopt;
  // Blue, green, red, alpha in memory is Qt's 32-bit ARGB on a little-endian machine; the image
  // is copied so it does not outlive the bytes it was made over.
  QImage image(kSide, kSide, QImage::Format_ARGB32);
  for (int y = 0; y < kSide; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < kSide; ++x) {
      const std::uint8_t* p = pixels.data() + (y * kSide + x) * 4;
      // The bytes 10, 20, 30, 255 give red 30, green 20, blue 10, fully opaque.
      line[x] = qRgba(p[2], p[1], p[0], p[3]);
    }
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG") || png.isEmpty()) return std::nullopt;
  return png.toStdString();
}

std::shared_ptr<ApplicationIconCache> makeApplicationIconCache(
    std::shared_ptr<WindowsApplicationService> applications) {
  return std::make_shared<ApplicationIconCache>(
      [applications](std::string executablePath) -> QCoro::Task<ApplicationIconCache::Icon> {
        // The inner lambda is a coroutine without captures, so its task depends on nothing that
        // could be gone when it runs.
        if (!applications)
          return []() -> QCoro::Task<ApplicationIconCache::Icon> { co_return std::nullopt; }();
        return loadIcon(applications, std::move(executablePath));
      });
}

ApplicationIcon::ApplicationIcon(const std::string& executablePath, ApplicationIconCache* cache,
                                 const HalvynTheme& theme, QWidget* parent)
    : QWidget(parent), _theme(theme) {
  setFixedSize(24, 24);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // The cache pointer is used only here and not kept; without a cache the generic icon stays.
  if (cache) _await(QPointer<ApplicationIcon>(this), cache->icon(executablePath));
}

QCoro::Task<void> ApplicationIcon::_await(QPointer<ApplicationIcon> self,
                                          Shared<ApplicationIconCache::Icon> icon) {
  ApplicationIconCache::Icon png;
  try {
    png = co_await icon;
  } catch (...) {
  }
  // The widget may have been deleted while the icon loaded, as the picker replaces its rows on
  // each render.
  if (!self || !png) co_return;
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(png->data()),
                          static_cast<int>(png->size()), "PNG")) {
    co_return;
  }
  self->_image = image;
  self->update();
}

void ApplicationIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!_image.isNull()) {
    painter.drawImage(QRect(0, 0, 24, 24), _image);
    return;
  }
  // 20 pixels drawn from offset 2 leave an even margin of 2 within the 24.
  painter.drawImage(QPoint(2, 2), renderTintedIcon("apps", _theme.colors.secondaryText, 20));
}

}  // namespace halvyn
