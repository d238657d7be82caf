#include "ui/mainwindow/ContentView.h"

#include "core/TranscriptionViewModel.h"
#include "core/services/DiarizationService.h"
#include "core/services/SpeakerStore.h"
#include "core/services/TranscriptionService.h"
#include "ui/app/Appearance.h"
#include "ui/mainwindow/AudioExporter.h"
#include "ui/app/BusyIndicator.h"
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
#include <QProgressBar>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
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
constexpr int kBadgeOffset = 8;
constexpr int kCardInset = 16;
constexpr int kCardRadius = 12;
constexpr double kDimmingOpacity = 0.3;
constexpr double kDropFillOpacity = 0.08;
constexpr double kIdleStrokeOpacity = 0.3;
// A translucent window-coloured panel, for the badge and the download card.
constexpr double kMaterialOpacity = 0.92;

// A coroutine started and left to run; it finishes on its own.
void startTask(QCoro::Task<>&& task)
{
    [[maybe_unused]] QCoro::Task<> detached = std::move(task);
}

void paintMaterial(QWidget* widget, int radius)
{
    QPainter p(widget);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = widget->palette().color(QPalette::Window);
    fill.setAlphaF(kMaterialOpacity);
    // A faint edge keeps the plate apart from a background of the same lightness (the table's).
    QColor edge = widget->palette().color(QPalette::Mid);
    edge.setAlphaF(0.5f);
    p.setPen(QPen(edge, 1.0));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// A panel that paints itself as a rounded translucent plate.
class MaterialPanel : public QWidget {
public:
    MaterialPanel(int radius, QWidget* parent) : QWidget(parent), m_radius(radius) {}

protected:
    void paintEvent(QPaintEvent*) override { paintMaterial(this, m_radius); }

private:
    int m_radius;
};
}  // namespace

// The file row: its rounded outline lights up while a file is dragged over it.
class FileArea final : public QWidget {
public:
    explicit FileArea(ContentView* owner) : QWidget(owner), m_owner(owner) { setAcceptDrops(true); }

protected:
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
        p.drawRoundedRect(r, kFileAreaRadius - lineWidth / 2, kFileAreaRadius - lineWidth / 2);
    }

    void dragEnterEvent(QDragEnterEvent* event) override
    {
        if (enterDrag(event->mimeData())) event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override
    {
        if (carriesFileURL(event->mimeData())) event->acceptProposedAction();
    }
    void dragLeaveEvent(QDragLeaveEvent*) override { leaveDrag(); }
    void dropEvent(QDropEvent* event) override
    {
        if (dropData(event->mimeData()))
            event->acceptProposedAction();
        else
            event->ignore();
    }

public:
    // The drop target's three steps, also for drags that arrive through the download overlay.
    bool enterDrag(const QMimeData* data)
    {
        if (!carriesFileURL(data)) return false;
        m_owner->setIsDroppingFile(true);
        return true;
    }
    void leaveDrag() { m_owner->setIsDroppingFile(false); }
    bool dropData(const QMimeData* data)
    {
        m_owner->setIsDroppingFile(false);
        return m_owner->handleDroppedFile(data->urls());
    }

private:
    static bool carriesFileURL(const QMimeData* data)
    {
        if (!data || !data->hasUrls()) return false;
        const QList<QUrl> urls = data->urls();
        return std::any_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); });
    }

    ContentView* m_owner;
};

// Dims the main column and shows the download card while models are fetched; it takes the clicks
// and the keyboard focus meant for the controls under it. Drags over the file area still reach the
// file area, whose drop target stays active in every situation.
class ModelDownloadOverlay final : public QWidget {
public:
    ModelDownloadOverlay(QWidget* covered, FileArea* dropTarget) : QWidget(covered), m_dropTarget(dropTarget)
    {
        setAcceptDrops(true);
        setObjectName(QStringLiteral("modelDownloadOverlay"));
        setFocusPolicy(Qt::StrongFocus);
        auto* outer = new QVBoxLayout(this);
        auto* card = new MaterialPanel(kCardRadius, this);
        card->setObjectName(QStringLiteral("modelDownloadCard"));
        auto* cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(kCardInset, kCardInset, kCardInset, kCardInset);
        cardLayout->setSpacing(kColumnSpacing);
        cardLayout->addWidget(new BusyIndicator(BusyIndicator::Size::Regular, card), 0, Qt::AlignHCenter);
        m_message = new QLabel(card);
        m_message->setObjectName(QStringLiteral("modelDownloadMessage"));
        m_message->setTextFormat(Qt::PlainText);
        m_message->setFont(appearance::footnoteFont());
        appearance::useSecondaryText(m_message);
        m_message->setAlignment(Qt::AlignHCenter);
        m_message->setWordWrap(true);
        cardLayout->addWidget(m_message, 0, Qt::AlignHCenter);
        // How far the model file has come, while the download reports its size.
        m_fraction = new QProgressBar(card);
        m_fraction->setObjectName(QStringLiteral("modelDownloadProgress"));
        m_fraction->setRange(0, kFractionSteps);
        m_fraction->setTextVisible(false);
        m_fraction->hide();
        cardLayout->addWidget(m_fraction);
        outer->addWidget(card, 0, Qt::AlignCenter);
        covered->installEventFilter(this);
        hide();
    }

