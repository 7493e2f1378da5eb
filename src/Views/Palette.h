#pragma once

#include <QColor>
#include <QFont>

class QFrame;
class QWidget;

namespace Parlandio::Views {

// The application's colours, in sRGB. The first-run setup calls them its brand palette; the
// overlay, the settings and the model list use the same values.
namespace Palette {
inline QColor srgb(double red, double green, double blue, double alpha = 1.0) {
    return QColor::fromRgbF(float(red), float(green), float(blue), float(alpha));
}
inline const QColor& brandOrange() {
    static const QColor colour = srgb(0.91, 0.455, 0.231);
    return colour;
}
inline const QColor& brandOrangeLight() {
    static const QColor colour = srgb(0.984, 0.573, 0.235);
    return colour;
}
inline const QColor& brandTeal() {
    static const QColor colour = srgb(0.078, 0.722, 0.651);
    return colour;
}
inline const QColor& brandCream() {
    static const QColor colour = srgb(1.0, 0.984, 0.961);
    return colour;
}
inline const QColor& brandAnthrazit() {
    static const QColor colour = srgb(0.102, 0.102, 0.18);
    return colour;
}
inline const QColor& brandSlate500() {
    static const QColor colour = srgb(0.392, 0.455, 0.545);
    return colour;
}
// The overlay's secondary text.
inline const QColor& overlaySecondary() {
    static const QColor colour = srgb(0.796, 0.835, 0.882);
    return colour;
}
// Stand-ins for the platform's named colours.
inline QColor systemGreen() {
    return QColor(52, 199, 89);
}
inline QColor systemRed() {
    return QColor(255, 59, 48);
}
inline QColor systemOrange() {
    return QColor(255, 149, 0);
}
inline QColor systemBlue() {
    return QColor(0, 122, 255);
}
inline QColor systemGrey() {
    return QColor(142, 142, 147);
}
inline QColor secondaryText() {
    return QColor(110, 110, 115);
}
inline QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(float(alpha));
    return colour;
}
} // namespace Palette

// Sizes in the texts are logical pixels, so the fixed window sizes hold whatever the screen's DPI.
QFont uiFont(int pixelSize, QFont::Weight weight = QFont::Normal, bool monospaced = false);

// A CSS colour for style sheets, alpha included.
QString cssColour(const QColor& colour);

// A thin, quiet horizontal divider.
QFrame* separatorLine(QWidget* parent);

} // namespace Parlandio::Views
