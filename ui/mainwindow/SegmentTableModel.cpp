/*
 * Presents the view model's segments as table cells and holds the rules for time codes, speaker
 * confidence and its colours. A change of the rows reaches update(), which compares hashes and
 * queues reload(); that resets the model or marks every cell changed. An edit runs from
 * beginEdit() to commitEdit() or endEdit(), and a reload falling due in between is held back until
 * the edit ends. Cells are read from the live rows while rowCount() stays at the last reload, so
 * data() and commitEdit() check the row against the current size.
 */
#include "ui/mainwindow/SegmentTableModel.h"

#include "core/model/VoiceSimilarity.h"

#include "core/TranscriptionViewModel.h"
#include "core/model/Hashing.h"
#include "ui/app/Appearance.h"

#include <QBrush>
#include <QCoreApplication>
#include <QFontDatabase>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <limits>

namespace uvo {

namespace {
// Indexed by ColumnKind, so the order must match that enum. The numbers are the initial, minimum
// and maximum widths.
const SegmentTableModel::ColumnSpec kColumns[] = {
    {"startTime", QT_TRANSLATE_NOOP("SegmentTableView", "開始"), 90, 80, 110},
    {"endTime", QT_TRANSLATE_NOOP("SegmentTableView", "終了"), 90, 80, 110},
    {"speaker", QT_TRANSLATE_NOOP("SegmentTableView", "話者"), 140, 80, 240},
    {"body", QT_TRANSLATE_NOOP("SegmentTableView", "本文"), 500, 200, 9999},
};

const std::vector<SpeakerSegment>& noRows()
{
    static const std::vector<SpeakerSegment> empty;
    return empty;
}

// Blanks, tabs and the other space separators; line breaks stay.
bool isBlank(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

QString trimBlanks(const QString& s)
{
    qsizetype from = 0, to = s.size();
    while (from < to && isBlank(s.at(from))) ++from;
    while (to > from && isBlank(s.at(to - 1))) --to;
    return s.mid(from, to - from);
}

// A whole piece read as strtod reads it, in the C locale whatever the user's locale; no leading blank.
std::optional<double> readNumber(const QString& piece)
{
    if (piece.isEmpty() || piece.at(0).isSpace()) return std::nullopt;
    const QByteArray bytes = piece.toUtf8();
    if (bytes.contains('\0')) return std::nullopt;
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    const double value = strtod_l(bytes.constData(), &end, cLocale);
    // strtod stops at the first character it cannot use, so "12x" is refused here. "1e2", "inf"
    // and "nan" do pass, which is why parseTimecode() checks the range of its total.
    if (end != bytes.constData() + bytes.size()) return std::nullopt;
    return value;
}

// Hundredths of the largest time the display can show without overflowing.
constexpr double kMaxDisplayableSeconds = static_cast<double>(std::numeric_limits<int64_t>::max() / 200);
}  // namespace

const SegmentTableModel::ColumnSpec& SegmentTableModel::columnSpec(int column) { return kColumns[column]; }

SegmentTableModel::SegmentTableModel(TranscriptionViewModel* vm, QObject* parent)
    : QAbstractTableModel(parent), m_vm(vm)
{
    m_rowCount = static_cast<int>(segments().size());
    // The baseline for update(): a signal that arrives while the rows still have this hash queues
    // nothing.
    m_snapshotHash = segmentsHash(segments());
    connect(vm, &TranscriptionViewModel::segmentsChanged, this, &SegmentTableModel::update);
    connect(vm, &TranscriptionViewModel::segmentChanged, this, &SegmentTableModel::update);
}

const std::vector<SpeakerSegment>& SegmentTableModel::segments() const
{
    // m_vm is a QPointer and becomes null when the view model is destroyed; the table then reads
    // as empty.
    return m_vm ? m_vm->segments() : noRows();
}

int SegmentTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_rowCount; }

int SegmentTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant SegmentTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
    if (role == Qt::DisplayRole) return QCoreApplication::translate("SegmentTableView", kColumns[section].title);
    return {};
}

Qt::ItemFlags SegmentTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
}

