/*
 * Lists the view model's known profiles and lets the user rename or delete the selected one. The
 * view model holds the data and its knownProfilesChanged signal refills the list, so the rows are
 * never edited directly. The selection is kept as a profile id in m_selectedID rather than as a
 * row number, which lets it outlive a refill; the buttons, the dialogs and the changes themselves
 * all work from that id. Rename and delete each take two steps: a dialog is put up first, and its
 * callback then acts on the id selected at that moment.
 */
#include "ui/sheets/SpeakerManagementView.h"

#include "core/TranscriptionViewModel.h"
#include "core/services/ProfileFile.h"
#include "ui/app/Appearance.h"
#include "ui/sheets/SheetWidgets.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace uvo {

namespace {

// The empty registry's symbol: a person with a slash through it.
QPixmap personSlashSymbol(int size, const QColor& color)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, size / 16.0);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const double s = size;
    p.drawEllipse(QRectF(s * 0.36, s * 0.14, s * 0.28, s * 0.28));
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock, so 0 to
    // 180 * 16 draws just the upper half of the ellipse as shoulders. At size 48 its box spans y
    // 24 to 48 and the arc stays within 24 to 36.
    p.drawArc(QRectF(s * 0.2, s * 0.5, s * 0.6, s * 0.5), 0, 180 * 16);
    p.drawLine(QPointF(s * 0.78, s * 0.12), QPointF(s * 0.22, s * 0.88));
    return pixmap;
}

// The equal stretches above and below keep the symbol and title vertically centred at any sheet
// height. The parent owns the box, and the box owns its labels.
QWidget* makeEmptyState(QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("emptyState"));
    auto* v = new QVBoxLayout(box);
    v->addStretch(1);
    auto* symbol = new QLabel(box);
    symbol->setObjectName(QStringLiteral("personSlashSymbol"));
    symbol->setPixmap(personSlashSymbol(48, appearance::secondaryTextColor()));
    symbol->setAlignment(Qt::AlignHCenter);
    auto* title = new QLabel(SpeakerManagementView::tr("登録された話者はいません"), box);
    title->setObjectName(QStringLiteral("emptyTitle"));
    ui::useHeadingFont(title, 1.2);
    title->setAlignment(Qt::AlignHCenter);
    v->addWidget(symbol);
    v->addWidget(title);
    v->addStretch(1);
    return box;
}

}  // namespace

SpeakerManagementView::SpeakerManagementView(TranscriptionViewModel* vm, QWidget* parent) : QDialog(parent), m_vm(vm)
{
    QVBoxLayout* layout = ui::setUpSheet(this, "SpeakerManagementView", tr("登録話者管理"), QSize(320, 300));
    layout->setSpacing(0);
    layout->addSpacing(6);

    m_stack = new QStackedWidget(this);
    // The order of adding fixes the page numbers that rebuildList switches between: 0 is the empty
    // state, 1 is the list.
    m_stack->addWidget(makeEmptyState(m_stack));
    m_list = new QListWidget(m_stack);
    m_list->setObjectName(QStringLiteral("profileList"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_stack->addWidget(m_list);
    layout->addWidget(m_stack, 1);
    // Carries the user's clicks into m_selectedID. Each item holds its profile id under
    // Qt::UserRole; an empty selection becomes nullopt, which disables both buttons.
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] {
        const auto items = m_list->selectedItems();
        setSelectedID(items.isEmpty() ? std::nullopt : std::optional<QString>(items.first()->data(Qt::UserRole).toString()));
    });

    layout->addWidget(ui::makeDivider(this));
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 8, 8, 8);
    m_renameButton = new QPushButton(tr("名前変更"), this);
    m_renameButton->setObjectName(QStringLiteral("renameButton"));
    m_deleteButton = new QPushButton(tr("削除"), this);
    m_deleteButton->setObjectName(QStringLiteral("deleteButton"));
    ui::markDestructive(m_deleteButton);
    // Push buttons in a dialog are auto-default unless told otherwise, and a focused one would
    // then take the Enter key. Turning that off leaves Enter to the default button set below.
    for (QPushButton* b : {m_renameButton, m_deleteButton}) b->setAutoDefault(false);
    bar->addWidget(m_renameButton);
    bar->addStretch(1);
    bar->addWidget(m_deleteButton);
    layout->addLayout(bar);
    connect(m_renameButton, &QPushButton::clicked, this, &SpeakerManagementView::beginRename);
    connect(m_deleteButton, &QPushButton::clicked, this, &SpeakerManagementView::requestDelete);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* doneButton = buttons->addButton(tr("完了"), QDialogButtonBox::AcceptRole);
    doneButton->setObjectName(QStringLiteral("doneButton"));
    doneButton->setDefault(true);
    connect(doneButton, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(buttons);

    connect(m_vm, &TranscriptionViewModel::knownProfilesChanged, this, &SpeakerManagementView::rebuildList);
    // Must come after the stack, the list and both buttons exist, because filling the list also
    // sets the page and the buttons' enabled state.
    rebuildList();
    setSelectedID(std::nullopt);
}

// Spontaneous show events come from the window system, for example when a minimized window is
// restored. Skipping them means the file is reread when the program shows the sheet, not on each
// restore.
void SpeakerManagementView::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous()) reloadProfiles();
}

