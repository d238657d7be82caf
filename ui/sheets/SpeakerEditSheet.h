#pragma once
// The sheet on which the user names the speakers of the transcript and registers their voices.
//
//   auto* sheet = new SpeakerEditSheet(vm, mainWindow);
//   sheet->setAttribute(Qt::WA_DeleteOnClose);
//   sheet->open();
//
// One line per speaker name of the rows, in order of first appearance, with a tick box and a name
// field. "完了" renames the speakers in the transcript; "保存" registers the ticked speakers' voices
// in "person.json" and then renames, unless 100 speakers are registered already, which shows the
// limit alert instead. Typed names and ticks live only as long as the sheet. GUI thread only.

#include <QDialog>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

class QCheckBox;
class QDialogButtonBox;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace uvo {

class TranscriptionViewModel;

class SpeakerEditSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxRegisteredSpeakers = 100;

    SpeakerEditSheet(TranscriptionViewModel* vm, QWidget* parent = nullptr);

    // The distinct speaker names of the rows, in order of first occurrence.
    QStringList speakers() const;

    const QHash<QString, QString>& nameEdits() const { return m_nameEdits; }
    const QSet<QString>& checkedNames() const { return m_checkedNames; }
    bool isShowingLimitAlert() const { return m_isShowingLimitAlert; }

    // The actions of "完了" and "保存".
    void complete();
    void save();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void rebuildRows();
    void toggleChecked(const QString& name, bool checked);

    TranscriptionViewModel* m_vm;
    bool m_isShowingLimitAlert = false;
    QHash<QString, QString> m_nameEdits;
    QSet<QString> m_checkedNames;

    QStringList m_shownNames;
    QWidget* m_rowsHost = nullptr;
    QVBoxLayout* m_rowsLayout = nullptr;
    QPushButton* m_saveButton = nullptr;
};

}  // namespace uvo