QVariant SegmentTableModel::data(const QModelIndex& index, int role) const
{
    const auto& rows = segments();
    if (!index.isValid() || index.row() >= static_cast<int>(rows.size())) return {};
    const SpeakerSegment& row = rows[index.row()];
    const auto kind = static_cast<ColumnKind>(index.column());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        switch (kind) {
        case startTime: return formatTimecode(row.startTime);
        case endTime: return formatTimecode(row.endTime);
        case speaker: return row.speakerDisplayName;
        case body: return row.text;
        default: return {};
        }
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(
            Qt::AlignTop | (kind == startTime || kind == endTime ? Qt::AlignHCenter : Qt::AlignLeft));
    case Qt::FontRole:
        return kind == startTime || kind == endTime ? timeFont() : cellFont();
    case Qt::BackgroundRole:
        if (kind == speaker) {
            // Computed afresh from all rows at each request, because a row's confidence depends on
            // the other rows of the same speaker and changes with them.
            const QColor c = confidenceColor(speakerConfidence(rows, index.row()), appearance::darkPalette());
            if (c.alpha() > 0) return QBrush(c);
        }
        return {};
    case Qt::ForegroundRole:
        // The band colours are fixed, so the text on them must not follow a dark palette's light text.
        if (kind == speaker && speakerConfidence(rows, index.row())) return QBrush(appearance::darkPalette() ? Qt::white : Qt::black);
        return {};
    case Qt::ToolTipRole:
        if (kind == speaker) {
            const QString tip = confidenceToolTip(speakerConfidence(rows, index.row()));
            if (!tip.isEmpty()) return tip;
        }
        return {};
    default:
        return {};
    }
}

bool SegmentTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || role != Qt::EditRole) return false;
    commitEdit(index.row(), static_cast<ColumnKind>(index.column()), value.toString());
    return true;
}

void SegmentTableModel::commitEdit(int row, ColumnKind kind, const QString& text)
{
    // Cleared before the writes, so that a change signal caused by setSegment() is not turned away
    // by update().
    m_isEditing = false;
    if (!m_vm || row < 0 || row >= static_cast<int>(segments().size())) {
        endEdit();
        return;
    }
    // A copy is edited and handed back whole, since the view model owns the rows and segments()
    // gives read access only.
    SpeakerSegment edited = segments()[row];
    switch (kind) {
    case startTime:
    case endTime: {
        const auto seconds = parseTimecode(text);
        // A malformed time leaves the row as it was; the edit still ends below.
        if (!seconds) break;
        (kind == startTime ? edited.startTime : edited.endTime) = *seconds;
        m_vm->setSegment(row, edited);
        break;
    }
    case speaker:
        edited.speakerDisplayName = text;
        m_vm->setSegment(row, edited);
        break;
    case body:
        // Typed text is taken as it stands: the custom dictionary is not applied to it, and a later
        // re-application starts from it.
        edited.text = text;
        m_vm->setSegment(row, edited);
        edited.rawText = text;
        m_vm->setSegment(row, edited);
        // Lets a listener refit this row at once instead of waiting for the queued reload.
        emit rowTextEdited(row);
        break;
    default:
        break;
    }
    endEdit();
}

void SegmentTableModel::endEdit()
{
    m_isEditing = false;
    // When a reload was held back, update() had already stored the new hash, so calling update()
    // alone would find no difference. This flag is the only trace that the view is still behind.
    if (m_reloadHeldBack) {
        m_reloadHeldBack = false;
        reload();
    }
    // Catches changes whose signals arrived during the edit, when update() returned before
    // comparing anything.
    update();
}

void SegmentTableModel::update()
{
    if (m_isEditing) return;
    const int64_t hash = segmentsHash(segments());
    if (hash == m_snapshotHash) return;
    // Stored now and not in reload(), so that further signals for the same rows do not queue
    // another reload.
    m_snapshotHash = hash;
    emit rowsHashChanged();
    // Queued so that the view is not reset in the middle of the call that changed the rows. The
    // flag is tested again inside, because an editor may have opened before the event loop gets
    // there.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_isEditing)
                m_reloadHeldBack = true;  // done when the edit ends, so new rows are never left unshown
            else
                reload();
        },
        Qt::QueuedConnection);
}

void SegmentTableModel::reload()
{
    const int count = static_cast<int>(segments().size());
    // A reset makes the view drop its selection, so it is used only when the number of rows
    // differs. m_rowCount has to change between the begin and end calls, because views ask for the
    // new count when the reset ends.
    if (count != m_rowCount) {
        beginResetModel();
        m_rowCount = count;
        endResetModel();
    } else if (count > 0) {
        emit dataChanged(index(0, 0), index(count - 1, kColumnCount - 1));
    }
    emit reloaded();
}

int64_t SegmentTableModel::segmentsHash(const std::vector<SpeakerSegment>& rows)
{
    // Times and embeddings do not enter the hash, so a change to those alone queues no reload;
    // data() still returns the new values at the next repaint.
    std::size_t seed = 0;
    for (const SpeakerSegment& row : rows) {
        hashing::combine(seed, qHash(row.id));
        hashing::combine(seed, hashing::ofString(row.text));
        hashing::combine(seed, hashing::ofString(row.speakerDisplayName));
    }
    // -1 marks "no hash yet"; keep it out of the range of real hashes.
    const auto h = static_cast<int64_t>(seed);
    return h == -1 ? 0 : h;
}

QString SegmentTableModel::formatTimecode(double seconds)
{
    // Rounding happens once, to whole hundredths, so a carry runs through every field: 59.996 s
    // becomes 6000 and prints as 00:01:00.00, not as 60 seconds.
    const long long c = std::llround(seconds * 100.0);
    return QString::asprintf("%02lld:%02lld:%02lld.%02lld", c / 360000, (c % 360000) / 6000, (c % 6000) / 100,
                             c % 100);
}

