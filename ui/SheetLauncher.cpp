#include "ui/SheetLauncher.h"

#include "core/TranscriptionViewModel.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace uvo {

namespace {

// Stands in for a sheet whose own window is not part of this build yet.
class PendingSheet final : public QDialog {
public:
    PendingSheet(const QString& title, QWidget* parent) : QDialog(parent)
    {
        setWindowTitle(title);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel(title, this));
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(buttons);
    }
};

QDialog* present(QDialog* sheet)
{
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    return sheet;
}

}  // namespace

QDialog* presentSpeakerEditSheet(TranscriptionViewModel*, QWidget* parent)
{
    return present(new PendingSheet(QObject::tr("話者名を編集・保存"), parent));
}

QDialog* presentSettingsSheet(TranscriptionViewModel*, QWidget* parent)
{
    return present(new PendingSheet(QObject::tr("設定"), parent));
}

QDialog* presentCustomDictionaryEditor(TranscriptionViewModel* vm, QWidget* parent)
{
    QDialog* sheet = present(new PendingSheet(QObject::tr("カスタム辞書編集"), parent));
    QPointer<TranscriptionViewModel> model = vm;
    QObject::connect(sheet, &QDialog::finished, vm, [model] {
        if (model) model->reapplyDictionary();
    });
    return sheet;
}

void showHelpWindow()
{
    static QPointer<QDialog> window;
    if (!window) {
        window = new PendingSheet(QObject::tr("Qovanta Uvo ヘルプ"), nullptr);
        window->setModal(false);
    }
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace uvo
