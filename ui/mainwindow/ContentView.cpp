/*
 * Builds the main window and ties its controls to the view model, which holds the chosen file, the
 * rows, the progress text and the run state. User actions change the view model or start
 * coroutines on the GUI thread; the view model's signals come back through observeViewModel, where
 * refresh rewrites the controls and changes of the row count or the file drive the playback copy.
 * That copy is extracted one at a time, handed to the temporary store, and passed on to the table
 * when the store's URL changes. Code that resumes after a co_await has to check that its object
 * still exists, because nothing cancels these coroutines when the window goes away.
 */
#include "ui/mainwindow/ContentView.h"

#include "core/TranscriptionViewModel.h"
#include "core/services/DiarizationService.h"
#include "core/services/SpeakerStore.h"
#include "core/services/TranscriptionService.h"
#include "ui/app/Appearance.h"
#include "ui/mainwindow/AudioExporter.h"
#include "ui/app/BusyIndicator.h"
#include "ui/app/DownloadOverlay.h"
#include "ui/app/ElidedLabel.h"
#include "ui/app/MaterialPanel.h"
#include "ui/mainwindow/FileDialogs.h"
#include "ui/mainwindow/MediaTypes.h"
#include "ui/mainwindow/SegmentTableView.h"
#include "ui/app/SheetLauncher.h"
#include "ui/mainwindow/TempAudioStore.h"
#include "ui/mainwindow/WindowCloseHandler.h"

#include <QCoroFuture>
#include <QDialog>
#include <QDragEnterEvent>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <algorithm>

namespace uvo {

namespace {
constexpr int kColumnSpacing = 12;
constexpr int kFileAreaInset = 8;
constexpr int kFileAreaRadius = 8;
constexpr int kBadgeInset = 6;
constexpr int kBadgeSpacing = 6;
constexpr int kBadgeRadius = 6;
// Margin around the badge inside the table's cell, which sets how far it sits below the table's
// top edge.
constexpr int kBadgeOffset = 8;
constexpr double kDropFillOpacity = 0.08;
// Multiplies the alpha the secondary text colour already has rather than replacing it: an alpha of
// 0.5 becomes 0.15.
constexpr double kIdleStrokeOpacity = 0.3;

// A coroutine started and left to run; it finishes on its own.
void startTask(QCoro::Task<>&& task)
{
    // Destroying a QCoro task does not cancel its coroutine, so the work goes on after this local
    // is gone. A QCoro task also starts at once, so by this point the coroutine has already run up
    // to its first real suspension, and nobody receives its result.
    [[maybe_unused]] QCoro::Task<> detached = std::move(task);
}

}  // namespace

// The file row: its rounded outline lights up while a file is dragged over it.
class FileArea final : public QWidget {
public:
    // Without setAcceptDrops Qt would deliver none of the drag events handled below. The owner is
    // kept separately because the layout later moves this widget under another parent.
    explicit FileArea(ContentView* owner) : QWidget(owner), m_owner(owner) { setAcceptDrops(true); }

protected:
    // Keeps no drag state of its own: it reads the window's flag at each paint, and
    // setIsDroppingFile asks for the repaint when that flag changes.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool dropping = m_owner->isDroppingFile();
        const qreal lineWidth = dropping ? 2.0 : 1.0;
        const QColor accent = palette().color(QPalette::Highlight);
        QColor stroke = dropping ? accent : appearance::secondaryTextColor();
        if (!dropping) stroke.setAlphaF(static_cast<float>(stroke.alphaF() * kIdleStrokeOpacity));
        // Stroked inside the outline: inset by half the line width.
        const QRectF r = QRectF(rect()).adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2);
        // The fill covers the full rectangle and is painted first, so that the outline drawn
        // afterwards stays on top of it.
        if (dropping) {
            QColor fill = accent;
            fill.setAlphaF(kDropFillOpacity);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(QRectF(rect()), kFileAreaRadius, kFileAreaRadius);
        }
        QPen pen(stroke, lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // The radius shrinks with the inset so that the stroke's outer edge keeps the 8-pixel
        // corner: 7.5 for the 1-pixel idle line, 7 for the 2-pixel line while dropping.
        p.drawRoundedRect(r, kFileAreaRadius - lineWidth / 2, kFileAreaRadius - lineWidth / 2);
    }

