#pragma once
// The model-download overlay: dims the widget it covers and shows a card with a spinner, the
// download's message and, where wanted, how far the file has come. The main window and the settings
// sheet both use it; they differ only in the options.
//
//   DownloadOverlay::Options options;
//   options.placeholder = tr("ダウンロード中…");   // shown while the message is empty
//   auto* overlay = new DownloadOverlay(form, options);
//   overlay->setMessage(vm->modelDownloadingMessage());
//   overlay->setShown(vm->showModelDownloading());
//
// While shown it takes the clicks and keys meant for the covered controls; Escape still reaches the
// window (a sheet can be closed), Tab moves on to controls outside the covered widget, and drags
// over `dropTarget` are passed through to it. GUI thread only.

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QDragMoveEvent;

namespace uvo {

class DownloadOverlay final : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString placeholder;          // the card's text while the message is empty
        bool showsFraction = false;   // a progress bar for downloads that report their size
        QWidget* dropTarget = nullptr;  // a drop target under the overlay that stays live
    };

    // Covers `covered` whole and follows its size; starts hidden.
    DownloadOverlay(QWidget* covered, Options options);

    void setMessage(const QString& message);
    QString message() const;
    // `fraction` in 0...1, or negative while the size is unknown (the bar is hidden then).
    void setFraction(double fraction);
    // Shows (raised above the covered controls, with the focus) or hides the overlay.
    void setShown(bool shown);

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent*) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent*) override;
    void dropEvent(QDropEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool focusNextPrevChild(bool next) override;

private:
    void fitMessage();
    void keepFocusOutOfCovered(QWidget* now);
    void forwardMove(QDragMoveEvent* e);
    void leaveTarget();

    Options m_options;
    QWidget* m_card = nullptr;
    QLabel* m_message = nullptr;
    QProgressBar* m_fraction = nullptr;
    bool m_insideTarget = false;
};

}  // namespace uvo