    void setMessage(const QString& message)
    {
        m_message->setText(message.isEmpty() ? ContentView::tr("モデルダウンロード中…") : message);
    }

    // `fraction` in 0...1, or negative while the size is unknown (the bar is hidden then).
    void setFraction(double fraction)
    {
        m_fraction->setVisible(fraction >= 0.0);
        if (fraction >= 0.0) m_fraction->setValue(static_cast<int>(std::min(fraction, 1.0) * kFractionSteps));
    }

    void setShown(bool shown)
    {
        if (shown == isVisible()) return;
        setVisible(shown);
        if (shown) {
            setGeometry(parentWidget()->rect());
            raise();
            setFocus();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, qRound(255 * kDimmingOpacity)));
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
        return false;
    }
    void dragEnterEvent(QDragEnterEvent* e) override
    {
        forwardMove(e);
        // Accepted wherever it enters, so that the moves that reach the file area arrive here too.
        e->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* e) override { forwardMove(e); }
    void dragLeaveEvent(QDragLeaveEvent*) override { leaveTarget(); }
    void dropEvent(QDropEvent* e) override
    {
        if (!m_insideTarget) {
            e->ignore();
            return;
        }
        m_insideTarget = false;
        if (m_dropTarget->dropData(e->mimeData()))
            e->acceptProposedAction();
        else
            e->ignore();
    }
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
    void keyPressEvent(QKeyEvent* e) override { e->accept(); }
    bool focusNextPrevChild(bool) override { return false; }

private:
    QPointF targetPos(QPointF pos) const { return m_dropTarget->mapFromGlobal(mapToGlobal(pos)); }

    void forwardMove(QDragMoveEvent* e)
    {
        const QPointF pos = targetPos(e->position());
        if (!m_dropTarget->rect().contains(pos.toPoint())) {
            leaveTarget();
            e->ignore();
            return;
        }
        if (!m_insideTarget) m_insideTarget = m_dropTarget->enterDrag(e->mimeData());
        if (m_insideTarget) e->acceptProposedAction(); else e->ignore();
    }

    void leaveTarget()
    {
        if (!m_insideTarget) return;
        m_insideTarget = false;
        m_dropTarget->leaveDrag();
    }

    static constexpr int kFractionSteps = 1000;
    QProgressBar* m_fraction = nullptr;
    QLabel* m_message;
    FileArea* m_dropTarget;
    bool m_insideTarget = false;
};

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
    layout->addWidget(buildTableArea(), 1);
    setCentralWidget(column);
    m_overlay = new ModelDownloadOverlay(column, m_fileArea);

    buildToolbar();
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
    m_fileNameLabel = new QLabel(m_fileArea);
    m_fileNameLabel->setObjectName(QStringLiteral("fileNameLabel"));
    m_fileNameLabel->setTextFormat(Qt::PlainText);
    m_fileNameLabel->setFont(appearance::footnoteFont());
    appearance::useSecondaryText(m_fileNameLabel);
    labels->addWidget(m_fileNameLabel);
    row->addLayout(labels);
    row->addStretch(1);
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
    m_progressLabel->setTextFormat(Qt::PlainText);
    m_progressLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_progressLabel->setWordWrap(true);  // a long error text must not widen the window
    row->addWidget(m_progressIndicator, 0, Qt::AlignVCenter);
    row->addWidget(m_progressLabel, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return rowWidget;
}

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
    badgeHolder->addWidget(badge, 0, Qt::AlignHCenter | Qt::AlignTop);
    badgeHolder->addStretch(1);
    stack->addLayout(badgeHolder, 0, 0);
    m_audioBadge = badge;
    m_audioBadge->hide();
    m_audioBadge->raise();
    return area;
}

void ContentView::buildToolbar()
{
    auto* toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->toggleViewAction()->setVisible(false);
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);

    m_exportButton = new QToolButton(toolbar);
    m_exportButton->setObjectName(QStringLiteral("exportMenuButton"));
    m_exportButton->setText(tr("エクスポート"));
    m_exportButton->setPopupMode(QToolButton::InstantPopup);
    m_exportButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* menu = new QMenu(m_exportButton);
    menu->setObjectName(QStringLiteral("exportMenu"));
    const std::pair<const char*, ExportType> items[] = {
        {QT_TR_NOOP("SRT を保存"), ExportType::srt},
        {QT_TR_NOOP("テキスト を保存"), ExportType::txt},
        {QT_TR_NOOP("CSV を保存"), ExportType::csv},
    };
    for (const auto& [title, type] : items) {
        const ExportType kind = type;
        menu->addAction(tr(title), this, [this, kind] { startTask(saveExport(kind)); });
    }
    m_exportButton->setMenu(menu);
    toolbar->addWidget(m_exportButton);

    m_settingsButton = new QToolButton(toolbar);
    m_settingsButton->setObjectName(QStringLiteral("settingsButton"));
    m_settingsButton->setIcon(appearance::settingsIcon());
    m_settingsButton->setAccessibleName(tr("設定"));
    connect(m_settingsButton, &QToolButton::clicked, this, &ContentView::presentSettings);
    toolbar->addWidget(m_settingsButton);
    addToolBar(Qt::TopToolBarArea, toolbar);
}

