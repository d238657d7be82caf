#include "ui/app/MaterialPanel.h"

#include <QPainter>
#include <QPalette>

namespace uvo {

namespace {
constexpr double kMaterialOpacity = 0.92;
constexpr double kEdgeOpacity = 0.5;
}  // namespace

MaterialPanel::MaterialPanel(int radius, QWidget* parent) : QWidget(parent), m_radius(radius) {}

void MaterialPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(kMaterialOpacity);
    // A faint edge keeps the plate apart from a background of the same lightness (the table's).
    QColor edge = palette().color(QPalette::Mid);
    edge.setAlphaF(kEdgeOpacity);
    p.setPen(QPen(edge, 1.0));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
}

}  // namespace uvo