void SpeakerManagementView::setSelectedID(std::optional<QString> id)
{
    m_selectedID = std::move(id);
    m_renameButton->setEnabled(m_selectedID.has_value());
    m_deleteButton->setEnabled(m_selectedID.has_value());
    // Show the selection on the first row that carries the id.
    const QSignalBlocker quiet(m_list);
    // Without the blocker above, this would emit itemSelectionChanged, and the connected lambda
    // would call back in here with nullopt and wipe the id just stored.
    m_list->clearSelection();
    if (!m_selectedID) return;
    for (int i = 0; i < m_list->count(); ++i) {
        if (m_list->item(i)->data(Qt::UserRole).toString() != *m_selectedID) continue;
        m_list->item(i)->setSelected(true);
        // Moves the keyboard position to the row; NoUpdate leaves the selection made on the line
        // before as it is.
        m_list->setCurrentRow(i, QItemSelectionModel::NoUpdate);
        break;
    }
}

// The rename dialog deletes itself on closing, which turns the QPointer null. The visibility test
// covers the time between hiding and deletion.
bool SpeakerManagementView::showRenameAlert() const { return m_renameAlert && m_renameAlert->isVisible(); }

bool SpeakerManagementView::showDeleteConfirm() const { return m_deleteConfirm && m_deleteConfirm->isVisible(); }

// Looks the id up afresh on each call, so the result is a current copy, or nullopt when nothing is
// selected or no profile has that id any more.
std::optional<SpeakerProfile> SpeakerManagementView::selectedProfile() const
{
    if (!m_selectedID) return std::nullopt;
    for (const auto& p : m_vm->knownProfiles())
        if (p.id == *m_selectedID) return p;
    return std::nullopt;
}

void SpeakerManagementView::rebuildList()
{
    {
        // Clearing a list with a selected row would report an empty selection and reset
        // m_selectedID. Blocking the signal keeps the id, so the last line of this method can
        // select the same profile again, even at a different row.
        const QSignalBlocker quiet(m_list);
        m_list->clear();
        for (const auto& p : m_vm->knownProfiles()) {
            auto* item = new QListWidgetItem(p.displayName, m_list);
            item->setData(Qt::UserRole, p.id);
        }
    }
    m_stack->setCurrentIndex(m_vm->knownProfiles().empty() ? 0 : 1);
    setSelectedID(m_selectedID);
}

void SpeakerManagementView::reloadProfiles()
{
    // Reading never creates or changes the file; anything but a decodable file is an empty registry.
    auto loaded = ProfileFile::read(m_vm->profilesFilePath());
    m_vm->setKnownProfiles(loaded.state == jsonfile::FileState::Readable ? std::move(loaded.profiles)
                                                                         : std::vector<SpeakerProfile>{});
}

void SpeakerManagementView::beginRename()
{
    const auto profile = selectedProfile();
    auto* alert = new QInputDialog(this);
    alert->setObjectName(QStringLiteral("renameAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // Keeps the user from selecting another row behind the dialog, which matters because
    // commitRename uses the id selected when OK is pressed.
    alert->setWindowModality(Qt::WindowModal);
    alert->setWindowTitle(tr("名前変更"));
    alert->setLabelText(tr("新しい名前を入力してください。"));
    alert->setInputMode(QInputDialog::TextInput);
    alert->setTextValue(profile ? profile->displayName : QString());
    alert->setOkButtonText(tr("OK"));
    alert->setCancelButtonText(tr("キャンセル"));
    if (auto* field = alert->findChild<QLineEdit*>()) field->setPlaceholderText(tr("話者名"));
    // textValueSelected is emitted on OK only, so cancelling renames nothing. open() returns at
    // once, and the result arrives through this connection.
    connect(alert, &QInputDialog::textValueSelected, this, &SpeakerManagementView::commitRename);
    m_renameAlert = alert;
    alert->open();
}

void SpeakerManagementView::commitRename(const QString& renameText)
{
    if (!m_selectedID) return;
    m_vm->renameProfile(*m_selectedID, renameText);  // the name exactly as typed; empty changes nothing
}

void SpeakerManagementView::requestDelete()
{
    const auto profile = selectedProfile();
    const QString message = profile ? tr("「%1」を削除してよろしいですか？").arg(profile->displayName) : QString();
    m_deleteConfirm = ui::presentAlert(
        this, QStringLiteral("deleteConfirm"), tr("削除の確認"), message,
        {{tr("はい"), QMessageBox::DestructiveRole, [this] { deleteSelectedProfile(); }},
         {tr("いいえ"), QMessageBox::RejectRole, {}}});
}

void SpeakerManagementView::deleteSelectedProfile()
{
    if (!m_selectedID) return;
    std::vector<SpeakerProfile> remaining;
    // Drops every profile with the selected id: with ids A, B, A and A selected, only B remains.
    for (const auto& p : m_vm->knownProfiles())
        if (p.id != *m_selectedID) remaining.push_back(p);
    m_vm->setKnownProfiles(remaining);
    // Written from memory; a failed write keeps the removal in memory only, and the next reload
    // brings the profile back from the file.
    (void)ProfileFile::write(m_vm->profilesFilePath(), remaining);
    // Refilling the list keeps the old id, which now matches no row, so it is cleared explicitly
    // to disable both buttons. This comes last because the filter above still needs the id.
    setSelectedID(std::nullopt);
}

}  // namespace uvo
