/*
 * Paints a ring of spokes whose dark spot moves one spoke per timer tick. The timer runs only
 * between show and hide events, so a hidden indicator causes no repaints.
 */
#include "ui/app/BusyIndicator.h"

#include <QPainter>

namespace uvo {

namespace {
constexpr int kSpokes = 12;
constexpr int kFrameMs = 80;
}  // namespace

BusyIndicator::BusyIndicator(Size size, QWidget* parent) : QWidget(parent), m_size(size)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_timer.setInterval(kFrameMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Twelve steps of 80 ms make one turn in 960 ms.
        m_step = (m_step + 1) % kSpokes;
        update();
    });
}

QSize BusyIndicator::sizeHint() const { return m_size == Size::Small ? QSize(16, 16) : QSize(24, 24); }

void BusyIndicator::showEvent(QShowEvent*) { m_timer.start(); }
void BusyIndicator::hideEvent(QHideEvent*) { m_timer.stop(); }

void BusyIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    const qreal outer = side / 2.0 - 1, inner = outer * 0.5;
    QPen pen(palette().color(QPalette::WindowText));
    // The width follows the size but never drops below 1.5, which keeps small spokes visible.
    pen.setWidthF(std::max(1.5, side / 10.0));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at the current step is darkest; the ones behind it fade out.
        const int age = (m_step - i + kSpokes) % kSpokes;
        QColor c = pen.color();
        // Age 0 is opaque and age 11 has alpha of about 0.27. The alpha is set outright, so the
        // value left in the pen by the previous spoke does not add up.
        c.setAlphaF(1.0f - 0.8f * static_cast<float>(age) / kSpokes);
        pen.setColor(c);
        p.setPen(pen);
        p.save();
        p.rotate(360.0 * i / kSpokes);
        p.drawLine(QPointF(0, -inner), QPointF(0, -outer));
        p.restore();
    }
}

}  // namespace uvo
