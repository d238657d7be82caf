#include "ui/mainwindow/WindowCloseHandler.h"

#include <QCloseEvent>
#include <QWidget>

namespace uvo {

WindowCloseHandler::WindowCloseHandler(QWidget* host, std::function<void()> onClose)
    : QObject(host), m_host(host), m_onClose(std::move(onClose))
{
    host->installEventFilter(this);
    watchHostWindow();
}

void WindowCloseHandler::watchHostWindow()
{
    QWidget* window = m_host ? m_host->window() : nullptr;
    if (window == m_window) return;
    if (m_window && m_window != m_host) m_window->removeEventFilter(this);
    m_window = window;
    if (m_window && m_window != m_host) m_window->installEventFilter(this);
}

bool WindowCloseHandler::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_host && event->type() == QEvent::ParentChange) watchHostWindow();
    // The filter sees the close before the window's own handler does: "about to close". The windows
    // of this program never refuse a close, so that is as good as closed.
    if (watched == m_window && event->type() == QEvent::Close && m_onClose) m_onClose();
    return false;
}

}  // namespace uvo