    // The recording stays where it is: a drop is taken as a copy only, never as a move (after which
    // the source could delete the user's file), and a drag that offers no copy is refused.
    void dragEnterEvent(QDragEnterEvent* event) override
    {
        // A refused drag leaves the highlight off, so the outline lights up just for something
        // that could be dropped here.
        if (!takesDrag(event)) {
            event->ignore();
            return;
        }
        m_owner->setIsDroppingFile(true);
        acceptAsCopy(event);
    }
    void dragMoveEvent(QDragMoveEvent* event) override
    {
        // Every move event carries its own action and acceptance, so the copy action has to be set
        // again here and not just on entering.
        if (takesDrag(event)) acceptAsCopy(event); else event->ignore();
    }
    void dragLeaveEvent(QDragLeaveEvent*) override { m_owner->setIsDroppingFile(false); }
    void dropEvent(QDropEvent* event) override
    {
        // No leave event follows a drop, so the highlight has to be cleared here, whether or not
        // the drop is then taken.
        m_owner->setIsDroppingFile(false);
        if (takesDrag(event) && m_owner->handleDroppedFile(event->mimeData()->urls()))
            acceptAsCopy(event);
        else
            event->ignore();
    }

private:
    static bool takesDrag(const QDropEvent* event)
    {
        // possibleActions is what the source offers, not what it proposes: a drag that proposes a
        // move but also allows a copy passes this test.
        return (event->possibleActions() & Qt::CopyAction) && carriesFileURL(event->mimeData());
    }
    static void acceptAsCopy(QDropEvent* event)
    {
        // The action is set before accepting because accept() keeps whatever action the event
        // holds; acceptProposedAction() would take the source's proposal, which may be a move.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    static bool carriesFileURL(const QMimeData* data)
    {
        // A null or URL-less payload, such as dragged text, is refused. One local file among
        // several URLs is enough to pass.
        if (!data || !data->hasUrls()) return false;
        const QList<QUrl> urls = data->urls();
        return std::any_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); });
    }

    ContentView* m_owner;
};

// The order matters: the view model and the player must exist before buildTableArea passes them to
// the table, the builders must have run before setKeyboardOrder uses their widgets, and refresh
// comes last because it writes to controls from each builder and to the overlay.
ContentView::ContentView(Options options, QWidget* parent)
    : QMainWindow(parent),
      m_dialogs(options.dialogs ? std::move(options.dialogs) : std::make_shared<QtFileDialogs>()),
      m_player(std::move(options.player))
{
    setWindowTitle(tr("Qovanta Uvo"));
    m_vm = new TranscriptionViewModel(std::make_shared<StubDiarizationService>(),
                                      std::make_shared<StubTranscriptionService>(),
                                      std::make_shared<JSONSpeakerStore>(QStringLiteral("person.json")),
                                      std::move(options.engines), this);
    m_tempAudioStore = new TempAudioStore(this);
    new WindowCloseHandler(this, [this] { windowCloseCleanup(); });

    auto* column = new QWidget(this);
    column->setObjectName(QStringLiteral("mainColumn"));
    auto* layout = new QVBoxLayout(column);
    layout->setSpacing(kColumnSpacing);
    layout->addWidget(buildFileArea());
    layout->addWidget(buildRunRow(), 0, Qt::AlignHCenter);
    layout->addWidget(buildProgressRow());
    // The stretch of 1 gives the table the height left over by the rows above it.
    layout->addWidget(buildTableArea(), 1);
    setCentralWidget(column);
    DownloadOverlay::Options overlay;
    overlay.placeholder = tr("モデルダウンロード中…");
    overlay.showsFraction = true;
    overlay.dropTarget = m_fileArea;  // the drop target stays active in every situation
    // Created after buildFileArea has set m_fileArea, which the overlay options refer to.
    m_overlay = new DownloadOverlay(column, overlay);

    buildToolbar();
    setKeyboardOrder();
    observeViewModel();
    refresh();
}

