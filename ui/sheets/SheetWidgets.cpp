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
const QColor kDestructiveTextColor(0xd7, 0x26, 0x1e);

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
    // The texts carry names as the user typed them: never read as markup (which could also load
    // files through <img>).
    showAsPlainText(box, title, message);

    auto actions = std::make_shared<std::vector<std::pair<QAbstractButton*, std::function<void()>>>>();
    for (auto& b : buttons) {
        QPushButton* button = box->addButton(b.text, b.role);
        if (b.role == QMessageBox::DestructiveRole) markDestructive(button);
        if (b.role == QMessageBox::RejectRole) box->setEscapeButton(button);
        actions->emplace_back(button, std::move(b.action));
    }
    // A confirmation defaults to its safe choice: Return, like Escape, keeps everything as it was.
    if (buttons.size() > 1)
        if (auto* safe = qobject_cast<QPushButton*>(box->escapeButton())) box->setDefaultButton(safe);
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

void showAsPlainText(QMessageBox* box, const QString& text, const QString& informativeText)
{
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    if (informativeText.isEmpty()) return;
    box->setInformativeText(informativeText);
    // The box gives its informative label the automatic format of its own; it is the one label
    // besides the main text.
    for (QLabel* label : box->findChildren<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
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
    // Only the enabled looks turn red; a disabled button keeps the style's disabled text colour,
    // so that it does not look pressable.
    QPalette palette = button->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::ButtonText, kDestructiveTextColor);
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
