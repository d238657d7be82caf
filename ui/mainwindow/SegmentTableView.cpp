/*
 * Shows the segments with in-place editing, a context menu that plays a row, and row heights
 * fitted to the wrapped text. The delegate begins the model's edit when it creates an editor, and
 * the closeEditor signal ends it. Heights come from rowHeight(), cached by row and text-column
 * width; applyRowHeights() passes them to the vertical header. Changed rows and a changed
 * text-column width drop cached heights before they are applied again.
 */
#include "ui/mainwindow/SegmentTableView.h"

#include "core/TranscriptionViewModel.h"
#include "ui/mainwindow/SegmentPlayer.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyledItemDelegate>

#include <algorithm>
#include <climits>

namespace uvo {

namespace {

const char* const kOpenedWithText = "uvoOpenedWithText";

// Edits one cell: a one-line field for times and speakers, a wrapping field for the text, where
// Return ends the edit as in the other cells (Shift+Return starts a new line). Draws the horizontal
// grid line under each cell itself, as the table shows no vertical lines.
class SegmentCellDelegate final : public QStyledItemDelegate {
public:
    SegmentCellDelegate(SegmentTableModel* model, QObject* parent) : QStyledItemDelegate(parent), m_model(model) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        // Marks the edit before the editor exists, so that a queued reload cannot reset the model
        // beneath it. The closeEditor connection in configureTable() is the counterpart.
        m_model->beginEdit();
        QWidget* editor;
        if (index.column() == SegmentTableModel::body) {
            auto* text = new QPlainTextEdit(parent);
            text->setFrameShape(QFrame::NoFrame);
            // createEditor() is const while an event filter must be a non-const object, hence the
            // cast.
            text->installEventFilter(const_cast<SegmentCellDelegate*>(this));
            editor = text;
        } else {
            auto* line = new QLineEdit(parent);
            line->setFrame(false);
            if (index.column() != SegmentTableModel::speaker) line->setAlignment(Qt::AlignHCenter);
            editor = line;
        }
        // Takes the cell's own font, so the text keeps its size, and the times their fixed pitch,
        // when the editor opens.
        editor->setFont(index.data(Qt::FontRole).value<QFont>());
        return editor;
    }

    void setEditorData(QWidget* editor, const QModelIndex& index) const override
    {
        const QString text = index.data(Qt::EditRole).toString();
        editor->setProperty(kOpenedWithText, text);
        if (auto* plain = qobject_cast<QPlainTextEdit*>(editor))
            plain->setPlainText(text);
        else if (auto* line = qobject_cast<QLineEdit*>(editor))
            line->setText(text);
    }

    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override
    {
        QString text;
        if (auto* plain = qobject_cast<QPlainTextEdit*>(editor))
            text = plain->toPlainText();
        else if (auto* line = qobject_cast<QLineEdit*>(editor))
            text = line->text();
        // Leaving a cell without typing is no edit (the body would otherwise lose its uncorrected text).
        if (text == editor->property(kOpenedWithText).toString()) return;
        // Leads to commitEdit(), which already ends the edit. The endEdit() that follows on
        // closeEditor then finds nothing held back.
        model->setData(index, text, Qt::EditRole);
    }

    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        editor->setGeometry(option.rect);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt(option);
        if (index.column() == SegmentTableModel::body) opt.features |= QStyleOptionViewItem::WrapText;
        else opt.textElideMode = Qt::ElideNone;
        QStyledItemDelegate::paint(painter, opt, index);
        QColor line = option.palette.color(QPalette::Mid);
        line.setAlphaF(0.4f);
        // The same painter goes on to other cells, so the pen must not stay changed.
        painter->save();
        painter->setPen(line);
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        painter->restore();
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (auto* editor = qobject_cast<QPlainTextEdit*>(object); editor && event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                !(key->modifiers() & Qt::ShiftModifier)) {
                // The order matters: commitData makes the view read the editor through
                // setModelData(), and closeEditor then releases it. Returning true keeps the line
                // break out of the text.
                emit commitData(editor);
                emit closeEditor(editor, QAbstractItemDelegate::NoHint);
                return true;
            }
        }
        return QStyledItemDelegate::eventFilter(object, event);
    }

private:
    // Not owned; the model and this delegate are both children of the view.
    SegmentTableModel* m_model;
};

}  // namespace

SegmentTableView::SegmentTableView(TranscriptionViewModel* vm, std::shared_ptr<SegmentPlayer> player, QWidget* parent)
    : QTableView(parent), m_model(new SegmentTableModel(vm, this)), m_player(std::move(player))
{
    // Created without a QObject parent, because the shared_ptr owns it.
    if (!m_player) m_player = std::make_shared<MediaSegmentPlayer>();
    configureTable();
}

SegmentTableView::~SegmentTableView() = default;

