#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

namespace halvyn {

// The app's icons: single-colour SVGs drawn in "currentColor", tinted when they are rendered.
// Names: overview, nodes, package, account, logs, test, settings, power, logo.
QIcon tintedIcon(const QString& name, const QColor& color);
QImage renderTintedIcon(const QString& name, const QColor& color, int size);

// The logo in the accent colour.
QImage halvynLogo(const QColor& accent, int size);

}  // namespace halvyn
