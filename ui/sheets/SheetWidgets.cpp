#include "ui/sheets/SheetWidgets.h"

#include <QAbstractButton>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

#include <memory>

namespace uvo::ui {

namespace {
QWidget* makeSheetTitle(const QString& title, QWidget* parent)
{
    auto* label = new QLabel(title, parent);
    label->setObjectName(QStringLiteral("sheetTitle"));
    useHeadingFont(label, 1.15);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}
}  // namespace


QMessageBox* presentAlert(QWidget* owner, const QString& objectName, const QString& title, const QString& message,
                          std::vector<AlertButton> buttons, std::function<void()> closed)
{
    auto* box = new QMessageBox(owner);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::NoIcon);
    box->setWindowTitle(title);
    box->setText(title);
    if (!message.isEmpty()) box->setInformativeText(message);

    auto actions = std::make_shared<std::vector<std::pair<QAbstractButton*, std::function<void()>>>>();
    for (auto& b : buttons) {
        QPushButton* button = box->addButton(b.text, b.role);
        if (b.role == QMessageBox::DestructiveRole) markDestructive(button);
        if (b.role == QMessageBox::RejectRole) box->setEscapeButton(button);
        actions->emplace_back(button, std::move(b.action));
    }
    QObject::connect(box, &QMessageBox::finished, box, [box, actions, closed = std::move(closed)] {
        // Copy what we need first: the action may close the owner, which deletes the box.
        std::function<void()> chosen;
        for (const auto& [button, action] : *actions)
            if (button == box->clickedButton()) chosen = action;
        const auto whenClosed = closed;
        if (whenClosed) whenClosed();
        if (chosen) chosen();
    });
    box->open();
    return box;
}

QVBoxLayout* setUpSheet(QDialog* sheet, const char* name, const QString& title, QSize minimumSize)
{
    sheet->setObjectName(QString::fromLatin1(name));
    sheet->setWindowTitle(title);
    if (minimumSize.isValid()) sheet->setMinimumSize(minimumSize);
    sheet->setModal(true);
    auto* layout = new QVBoxLayout(sheet);
    layout->addWidget(makeSheetTitle(title, sheet));
    return layout;
}

QWidget* makeDivider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

void markDestructive(QAbstractButton* button)
{
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, QColor(0xd7, 0x26, 0x1e));
    button->setPalette(palette);
}

void useHeadingFont(QWidget* widget, double factor)
{
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(true);
    widget->setFont(font);
}

}  // namespace uvo::ui
