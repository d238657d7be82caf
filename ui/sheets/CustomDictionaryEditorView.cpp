/*
 * Shows the shared dictionary store as a two-column list and turns the user's actions into changes
 * of that store. The store's change signal leads back to rebuildList, which refills the rows, the
 * count and the add button, so no action edits the rows itself. The selection is held as an entry
 * id rather than a row, which lets it survive a rebuild; setSelectedID is the one place that
 * changes it and keeps the buttons and the highlighted row in step. Both ways of deleting first
 * change the store and then write the file from it.
 */
#include "ui/sheets/CustomDictionaryEditorView.h"

#include "core/TranscriptionViewModel.h"
#include "core/dictionary/CustomDictionaryStore.h"
#include "core/dictionary/DictionaryFile.h"
#include "ui/app/Appearance.h"
#include "ui/sheets/DictionaryEntryEditorView.h"
#include "ui/sheets/SheetWidgets.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace uvo {

namespace {
constexpr int kBarSpacing = 8;
// The most of the list's width that the reading column takes; the word keeps the rest.
constexpr double kReadingShare = 0.5;
constexpr int kReadingPadding = 6;
}  // namespace

// A null `vm` is allowed: the sheet then works on the store alone and nothing is re-applied on
// closing. The widgets have to exist before the first rebuildList, which uses the list, the count
// label and all three action buttons.
CustomDictionaryEditorView::CustomDictionaryEditorView(TranscriptionViewModel* vm, QWidget* parent)
    : QDialog(parent), m_store(CustomDictionaryStore::shared())
{
    QVBoxLayout* layout = ui::setUpSheet(this, "CustomDictionaryEditorView", tr("カスタム辞書"), QSize(520, 420));
    layout->setSpacing(0);
    layout->addSpacing(6);

    m_list = new QTreeWidget(this);
    m_list->setObjectName(QStringLiteral("entryList"));
    m_list->setColumnCount(2);
    m_list->setHeaderHidden(true);
    m_list->setRootIsDecorated(false);
    // With equal heights the view need not measure each row, which matters for a list that may
    // hold many entries.
    m_list->setUniformRowHeights(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->header()->setStretchLastSection(false);
    m_list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    // The reading column is as wide as its longest reading up to a share of the list (see
    // fitReadingColumn): a long word or reading is shortened and the reading ends at the right edge.
    m_list->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    m_list->header()->setMinimumSectionSize(0);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setTextElideMode(Qt::ElideMiddle);
    layout->addWidget(m_list, 1);
    // Carries the user's own selection changes into m_selectedID. setSelectedID changes the
    // selection again, but with the list's signals blocked, so this does not call itself.
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] {
        const auto items = m_list->selectedItems();
        setSelectedID(items.isEmpty() ? std::nullopt
                                      : std::optional<QUuid>(items.first()->data(0, Qt::UserRole).toUuid()));
    });
    // The list's own delete action: Delete or Backspace removes the selected rows without a confirmation.
    m_list->installEventFilter(this);
    // Resizes are watched on the viewport, since its width is the one that fitReadingColumn
    // divides between the columns.
    m_list->viewport()->installEventFilter(this);

    m_count = new QLabel(this);
    m_count->setObjectName(QStringLiteral("entryCount"));
    m_count->setFont(appearance::captionFont());
    appearance::useSecondaryText(m_count);
    m_count->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_count);
    layout->addSpacing(4);
    layout->addWidget(ui::makeDivider(this));

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(10, 10, 10, 10);
    // Its own spacing: the sheet's column has none, and a nested row would take that over.
    bar->setSpacing(kBarSpacing);
    m_addButton = new QPushButton(tr("追加"), this);
    m_addButton->setObjectName(QStringLiteral("addButton"));
    m_addButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: #0a64d8; color: white; border-radius: 5px; padding: 4px 14px; }"
        "QPushButton:disabled { background: #9bbbe6; }"));
    m_editButton = new QPushButton(tr("編集"), this);
    m_editButton->setObjectName(QStringLiteral("editButton"));
    m_deleteButton = new QPushButton(tr("削除"), this);
    m_deleteButton->setObjectName(QStringLiteral("deleteButton"));
    ui::markDestructive(m_deleteButton);
    for (QPushButton* b : {m_addButton, m_editButton, m_deleteButton}) {
        // Push buttons in a dialog are auto-default unless told otherwise, and Enter in the list
        // could then click one of them.
        b->setAutoDefault(false);
        bar->addWidget(b);
    }
    bar->addStretch(1);
    layout->addLayout(bar);
    connect(m_addButton, &QPushButton::clicked, this, &CustomDictionaryEditorView::addEntry);
    connect(m_editButton, &QPushButton::clicked, this, &CustomDictionaryEditorView::editSelectedEntry);
    connect(m_deleteButton, &QPushButton::clicked, this, &CustomDictionaryEditorView::requestDeleteSelectedEntry);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* closeButton = buttons->addButton(tr("閉じる"), QDialogButtonBox::RejectRole);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setAutoDefault(false);
    // The button is connected directly because the box's own rejected signal is not used. reject()
    // ends the dialog with the finished signal, on which the re-applying below depends.
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttons);

    // However the sheet goes away, the transcript gets the dictionary as it now stands.
    if (vm) connect(this, &QDialog::finished, vm, &TranscriptionViewModel::reapplyDictionary);
    connect(&m_store, &CustomDictionaryStore::entriesChanged, this, &CustomDictionaryEditorView::rebuildList);
    // The signal only reports later changes, so the first filling is done by hand.
    rebuildList();
    resize(560, 460);
}