void ContentView::observeViewModel()
{
    m_observedSegmentCount = static_cast<int>(m_vm->segments().size());
    m_observedSelectedURL = m_vm->selectedURL();

    for (auto signal : {&TranscriptionViewModel::isProcessingChanged, &TranscriptionViewModel::progressTextChanged,
                        &TranscriptionViewModel::isRunningChanged, &TranscriptionViewModel::showModelDownloadingChanged,
                        &TranscriptionViewModel::modelDownloadingMessageChanged,
                        &TranscriptionViewModel::modelDownloadFractionChanged})
        connect(m_vm, signal, this, &ContentView::refresh);
    connect(m_vm, &TranscriptionViewModel::segmentsChanged, this, [this] {
        refresh();
        const int count = static_cast<int>(m_vm->segments().size());
        if (count == m_observedSegmentCount) return;
        m_observedSegmentCount = count;
        segmentCountChanged(count);
    });
    connect(m_vm, &TranscriptionViewModel::selectedURLChanged, this, [this] {
        refresh();
        if (m_vm->selectedURL() == m_observedSelectedURL) return;
        m_observedSelectedURL = m_vm->selectedURL();
        selectedURLChanged();
    });
    connect(m_tempAudioStore, &TempAudioStore::urlChanged, this,
            [this] { m_table->setAudioURL(m_tempAudioStore->url()); });
}

void ContentView::refresh()
{
    const auto url = m_vm->selectedURL();
    const bool hasRows = !m_vm->segments().empty();
    const bool processing = m_vm->isProcessing();
    const bool running = m_vm->isRunning();

    m_fileNameLabel->setVisible(url.has_value());
    m_fileNameLabel->setText(url ? url->fileName() : QString());
    m_chooseButton->setEnabled(!processing);
    m_startButton->setText(running ? tr("中止") : tr("SRT作成開始"));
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
    if (m_vm->isRunning()) {
        m_vm->setIsRequestCancel(true);
        return;
    }
    startTask(m_vm->runTranscription());
}

void ContentView::presentFileImporter()
{
    if (m_isFileImporterPresented) return;
    m_isFileImporterPresented = true;
    const auto result = m_dialogs->chooseMediaFiles(this);
    m_isFileImporterPresented = false;
    handleImportedFiles(result);
}

void ContentView::handleImportedFiles(const std::optional<QList<QUrl>>& result)
{
    if (!result) return;
    chooseFile(result->isEmpty() ? std::nullopt : std::optional<QUrl>(result->first()));
}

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
    return true;
}

QCoro::Task<> ContentView::examineDrop(QUrl url)
{
    QPointer<ContentView> self = this;
    bool accepted = false;
    if (url.isLocalFile()) {
        const QString path = url.toLocalFile();
        QFuture<bool> check = QtConcurrent::run(isAcceptedMediaFile, path);
        accepted = co_await check;
    }
    if (!self) co_return;
    if (accepted) chooseFile(url);
    emit dropExamined(accepted);
}

void ContentView::presentSheet(bool ContentView::*flag, QDialog* sheet)
{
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
    if (!source) co_return;
    const ExportKind kind = exportKind(type);
    const auto destination =
        m_dialogs->chooseSaveDestination(this, proposedExportName(*source, type), kind.mimeTypes, kind.extension);
    if (!destination || !destination->isLocalFile()) {
        m_vm->setProgressText(tr("保存がキャンセルされました。"));
        co_return;
    }
    const QString text = exportText(*m_vm, type);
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
    if (count == 0) {
        m_tempAudioStore->cleanup();
        return;
    }
    if (!m_tempAudioStore->url() && m_vm->selectedURL()) preparePlaybackAudio(*m_vm->selectedURL());
}

void ContentView::selectedURLChanged() { m_tempAudioStore->cleanup(); }

void ContentView::preparePlaybackAudio(const QUrl& source)
{
    if (m_isExportingAudio) return;  // one at a time; this request is dropped
    setIsExportingAudio(true);
    startTask(makePlaybackCopy(source));
}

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
    // A failure leaves the rows without playback; it is not reported.
    if (made) m_tempAudioStore->adopt(*made);
    setIsExportingAudio(false);
}

void ContentView::windowCloseCleanup() { TempAudioStore::shared().cleanup(); }

}  // namespace uvo
