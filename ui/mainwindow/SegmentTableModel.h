#pragma once
// The transcript as a four-column table model over the view model's `segments` (no copy is kept):
// start, end, speaker, text. Edits go through setData() into the view model's rows.
//
//   SegmentTableModel model(vm);
//   view.setModel(&model);
//   model.setData(model.index(0, SegmentTableModel::body), "新しい本文");   // writes vm's row 0
//
// Reloads are rationed: the rows are re-read only when the hash over id, text and speaker name
// changes, never while a cell is being edited, and always from a queued call. rowCount() is the
// count at the last reload, so the view and the model always agree on it; rows that vanished in
// the meantime read as empty. GUI thread only.

#include "core/model/SpeakerSegment.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QPointer>

#include <cstdint>
#include <optional>
#include <vector>

namespace uvo {

class TranscriptionViewModel;

class SegmentTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum ColumnKind { startTime = 0, endTime, speaker, body, kColumnCount };

    struct ColumnSpec {
        const char* identifier;
        const char* title;  // translated at use
        int width;
        int minWidth;
        int maxWidth;
    };
    static const ColumnSpec& columnSpec(int column);

    static constexpr int kDefaultRowHeight = 22;
    static constexpr float kTopBand = 0.8f;
    static constexpr float kMiddleBand = 0.65f;
    static constexpr float kConfidenceWithoutCompanions = 0.75f;

    explicit SegmentTableModel(TranscriptionViewModel* vm, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // The rows as they are now (may be ahead of the last reload).
    const std::vector<SpeakerSegment>& segments() const;

    // Editing: begin when an editor opens; commitEdit() applies a typed text and ends the edit;
    // endEdit() ends one that was abandoned. Ending an edit catches up on any reload it held back.
    bool isEditing() const { return m_isEditing; }
    void beginEdit() { m_isEditing = true; }
    void commitEdit(int row, ColumnKind kind, const QString& text);
    void endEdit();

    // Compares the rows' hash and queues a reload when it changed; called on every change of the rows.
    void update();

    static int64_t segmentsHash(const std::vector<SpeakerSegment>& rows);
    static QString formatTimecode(double seconds);
    static std::optional<double> parseTimecode(const QString& text);
    static float cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);
    static std::optional<float> speakerConfidence(const std::vector<SpeakerSegment>& rows, int row);
    static QColor confidenceColor(std::optional<float> confidence, bool darkPalette);
    // "信頼度: N%" for a confidence, or an empty text when there is none.
    static QString confidenceToolTip(std::optional<float> confidence);

    static QFont cellFont();
    static QFont timeFont();

signals:
    // The rows' hash changed: cached row heights are stale.
    void rowsHashChanged();
    // A body edit changed this row's text, and so its height.
    void rowTextEdited(int row);
    // The queued reload ran (after modelReset or dataChanged of every cell).
    void reloaded();

private:
    void reload();

    QPointer<TranscriptionViewModel> m_vm;
    int m_rowCount = 0;
    int64_t m_snapshotHash = -1;
    bool m_isEditing = false;
    bool m_reloadHeldBack = false;
};

}  // namespace uvo
