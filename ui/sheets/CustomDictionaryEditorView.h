#pragma once
// The custom-dictionary list: the shared store's entries, their count against the limit of 1000,
// and adding, changing and deleting entries.
//
//   auto* editor = new CustomDictionaryEditorView(vm, mainWindow);
//   editor->setAttribute(Qt::WA_DeleteOnClose);
//   editor->open();       // closing it, in any way, re-applies the dictionary to every row
//
// Adding and changing go through `CustomDictionaryStore::upsert` (from the entry editor); the two
// deletions ("削除" after its confirmation, and the Delete key on the list) remove entries from the
// store's list and rewrite "custom_dictionary.json" themselves; a failed write is dropped and the
// entry stays removed in memory. The sheet shows the store's entries and never reads the file.
// GUI thread only.

#include "core/dictionary/DictionaryEntry.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <optional>

class QLabel;
class QMessageBox;
class QPushButton;
class QTreeWidget;

namespace uvo {

class CustomDictionaryStore;
class DictionaryEntryEditorView;
class TranscriptionViewModel;

class CustomDictionaryEditorView : public QDialog {
    Q_OBJECT
public:
    CustomDictionaryEditorView(TranscriptionViewModel* vm, QWidget* parent = nullptr);

    std::optional<QUuid> selectedID() const { return m_selectedID; }
    void setSelectedID(std::optional<QUuid> id);

    bool isPresentingEntryEditor() const;
    bool isPresentingDeleteConfirmation() const;
    bool isShowingLimitAlert() const;
    // The entry editor while it is open.
    DictionaryEntryEditorView* entryEditor() const;

    void addEntry();
    void editSelectedEntry();
    void requestDeleteSelectedEntry();
    QString deleteConfirmationTitle() const;
    void saveEditedEntry(const DictionaryEntry& entry);
    void deleteSelectedEntry();
    // Positions refer to the list before the removal.
    void deleteEntries(const QList<int>& offsets);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::optional<DictionaryEntry> selectedEntry() const;
    void presentEntryEditor();
    void rebuildList();
    void fitReadingColumn();
    void rewriteDictionaryFile();

    CustomDictionaryStore& m_store;
    std::optional<QUuid> m_selectedID;
    QPointer<DictionaryEntryEditorView> m_entryEditor;
    QPointer<QMessageBox> m_deleteConfirmation;
    QPointer<QMessageBox> m_limitAlert;

    QTreeWidget* m_list = nullptr;
    QLabel* m_count = nullptr;
    QPushButton* m_addButton = nullptr;
    QPushButton* m_editButton = nullptr;
    QPushButton* m_deleteButton = nullptr;
};

}  // namespace uvo
