#pragma once
// A rounded, translucent window-coloured plate for content that floats over other content (the
// badge over the table, the download card over a dimmed form).
//
//   auto* card = new MaterialPanel(12, overlay);   // corner radius in pixels
//   new QVBoxLayout(card);                         // the plate paints behind whatever it holds
//
// GUI thread only.

#include <QWidget>

namespace uvo {

class MaterialPanel final : public QWidget {
public:
    MaterialPanel(int radius, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int m_radius;
};

}  // namespace uvo