ContentView::~ContentView() = default;

QWidget* ContentView::buildFileArea()
{
    m_fileArea = new FileArea(this);
    m_fileArea->setObjectName(QStringLiteral("fileArea"));
    auto* row = new QHBoxLayout(m_fileArea);
    row->setContentsMargins(kFileAreaInset, kFileAreaInset, kFileAreaInset, kFileAreaInset);
    auto* labels = new QVBoxLayout;
    labels->addWidget(new QLabel(tr("ファイル: "), m_fileArea));
    // A long name is shortened in the middle rather than widening the window.
    m_fileNameLabel = new ElidedLabel(m_fileArea);
    m_fileNameLabel->setObjectName(QStringLiteral("fileNameLabel"));
    m_fileNameLabel->setFont(appearance::footnoteFont());
    appearance::useSecondaryText(m_fileNameLabel);
    labels->addWidget(m_fileNameLabel);
    // The stretch gives the labels the spare width, which keeps the button at the far end of the
    // row.
    row->addLayout(labels, 1);
    m_chooseButton = new QPushButton(tr("ファイルを選択"), m_fileArea);
    m_chooseButton->setObjectName(QStringLiteral("chooseFileButton"));
    connect(m_chooseButton, &QPushButton::clicked, this, &ContentView::presentFileImporter);
    row->addWidget(m_chooseButton, 0, Qt::AlignVCenter);
    return m_fileArea;
}

QWidget* ContentView::buildRunRow()
{
    auto* rowWidget = new QWidget(this);
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    // Has no title yet: refresh sets it, since the same button starts a run and cancels it.
    m_startButton = new QPushButton(rowWidget);
    m_startButton->setObjectName(QStringLiteral("startButton"));
    // The prominent look: the accent colour behind the title.
    m_startButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: palette(highlight); color: palette(highlighted-text); border: none;"
        " border-radius: 5px; padding: 4px 14px; }"
        "QPushButton:pressed { background: palette(dark); }"
        "QPushButton:disabled { background: palette(midlight); color: palette(mid); }"));
    connect(m_startButton, &QPushButton::clicked, this, &ContentView::startOrCancelRun);
    m_dictionaryButton = new QPushButton(tr("カスタム辞書編集"), rowWidget);
    m_dictionaryButton->setObjectName(QStringLiteral("dictionaryButton"));
    connect(m_dictionaryButton, &QPushButton::clicked, this, &ContentView::presentCustomDictionary);
    m_speakerButton = new QPushButton(tr("話者名を編集・保存"), rowWidget);
    m_speakerButton->setObjectName(QStringLiteral("speakerButton"));
    connect(m_speakerButton, &QPushButton::clicked, this, &ContentView::presentSpeakerEdit);
    row->addWidget(m_startButton);
    row->addWidget(m_dictionaryButton);
    row->addWidget(m_speakerButton);
    return rowWidget;
}

QWidget* ContentView::buildProgressRow()
{
    auto* rowWidget = new QWidget(this);
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    m_progressIndicator = new BusyIndicator(BusyIndicator::Size::Regular, rowWidget);
    m_progressIndicator->setObjectName(QStringLiteral("progressIndicator"));
    m_progressLabel = new QLabel(rowWidget);
    m_progressLabel->setObjectName(QStringLiteral("progressLabel"));
    // Progress text can contain file names and error descriptions, so it is shown literally; with
    // automatic format detection, markup-like characters in them could be rendered as rich text.
    m_progressLabel->setTextFormat(Qt::PlainText);
    m_progressLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The text has the row's width to itself, so it wraps only when it is longer than the row
    // (a long error text must not widen the window); what the row has left over stays empty after it.
    m_progressLabel->setWordWrap(true);
    m_progressLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(m_progressIndicator, 0, Qt::AlignVCenter);
    row->addWidget(m_progressLabel, 1, Qt::AlignVCenter);
    return rowWidget;
}

