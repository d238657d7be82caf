/*
 * Lists each distinct speaker name found in the view model's rows with a tick box and a text
 * field, and hands the user's choices over when the sheet is completed or saved. Ticks and typed
 * texts live in m_checkedNames and m_nameEdits, keyed by the name the rows carry, so rebuildRows
 * can throw its widgets away and refill new ones. complete() only renames, while save() registers
 * the ticked speakers first and then renames.
 */
#include "ui/sheets/SpeakerEditSheet.h"

#include "core/TranscriptionViewModel.h"
#include "ui/sheets/SheetWidgets.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace uvo {

SpeakerEditSheet::SpeakerEditSheet(TranscriptionViewModel* vm, QWidget* parent) : QDialog(parent), m_vm(vm)
{
    QVBoxLayout* layout = ui::setUpSheet(this, "SpeakerEditSheet", tr("話者名の編集"), QSize(320, 200));

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    m_rowsHost = new QWidget(scroll);
    m_rowsLayout = new QVBoxLayout(m_rowsHost);
    // This stretch keeps the rows at the top and must stay the last item: rebuildRows inserts
    // before it and stops clearing when it alone is left.
    m_rowsLayout->addStretch(1);
    scroll->setWidget(m_rowsHost);
    layout->addWidget(scroll, 1);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* doneButton = buttons->addButton(tr("完了"), QDialogButtonBox::RejectRole);
    doneButton->setObjectName(QStringLiteral("doneButton"));
    doneButton->setAutoDefault(false);
    m_saveButton = buttons->addButton(tr("保存"), QDialogButtonBox::AcceptRole);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_saveButton->setEnabled(false);
    m_saveButton->setDefault(true);
    // The box's own accept/reject would close the sheet without the actions.
    connect(doneButton, &QPushButton::clicked, this, [this] { complete(); });
    connect(m_saveButton, &QPushButton::clicked, this, [this] { save(); });
    layout->addWidget(buttons);

    // The list follows the rows while the sheet is open; ticks and typed names stay keyed by name.
    connect(m_vm, &TranscriptionViewModel::segmentsChanged, this, &SpeakerEditSheet::rebuildRows);
    connect(m_vm, &TranscriptionViewModel::segmentChanged, this, &SpeakerEditSheet::rebuildRows);
    rebuildRows();
    resize(420, 320);
}

// Names come in order of first appearance: rows A, B, A give A, B. The order matters, because
// rebuildRows compares whole lists.
QStringList SpeakerEditSheet::speakers() const
{
    QStringList names;
    QSet<QString> seen;
    for (const auto& row : m_vm->segments()) {
        if (seen.contains(row.speakerDisplayName)) continue;
        seen.insert(row.speakerDisplayName);
        names << row.speakerDisplayName;
    }
    return names;
}

void SpeakerEditSheet::rebuildRows()
{
    const QStringList names = speakers();
    if (names == m_shownNames) return;  // keep the fields (and the focus) the user is typing in
    m_shownNames = names;

    // takeAt passes ownership to the caller, so both the row widget and its layout item are
    // deleted here. The tick box and field go with the row as its children.
    while (m_rowsLayout->count() > 1) {
        QLayoutItem* item = m_rowsLayout->takeAt(0);
        delete item->widget();
        delete item;
    }
    for (int i = 0; i < names.size(); ++i) {
        const QString name = names[i];
        auto* row = new QWidget(m_rowsHost);
        auto* h = new QHBoxLayout(row);
        h->setSpacing(10);
        h->setContentsMargins(4, 2, 4, 2);

        auto* tick = new QCheckBox(row);
        tick->setObjectName(QStringLiteral("tick_%1").arg(i));
        // Set before the connection is made, so restoring a tick does not call toggleChecked.
        tick->setChecked(m_checkedNames.contains(name));
        connect(tick, &QCheckBox::toggled, this, [this, name](bool on) { toggleChecked(name, on); });

        auto* field = new QLineEdit(row);
        field->setObjectName(QStringLiteral("name_%1").arg(i));
        field->setPlaceholderText(tr("話者名"));
        // Tests for the key, not for an empty text, so a field the user has cleared stays empty
        // after a rebuild instead of showing the old name again.
        field->setText(m_nameEdits.contains(name) ? m_nameEdits.value(name) : name);
        // Only the user's edits count: an untouched field contributes no entry.
        connect(field, &QLineEdit::textEdited, this, [this, name](const QString& text) { m_nameEdits[name] = text; });

        h->addWidget(tick, 0, Qt::AlignVCenter);
        h->addWidget(field, 1, Qt::AlignVCenter);
        m_rowsLayout->insertWidget(i, row);
    }
}

void SpeakerEditSheet::toggleChecked(const QString& name, bool checked)
{
    if (checked)
        m_checkedNames.insert(name);
    else
        m_checkedNames.remove(name);
    // Saving needs at least one tick: with A and B ticked, clearing A leaves the button enabled
    // and clearing B as well disables it.
    m_saveButton->setEnabled(!m_checkedNames.isEmpty());
}

// QDialog's own Escape handling would reject the sheet and drop the typed names. Other keys go on
// to it, so Return still reaches the default button.
void SpeakerEditSheet::keyPressEvent(QKeyEvent* event)
{
    // Escape is the key of the cancellation action, and that action is "完了".
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        complete();
        return;
    }
    QDialog::keyPressEvent(event);
}

void SpeakerEditSheet::complete()
{
    m_vm->renameSpeakers(m_nameEdits);
    accept();
}

void SpeakerEditSheet::save()
{
    // Checked before anything is changed: at the limit the sheet stays open with ticks and typed
    // names intact.
    if (static_cast<int>(m_vm->knownProfiles().size()) >= kMaxRegisteredSpeakers) {
        m_isShowingLimitAlert = true;
        ui::presentAlert(this, QStringLiteral("limitAlert"), tr("登録上限に達しています"),
                         tr("話者は最大100名まで登録できます。"), {{tr("OK"), QMessageBox::RejectRole, {}}},
                         [this] { m_isShowingLimitAlert = false; });
        return;
    }
    // The ticks are keyed by the names the rows carry now, so registration comes before the
    // renaming.
    m_vm->registerSpeakers(m_checkedNames, m_nameEdits, TranscriptionViewModel::kNewSpeakerThreshold,
                           TranscriptionViewModel::kSameSpeakerThreshold);
    m_vm->renameSpeakers(m_nameEdits);
    accept();
}

}  // namespace uvo