// Handles two unrelated events: a new viewport width refits the reading column and is passed on,
// while Delete or Backspace on the list is consumed, even when no row is selected.
bool CustomDictionaryEditorView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_list->viewport() && event->type() == QEvent::Resize) fitReadingColumn();
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
            QList<int> offsets;
            // Row numbers are collected before anything is removed, because a change of the store
            // can rebuild the list and destroy these items.
            for (QTreeWidgetItem* item : m_list->selectedItems()) offsets << m_list->indexOfTopLevelItem(item);
            if (!offsets.isEmpty()) deleteEntries(offsets);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Rows are added in store order, so row i is entry i; deleteEntries relies on this when it takes
// row numbers as positions in the store. Each row also carries its entry's id, by which the
// selection finds it again.
void CustomDictionaryEditorView::rebuildList()
{
    const auto& entries = m_store.entries();
    {
        // Clearing a list with a selected row reports an empty selection, which would reset
        // m_selectedID before the last line of this method could restore it.
        const QSignalBlocker quiet(m_list);
        m_list->clear();
        QList<QTreeWidgetItem*> items;
        items.reserve(static_cast<qsizetype>(entries.size()));
        for (const auto& e : entries) {
            auto* item = new QTreeWidgetItem({e.replacement, e.readingKatakana});
            item->setData(0, Qt::UserRole, e.id);
            item->setForeground(1, appearance::secondaryTextColor());
            item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
            items << item;
        }
        m_list->addTopLevelItems(items);
    }
    m_count->setText(QStringLiteral("%1 / %2").arg(entries.size()).arg(CustomDictionaryStore::kMaxEntries));
    // Greyed out once the limit is reached; addEntry tests the limit again for calls that do not
    // come from the button.
    m_addButton->setEnabled(static_cast<int>(entries.size()) < CustomDictionaryStore::kMaxEntries);
    fitReadingColumn();
    setSelectedID(m_selectedID);
}

// Gives the reading column the width of its longest text plus margins, but at most half the
// viewport; the stretching word column takes what is left. In a viewport of 500 pixels, a needed
// width of 132 is granted as it is, while 312 is cut to 250 and the longer readings are elided.
// Runs after each rebuild and each viewport resize.
void CustomDictionaryEditorView::fitReadingColumn()
{
    const int available = m_list->viewport()->width();
    const QFontMetrics metrics(m_list->font());
    int wanted = 0;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i)
        wanted = std::max(wanted, metrics.horizontalAdvance(m_list->topLevelItem(i)->text(1)));
    // The item view's text margins on both sides, and a little air before the edge.
    wanted += 2 * (m_list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_list) + 1) + kReadingPadding;
    m_list->header()->resizeSection(1, std::max(0, std::min(wanted, static_cast<int>(available * kReadingShare))));
}

// Stores the id, then brings the buttons and the highlighted row in line with it. An id that no
// row carries is still stored, with no row highlighted, so users of m_selectedID must look the
// entry up and handle its absence, as deleteSelectedEntry does.
void CustomDictionaryEditorView::setSelectedID(std::optional<QUuid> id)
{
    m_selectedID = id;
    m_editButton->setEnabled(m_selectedID.has_value());
    m_deleteButton->setEnabled(m_selectedID.has_value());
    // Without the blocker, clearSelection would report an empty selection and the handler would
    // replace the id just stored.
    const QSignalBlocker quiet(m_list);
    m_list->clearSelection();
    if (!m_selectedID) return;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_list->topLevelItem(i);
        if (item->data(0, Qt::UserRole).toUuid() != *m_selectedID) continue;
        item->setSelected(true);
        break;
    }
}

// The editor deletes itself on closing, which sets the QPointer to null; the visibility test
// covers the time between hiding and deletion.
bool CustomDictionaryEditorView::isPresentingEntryEditor() const { return m_entryEditor && m_entryEditor->isVisible(); }