void SegmentTableView::configureTable()
{
    // Comes first because the header has no sections to size until a model with columns is set.
    setModel(m_model);
    auto* delegate = new SegmentCellDelegate(m_model, this);
    setItemDelegate(delegate);
    // Every way an editor closes ends the edit; a committed one has already been applied by then.
    connect(delegate, &QAbstractItemDelegate::closeEditor, m_model, [this] { m_model->endEdit(); });

    QHeaderView* header = horizontalHeader();
    // One minimum for all columns; the limits of each single column are applied in
    // columnResized().
    header->setMinimumSectionSize(SegmentTableModel::columnSpec(0).minWidth);
    header->setStretchLastSection(true);  // the text column takes the width left over
    header->setSectionResizeMode(QHeaderView::Interactive);
    for (int c = 0; c < SegmentTableModel::kColumnCount; ++c) setColumnWidth(c, SegmentTableModel::columnSpec(c).width);
    // Connected after the initial widths are set, so that setting them does not run through
    // columnResized().
    connect(header, &QHeaderView::sectionResized, this, &SegmentTableView::columnResized);

    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(SegmentTableModel::kDefaultRowHeight);
    verticalHeader()->setMinimumSectionSize(SegmentTableModel::kDefaultRowHeight);

    setAlternatingRowColors(false);
    setShowGrid(false);
    setWordWrap(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);

    connect(m_model, &SegmentTableModel::rowsHashChanged, this, [this] { m_rowHeightCache.clear(); });
    connect(m_model, &SegmentTableModel::reloaded, this, &SegmentTableView::applyRowHeights);
    connect(m_model, &SegmentTableModel::rowTextEdited, this, [this](int row) {
        // The key also holds the width, so entries are matched by row alone.
        m_rowHeightCache.removeIf([row](const auto& entry) { return entry.key().row == row; });
        applyRowHeight(row);
    });

    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QMenu* menu = makeContextMenu(pos);
        // popup() returns at once, so the menu cannot be deleted here and frees itself when it
        // closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(viewport()->mapToGlobal(pos));
    });
    // Rows present from the start cause no reloaded() signal, so their heights are set here.
    applyRowHeights();
}

QMenu* SegmentTableView::makeContextMenu(const QPoint& viewportPos)
{
    // -1 below the last row, which playSelectedSegment() ignores. The row number is fixed when the
    // menu opens and the rows may change before the action is chosen, so it is checked again
    // there.
    const int clickedRow = rowAt(viewportPos.y());
    auto* menu = new QMenu(this);
    menu->addAction(tr("音声を再生"), this, [this, clickedRow] { playSelectedSegment(clickedRow); });
    return menu;
}

void SegmentTableView::playSelectedSegment(int clickedRow)
{
    const auto& rows = m_model->segments();
    if (clickedRow < 0 || clickedRow >= static_cast<int>(rows.size()) || !m_audioURL) return;
    m_player->playSegment(rows[clickedRow].startTime, rows[clickedRow].endTime, *m_audioURL);
}

int SegmentTableView::rowHeight(int row) const
{
    const auto& rows = m_model->segments();
    if (row < 0 || row >= static_cast<int>(rows.size())) return SegmentTableModel::kDefaultRowHeight;
    // The width last reported for the text column: while the header stretches it, columnWidth()
    // still answers the old width.
    const int w = std::max(m_bodyColumnWidth, kMinBodyWidth);
    // The key uses the width after the minimum is applied, so all narrower columns share one
    // entry.
    const RowWidthKey key{row, w};
    if (auto it = m_rowHeightCache.constFind(key); it != m_rowHeightCache.constEnd()) return it.value();
    const QFontMetrics metrics(SegmentTableModel::cellFont());
    // The huge height leaves the wrapped text unbounded downwards; halving INT_MAX leaves room for
    // arithmetic on the rectangle.
    const QRect bounds = metrics.boundingRect(QRect(0, 0, w - kBodyTextInset, INT_MAX / 2),
                                              Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, rows[row].text);
    // Empty or one-line text never makes a row lower than the default height.
    const int h = std::max(bounds.height() + kRowHeightPadding, SegmentTableModel::kDefaultRowHeight);
    m_rowHeightCache.insert(key, h);
    return h;
}

int SegmentTableView::sizeHintForRow(int row) const { return rowHeight(row); }

void SegmentTableView::applyRowHeight(int row)
{
    // The header knows only the rows of the last reload, so the bound is rowCount(); rowHeight()
    // does its own check against the live rows.
    if (row >= 0 && row < m_model->rowCount()) verticalHeader()->resizeSection(row, rowHeight(row));
}

void SegmentTableView::applyRowHeights()
{
    for (int row = 0; row < m_model->rowCount(); ++row) applyRowHeight(row);
}

void SegmentTableView::columnResized(int column, int, int newWidth)
{
    const auto& spec = SegmentTableModel::columnSpec(column);
    if (column != SegmentTableModel::body) {
        const int clamped = std::clamp(newWidth, spec.minWidth, spec.maxWidth);
        // Resizing emits sectionResized again: a speaker column dragged to 300 is set to 240, and
        // the second call finds 240 within its limits and stops.
        if (clamped != newWidth) horizontalHeader()->resizeSection(column, clamped);
        return;
    }
    bodyWidthChanged(newWidth);
}

void SegmentTableView::bodyWidthChanged(int width)
{
    if (width == m_bodyColumnWidth) return;
    // Stored before the heights are applied, since resizing rows can lead back here through
    // updateGeometries(); the test above then ends the recursion.
    m_bodyColumnWidth = width;
    m_rowHeightCache.clear();
    applyRowHeights();
}

void SegmentTableView::updateGeometries()
{
    // The base class lays out the headers first, so the width is read afterwards.
    QTableView::updateGeometries();
    // The text column follows the table's width without always telling through sectionResized.
    bodyWidthChanged(columnWidth(SegmentTableModel::body));
}

}  // namespace uvo
