/*
 * Builds a settings form whose controls write to the view model and are redrawn from it. A click
 * calls a setter; the view model's change signals then lead either to followViewModel, which
 * refreshes the controls and the overlay together, or to presentPendingAlerts, which turns raised
 * flags into message boxes. An alert lowers its flag when it finishes, so the flags, not the
 * sheet, record what is still to be announced. The constructor has to create the controls and the
 * overlay before its first followViewModel call, because that method dereferences them without
 * checks.
 */
#include "ui/sheets/SettingsView.h"

#include "core/TranscriptionViewModel.h"
#include "ui/app/Appearance.h"
#include "ui/app/DownloadOverlay.h"
#include "ui/sheets/CustomDictionaryEditorView.h"
#include "ui/sheets/SheetWidgets.h"
#include "ui/sheets/SpeakerManagementView.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace uvo {

namespace {
constexpr int kLeadingInset = 20;
constexpr int kFormMargin = 15;
}  // namespace

// The sheet borrows `vm` and uses it without a null check from the constructor on, so it must be
// non-null and outlive the sheet.
SettingsView::SettingsView(TranscriptionViewModel* vm, QWidget* parent) : QDialog(parent), m_vm(vm)
{
    QVBoxLayout* sheetLayout = ui::setUpSheet(this, "SettingsView", tr("設定"));
    // The form is what the download overlay covers; the title and "Done" stay outside it.
    auto* form = new QWidget(this);
    form->setObjectName(QStringLiteral("settingsForm"));
    // The stretch factor gives spare height to the form, so the title and the button row keep
    // their natural height.
    sheetLayout->addWidget(form, 1);
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(kFormMargin, kFormMargin, kFormMargin, kFormMargin);

    // 音声分割
    auto* chunkSection = new QGroupBox(tr("音声分割"), form);
    auto* chunkRow = new QHBoxLayout(chunkSection);
    chunkRow->setContentsMargins(kLeadingInset, 6, 10, 6);
    chunkRow->addWidget(new QLabel(tr("音声分割時間"), chunkSection));
    m_chunkValue = new QLabel(chunkSection);
    m_chunkValue->setObjectName(QStringLiteral("chunkValue"));
    appearance::useSecondaryText(m_chunkValue);
    chunkRow->addWidget(m_chunkValue);
    // Two fixed 22x13 arrow buttons stacked without margin or spacing act as one stepper, 26
    // pixels high.
    auto* stepper = new QWidget(chunkSection);
    auto* stepperLayout = new QVBoxLayout(stepper);
    stepperLayout->setContentsMargins(0, 0, 0, 0);
    stepperLayout->setSpacing(0);
    m_increment = new QToolButton(stepper);
    m_increment->setObjectName(QStringLiteral("chunkIncrement"));
    m_increment->setArrowType(Qt::UpArrow);
    m_increment->setFixedSize(22, 13);
    m_decrement = new QToolButton(stepper);
    m_decrement->setObjectName(QStringLiteral("chunkDecrement"));
    m_decrement->setArrowType(Qt::DownArrow);
    m_decrement->setFixedSize(22, 13);
    stepperLayout->addWidget(m_increment);
    stepperLayout->addWidget(m_decrement);
    chunkRow->addWidget(stepper);
    chunkRow->addStretch(1);
    // Steps stay inside 3...20 even when the stored value came from outside the program.
    auto step = [this](int delta) {
        // The sum is clamped, not the stored value, so one step brings an outside value back into
        // range: a stored 45 with -1 gives 44, which becomes 20, and a stored 1 with +1 gives 2,
        // which becomes 3.
        const int next = std::clamp(m_vm->chunkDurationMinutes() + delta, settings::kMinChunkMinutes,
                                    settings::kMaxChunkMinutes);
        // At a limit the clamped result equals the current value (20 + 1 becomes 20 again), and
        // the setter, with its settings write, is skipped.
        if (next != m_vm->chunkDurationMinutes()) m_vm->setChunkDurationMinutes(next);
    };
    connect(m_increment, &QToolButton::clicked, this, [step] { step(+1); });
    connect(m_decrement, &QToolButton::clicked, this, [step] { step(-1); });
    layout->addWidget(chunkSection);

    // 文字起こし
    auto* textSection = new QGroupBox(tr("文字起こし"), form);
    auto* textLayout = new QVBoxLayout(textSection);
    textLayout->setContentsMargins(kLeadingInset, 6, 10, 6);
    // The setter comes in as a member-function pointer, so one helper wires all three switches.
    // The outer lambda may capture by reference because it is only called inside this constructor.
    auto addToggle = [&](const QString& label, const char* name, void (TranscriptionViewModel::*set)(bool)) {
        auto* box = new QCheckBox(label, textSection);
        box->setObjectName(QString::fromLatin1(name));
        // `clicked` reports user actions only, while `toggled` would also fire for the setChecked
        // calls in followViewModel and send redrawn values back to the setters. `set` is captured
        // by value because the connection outlives this call.
        connect(box, &QCheckBox::clicked, this, [this, set](bool on) { (m_vm->*set)(on); });
        textLayout->addWidget(box);
        return box;
    };
    m_singleLanguage = addToggle(tr("単一言語で文字起こし"), "singleLanguageToggle",
                                 &TranscriptionViewModel::setSingleLanguageTranscription);
    m_devide = addToggle(tr("読点で文を簡易分割"), "devideToggle", &TranscriptionViewModel::setDevideTranscription);
    m_aiPunctuation = addToggle(tr("AI句読点補完"), "aiPunctuationToggle",
                                &TranscriptionViewModel::setAiPunctuationCompletion);
    layout->addWidget(textSection);

    // 管理
    auto* manageSection = new QGroupBox(tr("管理"), form);
    auto* manageLayout = new QVBoxLayout(manageSection);
    manageLayout->setContentsMargins(kLeadingInset, 6, 10, 6);
    auto* editorRow = new QHBoxLayout;
    auto* dictionaryButton = new QPushButton(tr("カスタム辞書編集"), manageSection);
    dictionaryButton->setObjectName(QStringLiteral("customDictionaryButton"));
    auto* speakersButton = new QPushButton(tr("登録話者管理"), manageSection);
    speakersButton->setObjectName(QStringLiteral("speakerManagementButton"));
    editorRow->addWidget(dictionaryButton);
    editorRow->addWidget(speakersButton);
    editorRow->addStretch(1);
    manageLayout->addLayout(editorRow);
    auto* redownloadButton = new QPushButton(tr("モデル再ダウンロード"), manageSection);
    redownloadButton->setObjectName(QStringLiteral("redownloadButton"));
    redownloadButton->setFont(appearance::footnoteFont());
    manageLayout->addWidget(redownloadButton, 0, Qt::AlignLeft);
    // Push buttons in a QDialog are auto-default, so without this Return could open an editor or
    // ask for a re-download.
    for (QPushButton* b : {dictionaryButton, speakersButton, redownloadButton}) b->setAutoDefault(false);
    connect(dictionaryButton, &QPushButton::clicked, this, &SettingsView::openCustomDictionary);
    connect(speakersButton, &QPushButton::clicked, this, &SettingsView::openSpeakerManagement);
    // Only raises the flag. The question itself appears through the flag's change signal and
    // presentPendingAlerts.
    connect(redownloadButton, &QPushButton::clicked, this, [this] { m_vm->setShowModelRedownloadConfirm(true); });
    layout->addWidget(manageSection);
    layout->addStretch(1);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* doneButton = buttons->addButton(QStringLiteral("Done"), QDialogButtonBox::AcceptRole);
    doneButton->setObjectName(QStringLiteral("doneButton"));
    // The button closes the sheet through its own click; the box's `accepted` signal is not
    // connected. There is nothing to commit, since each control has already written its value.
    connect(doneButton, &QPushButton::clicked, this, &QDialog::accept);
    sheetLayout->addWidget(buttons);

    // Dims the form while the models are fetched again and shows the re-download's progress text.
    DownloadOverlay::Options overlay;
    overlay.placeholder = tr("ダウンロード中…");
    m_overlay = new DownloadOverlay(form, overlay);

    // Redraw from the view model at each of its changes, as the bound controls do.
    connect(m_vm, &TranscriptionViewModel::chunkDurationMinutesChanged, this, &SettingsView::followViewModel);
    connect(m_vm, &TranscriptionViewModel::singleLanguageTranscriptionChanged, this, &SettingsView::followViewModel);
    connect(m_vm, &TranscriptionViewModel::devideTranscriptionChanged, this, &SettingsView::followViewModel);
    connect(m_vm, &TranscriptionViewModel::aiPunctuationCompletionChanged, this, &SettingsView::followViewModel);
    connect(m_vm, &TranscriptionViewModel::showModelDownloadingChanged, this, &SettingsView::followViewModel);
    connect(m_vm, &TranscriptionViewModel::modelDownloadingMessageChanged, this, &SettingsView::followViewModel);
    // The alert flags go to presentPendingAlerts. If lowering a flag signals as well, that call
    // finds it down and opens no box for it.
    connect(m_vm, &TranscriptionViewModel::showModelRedownloadConfirmChanged, this,
            &SettingsView::presentPendingAlerts);
    connect(m_vm, &TranscriptionViewModel::showModelRedownloadCompleteChanged, this,
            &SettingsView::presentPendingAlerts);
    connect(m_vm, &TranscriptionViewModel::showModelRedownloadFailedChanged, this,
            &SettingsView::presentPendingAlerts);
    // The signals report later changes only, so the first values are drawn here. Pending alerts
    // are left to showEvent, as the sheet is not visible yet.
    followViewModel();
    resize(440, 420);
}