// Puts the table and the badge in the same grid cell, so the badge floats over the rows and
// showing or hiding it does not shift the table.
QWidget* ContentView::buildTableArea()
{
    auto* area = new QWidget(this);
    auto* stack = new QGridLayout(area);
    stack->setContentsMargins(0, 0, 0, 0);
    m_table = new SegmentTableView(m_vm, m_player, area);
    m_table->setObjectName(QStringLiteral("segmentTable"));
    stack->addWidget(m_table, 0, 0);

    auto* badge = new MaterialPanel(kBadgeRadius, area);
    badge->setObjectName(QStringLiteral("audioPreparingBadge"));
    auto* badgeRow = new QHBoxLayout(badge);
    badgeRow->setContentsMargins(kBadgeInset, kBadgeInset, kBadgeInset, kBadgeInset);
    badgeRow->setSpacing(kBadgeSpacing);
    badgeRow->addWidget(new BusyIndicator(BusyIndicator::Size::Small, badge), 0, Qt::AlignVCenter);
    auto* text = new QLabel(tr("音声を準備中…"), badge);
    text->setFont(appearance::captionFont());
    appearance::useSecondaryText(text);
    badgeRow->addWidget(text, 0, Qt::AlignVCenter);
    // Same cell as the table, on top of it: floats just below the table's top edge.
    auto* badgeHolder = new QVBoxLayout;
    badgeHolder->setContentsMargins(kBadgeOffset, kBadgeOffset, kBadgeOffset, kBadgeOffset);
    // The alignment keeps the badge at its natural size, centred at the top; without it the badge
    // would stretch across the cell.
    badgeHolder->addWidget(badge, 0, Qt::AlignHCenter | Qt::AlignTop);
    badgeHolder->addStretch(1);
    stack->addLayout(badgeHolder, 0, 0);
    m_audioBadge = badge;
    m_audioBadge->hide();
    // Raised so that the table, its sibling in the same cell, cannot cover it once
    // setIsExportingAudio shows it.
    m_audioBadge->raise();
    return area;
}

void ContentView::buildToolbar()
{
    auto* toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    // Hides the toolbar's own show/hide action, so that no menu built from it lets the user lose
    // the export and settings buttons.
    toolbar->toggleViewAction()->setVisible(false);
    // PreventContextMenu also keeps the right click from going on to the main window, which would
    // otherwise offer its own toolbar menu.
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    // An empty expanding widget that takes the free width and so pushes the two buttons to the end
    // of the toolbar.
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);

    m_exportButton = new QToolButton(toolbar);
    m_exportButton->setObjectName(QStringLiteral("exportMenuButton"));
    m_exportButton->setText(tr("エクスポート"));
    // A click opens the menu straight away; the button has no action of its own.
    m_exportButton->setPopupMode(QToolButton::InstantPopup);
    m_exportButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* menu = new QMenu(m_exportButton);
    menu->setObjectName(QStringLiteral("exportMenu"));
    // QT_TR_NOOP just marks the titles for the translation tools; the lookup itself happens in
    // tr(title) below.
    const std::pair<const char*, ExportType> items[] = {
        {QT_TR_NOOP("SRT を保存"), ExportType::srt},
        {QT_TR_NOOP("テキスト を保存"), ExportType::txt},
        {QT_TR_NOOP("CSV を保存"), ExportType::csv},
    };
    for (const auto& [title, type] : items) {
        // A plain copy for the lambda, because before C++20 a structured binding cannot be
        // captured.
        const ExportType kind = type;
        menu->addAction(tr(title), this, [this, kind] { startTask(saveExport(kind)); });
    }
    m_exportButton->setMenu(menu);
    toolbar->addWidget(m_exportButton);

    m_settingsButton = new QToolButton(toolbar);
    m_settingsButton->setObjectName(QStringLiteral("settingsButton"));
    m_settingsButton->setIcon(appearance::settingsIcon());
    // The button shows an icon and no text, so a screen reader needs this name to announce it.
    m_settingsButton->setAccessibleName(tr("設定"));
    connect(m_settingsButton, &QToolButton::clicked, this, &ContentView::presentSettings);
    toolbar->addWidget(m_settingsButton);
    addToolBar(Qt::TopToolBarArea, toolbar);
}