std::optional<double> SegmentTableModel::parseTimecode(const QString& text)
{
    const QString trimmed = trimBlanks(text);
    const qsizetype dot = trimmed.lastIndexOf(QLatin1Char('.'));
    const QString main = dot < 0 ? trimmed : trimmed.left(dot);
    // What follows the last dot is a count of hundredths, the form formatTimecode() writes: "50"
    // adds 0.5 s and "5" adds 0.05 s.
    const QString fractionText = dot < 0 ? QStringLiteral("0") : trimmed.mid(dot + 1);

    std::vector<double> parts;
    for (const QString& piece : main.split(QLatin1Char(':'), Qt::KeepEmptyParts))
        if (auto n = readNumber(piece)) parts.push_back(*n);
    // Two numbers are minutes and seconds, three are hours, minutes and seconds; a lone "90" is
    // refused. Single fields have no upper limit, so "90:00" is 5400 s, and "01:02:03.04" is 3600
    // + 120 + 3 + 0.04 = 3723.04 s.
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;

    const double fraction = readNumber(fractionText).value_or(0.0);
    const double base = parts.size() == 2 ? parts[0] * 60 + parts[1] : parts[0] * 3600 + parts[1] * 60 + parts[2];
    // A "nan" piece makes the total NaN, for which every ordering comparison is false. The negated
    // test below therefore refuses it, where a plain total < 0 would let it through.
    const double total = fraction / 100 + base;
    // An infinite or astronomically large time could not be shown again; it counts as malformed.
    if (!(total >= 0) || total > kMaxDisplayableSeconds) return std::nullopt;
    return total;
}

float SegmentTableModel::cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b)
{
    // Where the shared function gives no value, -1 takes its place, which confidenceColor() puts
    // in the lowest band.
    return uvo::cosineSimilarity(a, b).value_or(-1.0f);
}

// Compares the row's embedding with the element-wise mean over the other rows of its speaker;
// companions (1, 0) and (0, 1) give the mean (0.5, 0.5). The row itself is left out by id, as it
// would otherwise raise its own score. A row without an embedding has no confidence at all.
std::optional<float> SegmentTableModel::speakerConfidence(const std::vector<SpeakerSegment>& rows, int rowIndex)
{
    if (rowIndex < 0 || rowIndex >= static_cast<int>(rows.size())) return std::nullopt;
    const SpeakerSegment& self = rows[rowIndex];
    if (self.embedding.empty()) return std::nullopt;
    const std::size_t n = self.embedding.size();
    std::vector<float> sum(n, 0.0f);
    int companions = 0;
    for (const SpeakerSegment& other : rows) {
        if (other.speakerID != self.speakerID || other.id == self.id || other.embedding.empty()) continue;
        if (other.embedding.size() < n) continue;  // a shorter vector cannot be compared element by element
        // Of a longer vector only the first n elements count.
        for (std::size_t i = 0; i < n; ++i) sum[i] += other.embedding[i];
        ++companions;
    }
    // Also keeps the division below from dividing by zero. The fixed 0.75 falls in the middle
    // band, between 0.65 and 0.8, so a speaker's only usable row is marked neither good nor bad.
    if (companions == 0) return kConfidenceWithoutCompanions;
    for (float& v : sum) v /= static_cast<float>(companions);
    return cosineSimilarity(self.embedding, sum);
}

QColor SegmentTableModel::confidenceColor(std::optional<float> confidence, bool darkPalette)
{
    if (!confidence) return QColor(Qt::transparent);
    const float c = *confidence;
    // Each limit belongs to the band above it: exactly kTopBand is already the top colour.
    if (c >= kTopBand) return darkPalette ? QColor(80, 120, 80) : QColor(200, 255, 200);
    if (c >= kMiddleBand) return darkPalette ? QColor(120, 120, 80) : QColor(255, 255, 200);
    return darkPalette ? QColor(120, 80, 80) : QColor(255, 200, 200);
}

QString SegmentTableModel::confidenceToolTip(std::optional<float> confidence)
{
    if (!confidence) return {};
    // 0.75 reads as 75%; a negative similarity shows as a negative percentage.
    const long percent = std::lround(*confidence * 100.0f);
    return QCoreApplication::translate("SegmentTableView", "信頼度: %1%").arg(percent);
}

QFont SegmentTableModel::cellFont() { return appearance::smallFont(); }

QFont SegmentTableModel::timeFont()
{
    // Fixed-pitch, so that the digits of the times line up from row to row.
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont cell = cellFont();
    // pointSizeF() is -1 for a font sized in pixels; the fixed font then keeps its own size.
    if (cell.pointSizeF() > 0) f.setPointSizeF(cell.pointSizeF());
    return f;
}

}  // namespace uvo
