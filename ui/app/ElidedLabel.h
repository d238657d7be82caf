#pragma once
// A one-line plain-text label that never widens its window: a text longer than the label's width
// is shown shortened in the middle ("会議_2024…最終版.mp4"), and the whole text is its tooltip.
//
//   auto* name = new ElidedLabel(parent);
//   name->setFullText(url.fileName());
//   name->fullText();   // what was set; text() is what is shown
//
// GUI thread only.

#include <QLabel>

namespace uvo {

class ElidedLabel final : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    QString fullText() const { return m_fullText; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();

    QString m_fullText;
};

}  // namespace uvo
