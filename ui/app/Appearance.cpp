/*
 * Derives the main window's fonts, colours and icons from the application's current font and
 * palette. Nothing is cached, so each call reflects the settings of that moment, and results
 * handed out earlier do not follow a later change.
 */
#include "ui/app/Appearance.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace uvo::appearance {

namespace {
QFont scaled(double factor)
{
    QFont f = QApplication::font();
    // A font sized in pixels reports -1 points and is returned unscaled. At factor 0.85, 10 pt
    // becomes 8.5, while 8 pt would give 6.8 and is raised to 7.
    if (f.pointSizeF() > 0) f.setPointSizeF(std::max(7.0, f.pointSizeF() * factor));
    return f;
}

QPixmap drawGear(int side, const QColor& color)
{
    QPixmap pm(side, side);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(side / 2.0, side / 2.0);
    constexpr int kTeeth = 8;
    const double outer = side * 0.48, root = side * 0.36, hole = side * 0.15;
    QPainterPath gear;
    for (int i = 0; i < kTeeth * 2; ++i) {
        // Alternate tooth tops and roots; each spans a sixteenth of the circle.
        const double r = i % 2 == 0 ? outer : root;
        // Step i is centred on i times 22.5 degrees, so step 0 runs from -11.25 to 11.25.
        const double a0 = (i - 0.5) * M_PI / kTeeth, a1 = (i + 0.5) * M_PI / kTeeth;
        const QPointF p0(r * std::cos(a0), r * std::sin(a0)), p1(r * std::cos(a1), r * std::sin(a1));
        if (i == 0) gear.moveTo(p0); else gear.lineTo(p0);
        gear.lineTo(p1);
    }
    gear.closeSubpath();
    gear.addEllipse(QPointF(0, 0), hole, hole);
    // Under the odd-even rule the circle inside the outline becomes a hole.
    gear.setFillRule(Qt::OddEvenFill);
    p.fillPath(gear, color);
    return pm;
}
}  // namespace

QFont smallFont() { return scaled(0.85); }
QFont footnoteFont() { return scaled(0.85); }
QFont captionFont() { return scaled(0.8); }

QColor secondaryTextColor()
{
    QColor c = QApplication::palette().color(QPalette::WindowText);
    c.setAlphaF(0.55f);
    return c;
}

void useSecondaryText(QWidget* widget)
{
    QPalette p = widget->palette();
    // Only this role changes; the widget's other colours stay.
    p.setColor(QPalette::WindowText, secondaryTextColor());
    widget->setPalette(p);
}

bool darkPalette()
{
    const QPalette p = QApplication::palette();
    // Equal lightness counts as light.
    return p.color(QPalette::Window).lightness() < p.color(QPalette::WindowText).lightness();
}

QIcon settingsIcon()
{
    const QIcon themed = QIcon::fromTheme(QStringLiteral("preferences-system"));
    if (!themed.isNull()) return themed;
    QIcon icon;
    const QPalette palette = QApplication::palette();
    for (int side : {16, 24, 32, 48}) {
        icon.addPixmap(drawGear(side, palette.color(QPalette::ButtonText)), QIcon::Normal);
        // Drawn separately so the disabled button uses the palette's own disabled colour.
        icon.addPixmap(drawGear(side, palette.color(QPalette::Disabled, QPalette::ButtonText)), QIcon::Disabled);
    }
    return icon;
}

QIcon applicationIcon()
{
    QIcon icon;
    for (const char* size : {"48", "256"})
        icon.addFile(QStringLiteral(":/icons/qovanta-uvo-%1.png").arg(QLatin1String(size)));
    return icon;
}

}  // namespace uvo::appearance
