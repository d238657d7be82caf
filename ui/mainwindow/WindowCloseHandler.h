#pragma once
// Runs an action when a window is about to close.
//
//   new WindowCloseHandler(this, [] { TempAudioStore::shared().cleanup(); });
//
// The handler watches the window of the widget it is given and follows that widget into another
// window if it is re-parented; it watches one window at a time. GUI thread only.

#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

namespace uvo {

class WindowCloseHandler final : public QObject {
    Q_OBJECT
public:
    WindowCloseHandler(QWidget* host, std::function<void()> onClose);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchHostWindow();

    QPointer<QWidget> m_host;
    QPointer<QWidget> m_window;
    std::function<void()> m_onClose;
};

}  // namespace uvo
