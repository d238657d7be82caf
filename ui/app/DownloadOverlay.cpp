#include "ui/app/DownloadOverlay.h"

#include "ui/app/Appearance.h"
#include "ui/app/BusyIndicator.h"
#include "ui/app/MaterialPanel.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>

namespace uvo {

namespace {
constexpr int kCardInset = 16;
constexpr int kCardSpacing = 12;
constexpr int kCardRadius = 12;
constexpr double kDimmingOpacity = 0.3;
constexpr int kFractionSteps = 1000;

// Hands a drag event straight to the target's own handlers. Not through the application: it sends
// the moves and the drop of a drag to the widget that took the drag's enter, which is the overlay.
void deliver(QWidget* target, QEvent* event) { static_cast<QObject*>(target)->event(event); }
}  // namespace

DownloadOverlay::DownloadOverlay(QWidget* covered, Options options) : QWidget(covered), m_options(std::move(options))
{
    setObjectName(QStringLiteral("modelDownloadOverlay"));
    setAcceptDrops(m_options.dropTarget != nullptr);
    setFocusPolicy(Qt::StrongFocus);
    auto* outer = new QVBoxLayout(this);
    m_card = new MaterialPanel(kCardRadius, this);
    m_card->setObjectName(QStringLiteral("modelDownloadCard"));
    auto* cardLayout = new QVBoxLayout(m_card);
    cardLayout->setContentsMargins(kCardInset, kCardInset, kCardInset, kCardInset);
    cardLayout->setSpacing(kCardSpacing);
    cardLayout->addWidget(new BusyIndicator(BusyIndicator::Size::Regular, m_card), 0, Qt::AlignHCenter);
    m_message = new QLabel(m_card);
    m_message->setObjectName(QStringLiteral("modelDownloadMessage"));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setFont(appearance::footnoteFont());
    appearance::useSecondaryText(m_message);
    m_message->setAlignment(Qt::AlignHCenter);
    m_message->setWordWrap(true);  // only when the text is wider than the covered widget, see fitMessage
    cardLayout->addWidget(m_message, 0, Qt::AlignHCenter);
    if (m_options.showsFraction) {
        m_fraction = new QProgressBar(m_card);
        m_fraction->setObjectName(QStringLiteral("modelDownloadProgress"));
        m_fraction->setRange(0, kFractionSteps);
        m_fraction->setTextVisible(false);
        m_fraction->hide();
        cardLayout->addWidget(m_fraction);
    }
    outer->addWidget(m_card, 0, Qt::AlignCenter);
    covered->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { keepFocusOutOfCovered(now); });
    setMessage(QString());
    hide();
}

void DownloadOverlay::setMessage(const QString& message)
{
    m_message->setText(message.isEmpty() ? m_options.placeholder : message);
    fitMessage();
}

QString DownloadOverlay::message() const { return m_message->text(); }

void DownloadOverlay::setFraction(double fraction)
{
    if (!m_fraction) return;
    m_fraction->setVisible(fraction >= 0.0);
    if (fraction >= 0.0) m_fraction->setValue(static_cast<int>(std::min(fraction, 1.0) * kFractionSteps));
}

void DownloadOverlay::setShown(bool shown)
{
    if (shown == isVisible()) return;
    setVisible(shown);
    if (!shown) return;
    setGeometry(parentWidget()->rect());
    raise();
    setFocus();
}

// A word-wrapped label in a centred card would take its narrow preferred width and wrap every
// message; it gets the width of its longest line instead, as far as the covered widget allows.
void DownloadOverlay::fitMessage()
{
    const QMargins outer = layout()->contentsMargins();
    const int available = std::max(0, width() - outer.left() - outer.right() - 2 * kCardInset);
    const QFontMetrics metrics(m_message->font());
    const int natural = metrics.boundingRect(QRect(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX), 0, m_message->text()).width();
    m_message->setMinimumWidth(std::min(natural + 1, available));
}

void DownloadOverlay::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, qRound(255 * kDimmingOpacity)));
}

bool DownloadOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void DownloadOverlay::resizeEvent(QResizeEvent*) { fitMessage(); }

void DownloadOverlay::dragEnterEvent(QDragEnterEvent* e)
{
    forwardMove(e);
    // Accepted wherever it enters, so that the moves that reach the drop target arrive here too;
    // outside the target with no action, so nothing would be dropped there.
    if (!m_insideTarget) e->setDropAction(Qt::IgnoreAction);
    e->accept();
}

void DownloadOverlay::dragMoveEvent(QDragMoveEvent* e) { forwardMove(e); }

void DownloadOverlay::dragLeaveEvent(QDragLeaveEvent*) { leaveTarget(); }

void DownloadOverlay::dropEvent(QDropEvent* e)
{
    if (!m_insideTarget || !m_options.dropTarget) {
        e->ignore();
        return;
    }
    m_insideTarget = false;
    QWidget* target = m_options.dropTarget;
    QDropEvent drop(target->mapFromGlobal(mapToGlobal(e->position())), e->possibleActions(), e->mimeData(),
                    e->buttons(), e->modifiers());
    deliver(target, &drop);
    e->setDropAction(drop.dropAction());
    e->setAccepted(drop.isAccepted());
}

void DownloadOverlay::forwardMove(QDragMoveEvent* e)
{
    QWidget* target = m_options.dropTarget;
    if (!target) {
        e->ignore();
        return;
    }
    const QPointF pos = target->mapFromGlobal(mapToGlobal(e->position()));
    if (!target->rect().contains(pos.toPoint())) {
        leaveTarget();
        e->ignore();
        return;
    }
    // The target decides as if the drag were over it: first an enter, then moves.
    if (!m_insideTarget) {
        QDragEnterEvent enter(pos.toPoint(), e->possibleActions(), e->mimeData(), e->buttons(), e->modifiers());
        deliver(target, &enter);
        m_insideTarget = enter.isAccepted();
        e->setDropAction(enter.dropAction());
        e->setAccepted(enter.isAccepted());
        return;
    }
    QDragMoveEvent move(pos.toPoint(), e->possibleActions(), e->mimeData(), e->buttons(), e->modifiers());
    deliver(target, &move);
    e->setDropAction(move.dropAction());
    e->setAccepted(move.isAccepted());
}

void DownloadOverlay::leaveTarget()
{
    if (!m_insideTarget) return;
    m_insideTarget = false;
    QDragLeaveEvent leave;
    deliver(m_options.dropTarget, &leave);
}

void DownloadOverlay::mousePressEvent(QMouseEvent* e) { e->accept(); }
void DownloadOverlay::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }
void DownloadOverlay::mouseDoubleClickEvent(QMouseEvent* e) { e->accept(); }

void DownloadOverlay::keyPressEvent(QKeyEvent* e)
{
    // Escape belongs to the window (it closes a sheet); every other key stops here.
    if (e->key() == Qt::Key_Escape) e->ignore(); else e->accept();
}

// Tab leaves the overlay for the next control outside the covered widget (a toolbar, a sheet's
// "Done"); the covered controls are skipped.
bool DownloadOverlay::focusNextPrevChild(bool next)
{
    QWidget* covered = parentWidget();
    QWidget* w = this;
    for (;;) {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        if (!w || w == this) return true;
        if (covered->isAncestorOf(w) || w == covered) continue;
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && w->window() == window()) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
}

void DownloadOverlay::keepFocusOutOfCovered(QWidget* now)
{
    if (!isVisible() || !now || now == this) return;
    QWidget* covered = parentWidget();
    if (covered->isAncestorOf(now) && !isAncestorOf(now)) setFocus();
}

}  // namespace uvo
