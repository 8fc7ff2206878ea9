/*
 * Icons are read from the Qt resources as SVG text, recoloured by replacing "currentColor", and
 * rasterised onto a transparent square; QIcon and logo requests both go through that one renderer.
 */
#include "theme/halvyn_icons.h"

#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QSvgRenderer>

namespace halvyn {

namespace {

// A missing file gives empty bytes, which the renderer rejects, leaving the image transparent.
// HexRgb drops the alpha, so a half-transparent red tints as #ff0000.
QByteArray tintedSvg(const QString& name, const QColor& color) {
  QFile file(QStringLiteral(":/halvyn/icons/%1.svg").arg(name));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray svg = file.readAll();
  svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
  return svg;
}

}  // namespace

QImage renderTintedIcon(const QString& name, const QColor& color, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QSvgRenderer renderer(tintedSvg(name, color));
  if (!renderer.isValid()) return image;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  return image;
}

QIcon tintedIcon(const QString& name, const QColor& color) {
  QIcon icon;
  for (int size : {16, 20, 24, 32, 48}) {
    icon.addPixmap(QPixmap::fromImage(renderTintedIcon(name, color, size)));
  }
  return icon;
}

QImage halvynLogo(const QColor& accent, int size) {
  return renderTintedIcon(QStringLiteral("logo"), accent, size);
}

}  // namespace halvyn
