#pragma once
// A spinning activity indicator (indeterminate progress), in a regular and a small size.
// It spins only while visible. GUI thread only.

#include <QTimer>
#include <QWidget>

namespace uvo {

class BusyIndicator final : public QWidget {
    Q_OBJECT
public:
    enum class Size { Regular, Small };
    explicit BusyIndicator(Size size = Size::Regular, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    Size m_size;
    int m_step = 0;
    QTimer m_timer;
};

}  // namespace uvo
