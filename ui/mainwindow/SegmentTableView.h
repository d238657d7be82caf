#pragma once
// The transcript table of the main window: four editable columns over the view model's rows,
// speaker cells coloured by how well each row's voice agrees with the speaker's other rows, row
// heights that fit the wrapped text, and a context menu that plays a row from the playback copy.
//
//   auto* table = new SegmentTableView(vm, parent);
//   connect(&store, &TempAudioStore::urlChanged, table, [&] { table->setAudioURL(store.url()); });
//
// GUI thread only.

#include "ui/mainwindow/SegmentTableModel.h"

#include <QHash>
#include <QTableView>
#include <QUrl>

#include <memory>
#include <optional>

class QMenu;

namespace uvo {

class SegmentPlayer;
class TranscriptionViewModel;

class SegmentTableView : public QTableView {
    Q_OBJECT
public:
    // `player` defaults to the QMediaPlayer-based one.
    explicit SegmentTableView(TranscriptionViewModel* vm, std::shared_ptr<SegmentPlayer> player = nullptr,
                              QWidget* parent = nullptr);
    ~SegmentTableView() override;

    SegmentTableModel* segmentModel() const { return m_model; }

    std::optional<QUrl> audioURL() const { return m_audioURL; }
    void setAudioURL(std::optional<QUrl> url) { m_audioURL = std::move(url); }

    // The row context menu's action for the row under the pointer (-1: none).
    void playSelectedSegment(int clickedRow);
    // The context menu for a point in the viewport (built afresh; the caller shows it).
    QMenu* makeContextMenu(const QPoint& viewportPos);

    int rowHeight(int row) const;
    static constexpr int kMinBodyWidth = 100;
    static constexpr int kBodyTextInset = 8;
    static constexpr int kRowHeightPadding = 4;

protected:
    int sizeHintForRow(int row) const override;
    void updateGeometries() override;

private:
    struct RowWidthKey {
        int row;
        int width;
        friend bool operator==(const RowWidthKey&, const RowWidthKey&) = default;
        friend size_t qHash(const RowWidthKey& k, size_t seed = 0) { return qHashMulti(seed, k.row, k.width); }
    };

    void configureTable();
    void columnResized(int column, int oldWidth, int newWidth);
    void bodyWidthChanged(int width);
    void applyRowHeights();
    void applyRowHeight(int row);

    SegmentTableModel* m_model;
    std::shared_ptr<SegmentPlayer> m_player;
    std::optional<QUrl> m_audioURL;
    mutable QHash<RowWidthKey, int> m_rowHeightCache;
    int m_bodyColumnWidth = 500;
};

}  // namespace uvo
