#pragma once
// The registered-speaker manager: lists the voices in "person.json", renames and deletes them.
//
//   auto* manager = new SpeakerManagementView(vm, settingsSheet);
//   manager->setAttribute(Qt::WA_DeleteOnClose);
//   manager->open();      // reloads `knownProfiles` from the file as it comes on screen
//
// A rename goes through the view model, which rewrites the file; a deletion removes the profile from
// `knownProfiles` and rewrites the file from memory here. A file that does not decode shows as an
// empty registry and is never overwritten in place (the writer sets it aside first). The rows of a
// transcript already made are not touched. GUI thread only.

#include "core/model/SpeakerProfile.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <optional>

class QInputDialog;
class QListWidget;
class QMessageBox;
class QPushButton;
class QStackedWidget;

namespace uvo {

class TranscriptionViewModel;

class SpeakerManagementView : public QDialog {
    Q_OBJECT
public:
    SpeakerManagementView(TranscriptionViewModel* vm, QWidget* parent = nullptr);

    std::optional<QString> selectedID() const { return m_selectedID; }
    void setSelectedID(std::optional<QString> id);
    std::optional<SpeakerProfile> selectedProfile() const;

    bool showRenameAlert() const;
    bool showDeleteConfirm() const;

    void reloadProfiles();
    void beginRename();
    void commitRename(const QString& renameText);
    void requestDelete();
    void deleteSelectedProfile();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildList();

    TranscriptionViewModel* m_vm;
    std::optional<QString> m_selectedID;
    QPointer<QInputDialog> m_renameAlert;
    QPointer<QMessageBox> m_deleteConfirm;

    QStackedWidget* m_stack = nullptr;
    QListWidget* m_list = nullptr;
    QPushButton* m_renameButton = nullptr;
    QPushButton* m_deleteButton = nullptr;
};

}  // namespace uvo