// Redraws everything whichever value changed, so it can be called any number of times and in any
// order of signals.
void SettingsView::followViewModel()
{
    const int minutes = m_vm->chunkDurationMinutes();
    m_chunkValue->setText(tr("%1 分").arg(minutes));
    // At 20 only the down arrow works and at 3 only the up arrow. A value above the range, such as
    // 45, also leaves just the down arrow enabled, which leads back to 20.
    m_increment->setEnabled(minutes < settings::kMaxChunkMinutes);
    m_decrement->setEnabled(minutes > settings::kMinChunkMinutes);
    m_singleLanguage->setChecked(m_vm->singleLanguageTranscription());
    m_devide->setChecked(m_vm->devideTranscription());
    m_aiPunctuation->setChecked(m_vm->aiPunctuationCompletion());

    // The text is set before the overlay is shown, so that it does not come up with an earlier
    // message.
    m_overlay->setMessage(m_vm->modelDownloadingMessage());
    m_overlay->setShown(m_vm->showModelDownloading());
}

// The zero-delay timer fires from the event loop once this handler has returned. It is bound to
// the sheet, so a sheet destroyed before then gets no call.
void SettingsView::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Alerts wait until the sheet is on screen: a completion that came while it was closed is
    // announced as soon as it opens.
    QTimer::singleShot(0, this, &SettingsView::presentPendingAlerts);
}