bool CustomDictionaryEditorView::isPresentingDeleteConfirmation() const
{
    return m_deleteConfirmation && m_deleteConfirmation->isVisible();
}

bool CustomDictionaryEditorView::isShowingLimitAlert() const { return m_limitAlert && m_limitAlert->isVisible(); }

DictionaryEntryEditorView* CustomDictionaryEditorView::entryEditor() const
{
    return isPresentingEntryEditor() ? m_entryEditor.data() : nullptr;
}

// Looks the id up in the store on each call, so the result has the entry's present texts. It is a
// copy and stays valid when the store's list is replaced.
std::optional<DictionaryEntry> CustomDictionaryEditorView::selectedEntry() const
{
    if (!m_selectedID) return std::nullopt;
    for (const auto& e : m_store.entries())
        if (e.id == *m_selectedID) return e;
    return std::nullopt;
}

void CustomDictionaryEditorView::addEntry()
{
    // Must come first: presentEntryEditor hands over the selected entry, and only without one does
    // the editor start as a form for a new entry.
    setSelectedID(std::nullopt);
    if (static_cast<int>(m_store.entries().size()) < CustomDictionaryStore::kMaxEntries) {
        presentEntryEditor();
        return;
    }
    m_limitAlert = ui::presentAlert(this, QStringLiteral("limitAlert"), tr("登録上限に達しています"),
                                    tr("カスタム辞書は最大1000件まで登録できます。"),
                                    {{tr("OK"), QMessageBox::RejectRole, {}}});
}

void CustomDictionaryEditorView::editSelectedEntry()
{
    if (m_selectedID) presentEntryEditor();
}

// Serves both adding and editing, depending on whether an entry is selected. open() returns at
// once, so the result comes back later through the callback; the callback may use `this` because
// the editor is a child of this sheet.
void CustomDictionaryEditorView::presentEntryEditor()
{
    auto* editor = new DictionaryEntryEditorView(
        selectedEntry(), [this](const DictionaryEntry& entry) { saveEditedEntry(entry); }, this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    m_entryEditor = editor;
    editor->open();
}

// Only asks; the removal hangs on the first button's action. deleteSelectedEntry looks up the
// selection again at that time, as the store may have changed since the question appeared.
void CustomDictionaryEditorView::requestDeleteSelectedEntry()
{
    if (!m_selectedID) return;
    m_deleteConfirmation = ui::presentAlert(
        this, QStringLiteral("deleteConfirmation"), deleteConfirmationTitle(), QString(),
        {{tr("削除"), QMessageBox::DestructiveRole, [this] { deleteSelectedEntry(); }},
         {tr("キャンセル"), QMessageBox::RejectRole, {}}});
}

// Names the word when the entry can be found, otherwise asks the general question.
QString CustomDictionaryEditorView::deleteConfirmationTitle() const
{
    if (const auto entry = selectedEntry()) return tr("「%1」を削除しますか？").arg(entry->replacement);
    return tr("削除しますか？");
}

void CustomDictionaryEditorView::saveEditedEntry(const DictionaryEntry& entry) { m_store.upsert(entry); }

void CustomDictionaryEditorView::deleteSelectedEntry()
{
    if (!m_selectedID) return;
    const auto entry = selectedEntry();
    if (!entry) return;  // its entry went with the list's delete action; the selection stays
    // A copy, since the store's list is changed only as a whole through setEntries.
    std::vector<DictionaryEntry> entries = m_store.entries();
    auto it = std::find(entries.begin(), entries.end(), *entry);
    if (it != entries.end()) {
        entries.erase(it);
        m_store.setEntries(std::move(entries));
        // After setEntries, because the file is written from the store's present list.
        rewriteDictionaryFile();
    }
    setSelectedID(std::nullopt);
}

// Keeps everything whose position is not listed, in the old order: positions 0 and 2 of A, B, C, D
// leave B and D. Testing against the old positions avoids the shift that removing one by one would
// cause. The set makes repeated positions harmless, and positions outside the list match nothing.
void CustomDictionaryEditorView::deleteEntries(const QList<int>& offsets)
{
    const std::set<int> doomed(offsets.begin(), offsets.end());
    std::vector<DictionaryEntry> kept;
    const auto& entries = m_store.entries();
    for (int i = 0; i < static_cast<int>(entries.size()); ++i)
        if (!doomed.count(i)) kept.push_back(entries[i]);
    m_store.setEntries(std::move(kept));
    rewriteDictionaryFile();
}

void CustomDictionaryEditorView::rewriteDictionaryFile()
{
    const QString path = CustomDictionaryStore::filePath();
    // The folder may not exist yet; mkpath also succeeds when it does.
    QDir().mkpath(QFileInfo(path).absolutePath());
    (void)DictionaryFile::write(path, m_store.entries());  // a failed write leaves the old file in place
}

}  // namespace uvo