// Tab walks the window from top to bottom: the toolbar, the file row, the run row, the table, and
// round again. The table gives the focus on at Tab rather than walking its cells.
void ContentView::setKeyboardOrder()
{
    m_table->setTabKeyNavigation(false);
    const QList<QWidget*> order{m_exportButton, m_settingsButton, m_chooseButton, m_startButton,
                                m_dictionaryButton, m_speakerButton, m_table};
    // StrongFocus makes these widgets reachable by both Tab and click, whatever their default
    // policy is.
    for (QWidget* w : order) w->setFocusPolicy(Qt::StrongFocus);
    // setTabOrder places its second widget right after its first, so the pairs must be chained
    // from front to back: seven widgets take six calls.
    for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

void ContentView::observeViewModel()
{
    // Remembers the present values before connecting, so that the first signal is compared with
    // the real state and an unchanged value causes no reaction.
    m_observedSegmentCount = static_cast<int>(m_vm->segments().size());
    m_observedSelectedURL = m_vm->selectedURL();

    // These signals need nothing but a redraw. The braced list compiles because they share one
    // member-function type; a signal with other parameters needs its own connect.
    for (auto signal : {&TranscriptionViewModel::isProcessingChanged, &TranscriptionViewModel::progressTextChanged,
                        &TranscriptionViewModel::isRunningChanged, &TranscriptionViewModel::showModelDownloadingChanged,
                        &TranscriptionViewModel::modelDownloadingMessageChanged,
                        &TranscriptionViewModel::modelDownloadFractionChanged})
        connect(m_vm, signal, this, &ContentView::refresh);
    // Editing rows without changing their number, 12 before and 12 after, just refreshes the
    // controls; going from 0 to 12 also calls segmentCountChanged(12). The new count is stored
    // before that call, so a signal raised during the reaction is compared with the current value.
    connect(m_vm, &TranscriptionViewModel::segmentsChanged, this, [this] {
        refresh();
        const int count = static_cast<int>(m_vm->segments().size());
        if (count == m_observedSegmentCount) return;
        m_observedSegmentCount = count;
        segmentCountChanged(count);
    });
    connect(m_vm, &TranscriptionViewModel::selectedURLChanged, this, [this] {
        refresh();
        // The signal may come without a real change; acting on it then would throw away a playback
        // copy that still fits the chosen file.
        if (m_vm->selectedURL() == m_observedSelectedURL) return;
        m_observedSelectedURL = m_vm->selectedURL();
        selectedURLChanged();
    });
    // Keeps the table's audio in step with the store, both when a copy is adopted and when a
    // clean-up changes the URL.
    connect(m_tempAudioStore, &TempAudioStore::urlChanged, this,
            [this] { m_table->setAudioURL(m_tempAudioStore->url()); });
}

// Derives the state of the controls from the view model alone, so it can run after any signal, in
// any order and repeatedly, with the same result.
void ContentView::refresh()
{
    const auto url = m_vm->selectedURL();
    const bool hasRows = !m_vm->segments().empty();
    const bool processing = m_vm->isProcessing();
    const bool running = m_vm->isRunning();

    m_fileNameLabel->setVisible(url.has_value());
    m_fileNameLabel->setFullText(url ? url->fileName() : QString());
    m_chooseButton->setEnabled(!processing);
    m_startButton->setText(running ? tr("中止") : tr("SRT作成開始"));
    // Depends on a chosen file and not on the run state, because during a run this button is the
    // way to cancel.
    m_startButton->setEnabled(url.has_value());
    m_dictionaryButton->setEnabled(!running && !processing);
    m_speakerButton->setEnabled(hasRows);
    m_progressIndicator->setVisible(processing);
    m_progressLabel->setText(m_vm->progressText());
    m_exportButton->setEnabled(hasRows);
    m_settingsButton->setEnabled(!processing && !m_vm->showModelDownloading());
    m_overlay->setMessage(m_vm->modelDownloadingMessage());
    m_overlay->setFraction(m_vm->modelDownloadFraction());
    m_overlay->setShown(m_vm->showModelDownloading());
}

void ContentView::setIsDroppingFile(bool v)
{
    // Returns early on an unchanged value to avoid a needless repaint.
    if (m_isDroppingFile == v) return;
    m_isDroppingFile = v;
    m_fileArea->update();
}

void ContentView::setIsExportingAudio(bool v)
{
    m_isExportingAudio = v;
    m_audioBadge->setVisible(v);
    emit isExportingAudioChanged();
}

// --- user actions ----------------------------------------------------------------------------

void ContentView::startOrCancelRun()
{
    // Cancelling is a request: the flag is set and the method returns, while the title changes
    // back when the view model reports that the run has ended.
    if (m_vm->isRunning()) {
        m_vm->setIsRequestCancel(true);
        return;
    }
    startTask(m_vm->runTranscription());
}

void ContentView::presentFileImporter()
{
    // The flag covers the whole call to the chooser, so a second request that arrives while it is
    // open is ignored instead of opening another one.
    if (m_isFileImporterPresented) return;
    m_isFileImporterPresented = true;
    const auto result = m_dialogs->chooseMediaFiles(this);
    m_isFileImporterPresented = false;
    handleImportedFiles(result);
}

void ContentView::handleImportedFiles(const std::optional<QList<QUrl>>& result)
{
    // No answer leaves the current file and rows alone, whereas an empty list goes on to
    // chooseFile with nullopt and clears them. Of several files the first is taken.
    if (!result) return;
    chooseFile(result->isEmpty() ? std::nullopt : std::optional<QUrl>(result->first()));
}

// Drops the old rows and progress along with the old file. Choosing the same file again does not
// count as a URL change in the observer, but clearing existing rows still reaches
// segmentCountChanged(0), which removes the playback copy.
void ContentView::chooseFile(const std::optional<QUrl>& url)
{
    m_vm->setSelectedURL(url);
    m_vm->setSegments({});
    m_vm->setProgressText(QString());
}

bool ContentView::handleDroppedFile(const QList<QUrl>& providers)
{
    if (providers.isEmpty()) return false;
    // Taken before the file is looked at; the others are ignored.
    startTask(examineDrop(providers.first()));
    // True means that the drop was taken for examination, not that the file was accepted; that
    // outcome arrives through dropExamined.
    return true;
}

// The URL is a by-value parameter so that it lives in the coroutine frame across the suspension. A
// non-local URL skips the wait, so dropExamined(false) is then emitted before handleDroppedFile
// returns.
QCoro::Task<> ContentView::examineDrop(QUrl url)
{
    QPointer<ContentView> self = this;
    bool accepted = false;
    if (url.isLocalFile()) {
        const QString path = url.toLocalFile();
        // The check runs on a worker thread, which keeps the window responsive when the file is
        // slow to read.
        QFuture<bool> check = QtConcurrent::run(isAcceptedMediaFile, path);
        accepted = co_await check;
    }
    // The window may have been destroyed during the wait; this test has to come before any member
    // is touched.
    if (!self) co_return;
    if (accepted) chooseFile(url);
    emit dropExamined(accepted);
}

void ContentView::presentSheet(bool ContentView::*flag, QDialog* sheet)
{
    // The flag pointer names the member that guards this kind of sheet. It stays true until the
    // dialog's finished signal, and meanwhile the matching present method returns early, so the
    // same sheet is not opened twice.
    this->*flag = true;
    connect(sheet, &QDialog::finished, this, [this, flag] { this->*flag = false; });
}

void ContentView::presentSettings()
{
    if (m_isShowingSettings) return;
    presentSheet(&ContentView::m_isShowingSettings, presentSettingsSheet(m_vm, this));
}

void ContentView::presentCustomDictionary()
{
    if (m_showCustomDictionary) return;
    presentSheet(&ContentView::m_showCustomDictionary, presentCustomDictionaryEditor(m_vm, this));
}

void ContentView::presentSpeakerEdit()
{
    if (m_showSpeakerEdit) return;
    presentSheet(&ContentView::m_showSpeakerEdit, presentSpeakerEditSheet(m_vm, this));
}

QCoro::Task<> ContentView::saveExport(ExportType type)
{
    const auto source = m_vm->selectedURL();
    // Without a chosen file there is nothing to derive a proposed name from, so the export ends
    // silently.
    if (!source) co_return;
    const ExportKind kind = exportKind(type);
    const auto destination =
        m_dialogs->chooseSaveDestination(this, proposedExportName(*source, type), kind.mimeTypes, kind.extension);
    // A destination that is not a local file is treated like a cancelled dialog, since the writing
    // below needs a local path.
    if (!destination || !destination->isLocalFile()) {
        m_vm->setProgressText(tr("保存がキャンセルされました。"));
        co_return;
    }
    // The text is built before the wait, so changes made to the rows while the file is being
    // written do not reach it.
    const QString text = exportText(*m_vm, type);
    // After the wait the coroutine uses its own locals and the view model, not the window's
    // members, so watching the view model is enough.
    QPointer<TranscriptionViewModel> vm = m_vm;
    const QString path = destination->toLocalFile();
    auto writing = writeExportFile(path, text);
    const Result<void> written = co_await writing;
    if (!vm) co_return;
    if (written)
        vm->setProgressText(tr("保存しました: %1").arg(destination->fileName()));
    else
        vm->setProgressText(tr("保存エラー: %1").arg(written.error().description));
}

// --- playback copy ---------------------------------------------------------------------------

void ContentView::segmentCountChanged(int count)
{
    // Without rows nothing can be played, so the copy is removed.
    if (count == 0) {
        m_tempAudioStore->cleanup();
        return;
    }
    // An existing copy is kept when the count merely changes: going from 12 rows to 13 does not
    // extract the audio again.
    if (!m_tempAudioStore->url() && m_vm->selectedURL()) preparePlaybackAudio(*m_vm->selectedURL());
}

// The copy belongs to the previous file. The next one is made when rows of the new file arrive,
// not at this point.
void ContentView::selectedURLChanged() { m_tempAudioStore->cleanup(); }

void ContentView::preparePlaybackAudio(const QUrl& source)
{
    if (m_isExportingAudio) return;  // one at a time; this request is dropped
    // Set before the coroutine starts, so that the guard above already holds while it runs;
    // makePlaybackCopy clears it.
    setIsExportingAudio(true);
    startTask(makePlaybackCopy(source));
}

// Takes the URL by value because the caller's reference may no longer be valid when the coroutine
// resumes, and because the comparison below needs the file the copy was made from.
QCoro::Task<> ContentView::makePlaybackCopy(QUrl source)
{
    QPointer<ContentView> self = this;
    auto extraction = AudioExporter::extractPlaybackAudio(source);
    const Result<QUrl> made = co_await extraction;
    if (!self) {
        // The window went away meanwhile: nobody will play or remove this copy.
        if (made) QFile::remove(made->toLocalFile());
        co_return;
    }
    // Another file was chosen while the copy was made (its rows must not play this audio), or the
    // window closed after its clean-up (nothing would remove the copy): the copy goes.
    const bool stale = m_vm->selectedURL() != source;
    if (made) {
        if (stale || m_isClosed)
            QFile::remove(made->toLocalFile());
        else
            m_tempAudioStore->adopt(*made);  // a failure leaves the rows without playback; not reported
    }
    // Must come before the retry below, because preparePlaybackAudio drops requests while the flag
    // is set. For example, file B's 12 rows arrive while A's copy is being made and their request
    // is dropped; when A's copy ends it is deleted, the flag is cleared, and
    // segmentCountChanged(12) starts the copy for B.
    setIsExportingAudio(false);
    // Rows of the newly chosen file that came meanwhile asked for a copy in vain: make theirs now.
    if (stale && !m_isClosed && !m_vm->segments().empty())
        segmentCountChanged(static_cast<int>(m_vm->segments().size()));
}

void ContentView::windowCloseCleanup()
{
    // Tells an extraction still under way to delete its result: makePlaybackCopy reads this flag
    // when it resumes, after this clean-up has already run.
    m_isClosed = true;
    TempAudioStore::shared().cleanup();
}

void ContentView::showEvent(QShowEvent* event)
{
    // Shown again after a close (brought back by another start of the program): copies are kept again.
    m_isClosed = false;
    QMainWindow::showEvent(event);
}

}  // namespace uvo
