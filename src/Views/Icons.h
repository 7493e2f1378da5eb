#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace Parlandio::Views {

// The application's own symbols (SVG, compiled in), drawn in one colour. Names follow the symbol
// names the interface uses ("mic.fill", "gear", "checkmark.circle.fill", ...); an unknown name
// gives a null pixmap.
QPixmap symbolPixmap(const QString& name, const QColor& colour, int size, qreal devicePixelRatio = 1.0);
QIcon symbolIcon(const QString& name, const QColor& colour, int size = 16);
bool hasSymbol(const QString& name);

} // namespace Parlandio::Views
