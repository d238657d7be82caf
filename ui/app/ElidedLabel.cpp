/*
 * Keeps the whole text in m_fullText and hands QLabel only the shortened form. A new text, a
 * resize and a font change each lead to elide(), which recomputes the shown text from the whole
 * one, so widening the label brings the hidden characters back.
 */
#include "ui/app/ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>

namespace uvo {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text)
{
    if (text == m_fullText && !text.isEmpty()) return;
    m_fullText = text;
    // The size hint comes from the whole text, so the layout must hear of a change even when the
    // shortened text stays the same.
    updateGeometry();
    elide();
}

// The layout may give the label its whole text's width, never asks for more than nothing.
QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    return {metrics.horizontalAdvance(m_fullText) + m.left() + m.right() + 2 * margin(),
            QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) elide();
}

void ElidedLabel::elide()
{
    const QString shown = fontMetrics().elidedText(m_fullText, Qt::ElideMiddle, contentsRect().width());
    // Setting an equal text again would only trigger another layout pass during a resize.
    if (shown != text()) QLabel::setText(shown);
    setToolTip(m_fullText);
}

}  // namespace uvo
