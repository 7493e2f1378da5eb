/*
 * Draws the compiled-in SVG symbols in a chosen colour and supplies the small font, colour and
 * separator helpers that the views share. A symbol name becomes a resource path, the path a tinted
 * pixmap, and symbolIcon() collects such pixmaps for two screen densities.
 */
#include "Views/Icons.h"

#include "Views/Palette.h"

#include <QFile>
#include <QFontDatabase>
#include <QFrame>
#include <QPainter>
#include <QSvgRenderer>

// Resources of a static library must be registered by hand.
static void initViewResources() {
    // The macro declares a function of its own, so it must be used outside a namespace or the
    // linker would look for a namespaced one.
    Q_INIT_RESOURCE(views);
}

namespace Parlandio::Views {

namespace {
QString symbolPath(const QString& name) {
    // The static's initialiser registers the resources once, before the first path is handed out.
    static const bool registered = (initViewResources(), true);
    (void)registered;
    return QStringLiteral(":/parlandio/icons/%1.svg").arg(name);
}
} // namespace

bool hasSymbol(const QString& name) {
    return QFile::exists(symbolPath(name));
}

QPixmap symbolPixmap(const QString& name, const QColor& colour, int size, qreal devicePixelRatio) {
    QSvgRenderer renderer(symbolPath(name));
    if (!renderer.isValid() || size <= 0) return {};
    // Size 16 at ratio 1.5 gives 24 real pixels; qMax keeps a tiny ratio from rounding to none.
    int pixels = qMax(1, qRound(size * devicePixelRatio));
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
        // The symbols are drawn black; keep their shape and take the colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), colour);
    }
    // Set after painting, so the drawing above counts in real pixels.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon symbolIcon(const QString& name, const QColor& colour, int size) {
    QIcon icon;
    for (qreal ratio : {1.0, 2.0}) {
        QPixmap pixmap = symbolPixmap(name, colour, size, ratio);
        if (!pixmap.isNull()) icon.addPixmap(pixmap);
    }
    return icon;
}

QFont uiFont(int pixelSize, QFont::Weight weight, bool monospaced) {
    QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QString cssColour(const QColor& colour) {
    // Alpha is written as a fraction: 40 of 255 becomes 0.157.
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alphaF(), 0, 'f', 3);
}

QFrame* separatorLine(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setLineWidth(1);
    line->setStyleSheet("color: " + cssColour(QColor(0, 0, 0, 40)) + ";");
    return line;
}

} // namespace Parlandio::Views