// Reached from three signals and from showEvent, so it must bear repeated calls: a box is opened
// only when its flag is up and no earlier box of that kind still exists.
void SettingsView::presentPendingAlerts()
{
    // Returning here leaves the flags raised, which is what lets the next showEvent announce them.
    if (!isVisible()) return;
    // m_confirmAlert is a QPointer and turns null when the box deletes itself after closing, so a
    // later request can open a new one.
    if (m_vm->showModelRedownloadConfirm() && !m_confirmAlert) {
        // presentAlert runs the closing callback before the chosen action, so the flag is already
        // down when startModelRedownload begins. Escape and Return both choose "いいえ", the
        // reject-role button.
        m_confirmAlert = ui::presentAlert(
            this, QStringLiteral("redownloadConfirm"), tr("モデルを削除して再ダウンロードします。\nよろしいですか？"),
            QString(),
            {{tr("いいえ"), QMessageBox::RejectRole, {}},
             {tr("はい"), QMessageBox::AcceptRole, [this] { startModelRedownload(); }}},
            [this] { m_vm->setShowModelRedownloadConfirm(false); });
    }
    if (m_vm->showModelRedownloadComplete() && !m_completeAlert) {
        m_completeAlert = ui::presentAlert(this, QStringLiteral("redownloadComplete"), tr("ダウンロード完了"),
                                           tr("モデルのダウンロードが完了しました。"),
                                           {{tr("OK"), QMessageBox::RejectRole, {}}},
                                           [this] { m_vm->setShowModelRedownloadComplete(false); });
    }
    if (m_vm->showModelRedownloadFailed() && !m_failedAlert) m_failedAlert = presentModelDownloadFailure(m_vm, this);
}

// Does not test the failure flag or look for an open box; the caller does both and keeps the
// returned pointer for that. The callback captures `vm` rather than a sheet, so any widget can be
// the owner.
QMessageBox* SettingsView::presentModelDownloadFailure(TranscriptionViewModel* vm, QWidget* owner)
{
    return ui::presentAlert(owner, QStringLiteral("redownloadFailed"), tr("モデルのダウンロードに失敗しました"),
                            vm->modelRedownloadFailure(), {{tr("OK"), QMessageBox::RejectRole, {}}},
                            [vm] { vm->setShowModelRedownloadFailed(false); });
}

// Progress comes back through the downloading flag and message, which followViewModel draws, and
// the outcome through the completion or failure flag.
void SettingsView::startModelRedownload()
{
    // Not awaited: the task keeps running on the GUI thread after the sheet has gone.
    m_vm->redownloadModels();
}

void SettingsView::openCustomDictionary()
{
    // open() returns at once, so the flag is cleared by the editor's `finished` signal, not after
    // the call.
    m_showCustomDictionary = true;
    // The editor re-applies the dictionary to the rows itself when it closes.
    auto* editor = new CustomDictionaryEditorView(m_vm, this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    connect(editor, &QDialog::finished, this, [this] { m_showCustomDictionary = false; });
    editor->open();
}

void SettingsView::openSpeakerManagement()
{
    m_showSpeakerManagement = true;
    // Being a child of the sheet, the manager is destroyed with it if it is still open; otherwise
    // it deletes itself on closing.
    auto* manager = new SpeakerManagementView(m_vm, this);
    manager->setAttribute(Qt::WA_DeleteOnClose);
    manager->resize(640, 520);  // the large presentation size
    connect(manager, &QDialog::finished, this, [this] { m_showSpeakerManagement = false; });
    manager->open();
}

}  // namespace uvo
