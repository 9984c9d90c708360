// THistoryListModel: the rows of the finished list or of the recycle bin, as they were read from the
// history database when the page was shown. It holds a compact copy of the columns it shows (ID, path,
// size, time, the last column) and never asks the database or the service from data(); the
// operations read a record by its ID when they need more.
//
// THistoryLoader: reads a page's rows on a worker thread and hands them to the window thread, so a
// long history never blocks the window. A load started while another runs cancels the older one,
// whose rows are never delivered.
//
// Threads: the model lives on the window thread. The loader's work runs on its worker; the rows are
// handed over through the context object's event queue, and the destructor cancels and joins.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sorrel {

class TDBManager;

// One row; its texts lie in the rows' shared text, so a long list costs two allocations, not one per
// row (freeing a hundred thousand small blocks held the window thread for tens of milliseconds).
struct THistoryRow {
    int64_t Id = 0;
    int64_t FileSize = 0;
    uint32_t PathAt = 0, PathSize = 0;  // FileName of a finished row, DestFileName of a recycled one
    std::array<char, 20> Time{};        // FinishTime or DelTime, "yyyy-MM-dd HH:mm:ss"
    int32_t Last = 0;                   // AvgSpeed of a finished row, SrcFileState of a recycled one
    int32_t ResType = 0;
};

struct THistoryRows {
    std::vector<THistoryRow> Rows;
    std::string Text;
    std::string_view Path(const THistoryRow& row) const { return {Text.data() + row.PathAt, row.PathSize}; }
};

class THistoryListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum TKind { hkFinished, hkRecycle };
    enum TColumn { colIcon, colFileName, colSize, colPath, colTime, colLast, kColumnCount };
    static constexpr int RecordIdRole = Qt::UserRole + 1;  // the same role as the task handle's

    THistoryListModel(TKind kind, QObject* parent = nullptr);

    // The finished rows of a resource type (-1: all), newest first; empty on error. Stops early
    // when cancel becomes true.
    static THistoryRows ReadFinished(TDBManager& db, int resType, const std::atomic<bool>& cancel);
    // The recycled rows, newest first.
    static THistoryRows ReadRecycle(TDBManager& db, const std::atomic<bool>& cancel);
    // The state name of a recycled record.
    static QString StateName(int srcFileState);

    void SetRows(THistoryRows rows);
    void Clear() { SetRows({}); }
    // Whether rows were set since the model was made (the list was loaded once).
    bool Loaded() const { return loaded_; }
    const THistoryRow* RowAt(int row) const;
    // The row's path; empty for a row that is not there.
    std::string PathAt(int row) const;
    void RemoveRow(int row);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QIcon iconFor(const QString& path) const;

    TKind kind_;
    bool loaded_ = false;
    THistoryRows rows_;
    mutable QHash<QString, QIcon> icons_;  // by lower-case extension
};

class THistoryLoader {
public:
    using TWork = std::function<THistoryRows(const std::atomic<bool>& cancel)>;
    using TDone = std::function<void(THistoryRows rows)>;

    // done runs on the context object's thread.
    explicit THistoryLoader(QObject* context);
    ~THistoryLoader();
    THistoryLoader(const THistoryLoader&) = delete;
    THistoryLoader& operator=(const THistoryLoader&) = delete;

    void Start(TWork work, TDone done);
    // The running or waiting load is dropped.
    void Cancel();
    // A load was started and its rows are not delivered yet (window thread).
    bool Busy() const { return started_ != delivered_; }

private:
    struct TJob {
        uint64_t Generation = 0;
        TWork Work;
        TDone Done;
        std::shared_ptr<std::atomic<bool>> Cancel;
    };
    void run();

    QObject* context_;
    uint64_t started_ = 0;    // window thread
    uint64_t delivered_ = 0;  // window thread
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::unique_ptr<TJob> waiting_;
    std::shared_ptr<std::atomic<bool>> runningCancel_;
    std::thread worker_;
};

}  // namespace sorrel
